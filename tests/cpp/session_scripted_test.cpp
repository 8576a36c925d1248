// The C++ interface against the scripted server, through the loaded skiff.library: values of
// the one-shot commands, failures as their kinds and details, results whose value is read on a
// failure, the listing range releasing its list, an inert moved-from session, transfers over
// spans and callbacks, aborts by stop_token and by the idle callback, the options' setters,
// the whole last reply, and who a URL logs in as.
#include "skiff/skiff.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/host/testing.h"
#include "tests/support/scripted_server.h"

using skifftest::ScriptedServer;

namespace {

using namespace std::chrono;

// The span only borrows the characters of `text`, so the string must outlive every use of the
// result; that is why the upload test keeps its text in a named variable.
std::span<const std::byte> bytesOf(const std::string &text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Copies the bytes, taking the length from the span, so the piece needs no terminating zero and
// may contain zeros.
std::string textOf(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// Each test scripts the server's side first, calls start(), and then drives a session that is
// local to the test body. That session is gone before TearDown runs, so its QUIT has been sent by
// the time the script is checked for completeness.
class CppSession : public ::testing::Test {
  protected:
    void SetUp() override {
        server.setTimeout(3000);
        server.greet("220 ready\r\n");
    }
    // Ends the script with the QUIT the session's destructor sends, and starts it.
    void start() {
        // The script is played in order, so everything a test expects has to be added before this
        // call; a step added later would stand behind the QUIT.
        server.expect("QUIT", "221 bye\r\n");
        server.start();
    }
    // Scripts the three exchanges of one transfer: the type, the passive request and the command
    // itself. With "I" and "RETR in.bin" the server expects TYPE I, a passive request, then RETR
    // in.bin. The step of the command is returned so that the caller can chain the data and the
    // closing reply onto it.
    skifftest::Step &expectPassive(const std::string &type, const std::string &command) {
        server.expect("TYPE " + type, "200 type set\r\n");
        server.expectPassive();
        return server.expect(command, "150 opening\r\n");
    }
    // Fails the test when a scripted command never came, so a call that silently sends nothing is
    // noticed even if its result looked right.
    void TearDown() override { EXPECT_TRUE(server.wait()) << server.failure(); }

    // Declared before the server and therefore destroyed after it; sessions in the test body refer
    // to it and end before either member.
    skiff::library library;
    ScriptedServer server;
};

TEST_F(CppSession, OneShotCommandsGiveValues) {
    server.expect("USER anna", "331 password\r\n");
    server.expect("PASS s3cret", "230 in\r\n");
    // No call of the test asks for this: login() sends FEAT by itself once the server has let the
    // user in, so scripts with a login carry this step.
    server.expect("FEAT", "211 no features\r\n");
    server.expect("PWD", "257 \"/home/anna\" is the folder\r\n");
    server.expect("TYPE I", "200 type set\r\n");
    // 5000000000 is above 4294967295, so the size survives only if it is carried in 64 bits all
    // the way.
    server.expect("SIZE big.iso", "213 5000000000\r\n");
    // The type is sent again before the second SIZE, since by default it is not kept from one
    // command to the next; set_keep_type changes that for transfers in a later test.
    server.expect("TYPE I", "200 type set\r\n");
    server.expect("SIZE gone", "550 no such file\r\n");
    server.expect("MDTM notes.txt", "213 20400301123456\r\n");
    server.expect("SYST", "215 UNIX Type: L8\r\n");
    start();
    skiff::session ftp(library, "127.0.0.1", server.port());
    ftp.login("anna", "s3cret");
    EXPECT_EQ(ftp.pwd(), "/home/anna");
    EXPECT_EQ(ftp.size("big.iso"), std::optional<int64_t>(5000000000));
    // A 550 to SIZE is an answer, not an error: the optional is empty and nothing is thrown.
    EXPECT_EQ(ftp.size("gone"), std::nullopt);
    // The date lies after January 2038 on purpose: it is 2214218096 seconds after 1970, more than
    // a signed 32-bit time can hold.
    EXPECT_EQ(ftp.modification_time("notes.txt"), sys_days(2040y / March / 1) + 12h + 34min + 56s);
    // Only the first word of "UNIX Type: L8" is returned.
    EXPECT_EQ(ftp.system_type(), "UNIX");
}

// The calls of version 52: a digest, a remote time, a raw command, and the typed setters.
TEST_F(CppSession, DigestsTimesRawCommandsAndTheNewSettings) {
    // The server accepts the user name at once with 230, so no PASS follows and the empty password
    // given to login() is not sent.
    server.expect("USER anna", "230 in\r\n");
    server.expect("FEAT", "211-Features:\r\n XSHA256\r\n MFMT\r\n211 End\r\n");
    server.expect("XSHA256 a.txt",
                  "250 A948904F2F0F479B8F8197694B30184B0D2ED1C1CD2A1EC0FB85D299A192A447\r\n");
    server.expect("MFMT 20400301123456 a.txt", "213 Modify=20400301123456; a.txt\r\n");
    server.expect("STAT a.txt", "213-status\r\n a.txt\r\n213 End\r\n");
    server.expect("XSHA256 gone", "550 no such file\r\n");
    start();
    // Constructed without a host, so the settings below are made before there is a connection; the
    // checks after connect() show that they carry over to it.
    skiff::session ftp(library);
    ftp.set_keep_alive(std::chrono::seconds(30));
    ftp.set_active_address("127.0.0.7");
    ftp.set_port_range(40000, 40099);
    // The first port lies above the last. The range set before must survive this refusal, which
    // the check of activePortRange confirms.
    EXPECT_THROW(ftp.set_port_range(5, 4), skiff::error);
    EXPECT_THROW(ftp.set_active_address("not an address"), skiff::error);
    EXPECT_THROW(ftp.set_proxy("gopher://h:1"), skiff::error);
    ftp.connect("127.0.0.1", server.port());
    EXPECT_EQ(ftp.native_handle()->keepAliveSeconds, 30);
    // Both ports share one 32-bit field: the first in the low 16 bits, the last in the high 16.
    // The shift binds tighter than the or, giving 2627928064 + 40000 = 2627968064, which needs the
    // unsigned literals.
    EXPECT_EQ(ftp.native_handle()->activePortRange, 40000u | 40099u << 16);
    ftp.login("anna", "");
    // The server's digest is in capitals; the result is in lower case and led by the name of the
    // algorithm.
    EXPECT_EQ(ftp.checksum("a.txt"),
              "SHA-256 a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447");
    ftp.set_modification_time("a.txt", sys_days(2040y / March / 1) + 12h + 34min + 56s);
    // quote() hands back the whole reply, all its lines included, with each CR LF turned into a
    // single LF.
    EXPECT_EQ(ftp.quote("STAT a.txt"), "213-status\n a.txt\n213 End\n");
    // The same 550 that gives an empty optional for size() is thrown here.
    try {
        ftp.checksum("gone");
        FAIL() << "a refused digest throws";
    } catch (const skiff::error &refused) {
        EXPECT_EQ(refused.code(), skiff::errc::refused);
        EXPECT_EQ(refused.reply_code(), 550);
    }
}

TEST_F(CppSession, FeaturesMachineListingsAndCharsets) {
    server.expect("USER anna", "230 in\r\n");
    server.expect("FEAT", "211-Features:\r\n MLST type*;size*;\r\n MDTM\r\n211 End\r\n");
    // The name starts after the first space that follows the facts, so the space inside "a b"
    // belongs to the name.
    expectPassive("A", "MLSD")
        .sendData("type=file;size=3;modify=20400301123456;unique=u9; a b\r\n")
        .then("226 done\r\n");
    // 0xC6 is the letter U+0416 in CP1251, and D0 96 is the same letter in UTF-8. The server must
    // see the one byte while the caller passes and receives the two.
    server.expect("MLST \xc6", "250-Listing\r\n type=dir; /\xc6\r\n250 End\r\n");
    server.expect("MLST x", "550 no such file\r\n");
    start();
    skiff::session ftp(library, "127.0.0.1", server.port());
    // attempt() turns the thrown error into a result whose kind can be compared. The script has no
    // step for this call, so it must fail without sending a command.
    EXPECT_EQ(skiff::attempt([&] { return ftp.feature("MLST"); }).error().kind, skiff::errc::usage)
        << "no features before the login";
    ftp.login("anna", "x");
    // The lookup ignores case. A feature listed without parameters gives an empty string, which
    // differs from the empty optional of a feature that is not listed.
    EXPECT_EQ(ftp.feature("mlst"), std::optional<std::string>("type*;size*;"));
    EXPECT_EQ(ftp.feature("MDTM"), std::optional<std::string>(""));
    EXPECT_EQ(ftp.feature("UTF8"), std::nullopt);
    std::vector<std::string> seen;
    for (const FTPFileEntry &entry : ftp.machine_dir()) {
        seen.push_back(std::string(entry.name) + "|" + entry.uniqueId + "|" +
                       std::to_string(entry.mtime64));
    }
    // 2040-03-01 12:34:56 UTC
    EXPECT_EQ(seen, std::vector<std::string>{"a b|u9|2214218096"});
    // Set only after the MLSD above, so it affects just the names that follow.
    ftp.set_charset("CP1251");
    std::vector<std::string> names;
    for (const FTPFileEntry &entry : ftp.machine_entry("\xd0\x96")) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names, std::vector<std::string>{"/\xd0\x96"});
    // For a command the server refused, the detail of the error is the reply code.
    EXPECT_EQ(skiff::attempt([&] { ftp.machine_entry("x"); }).error().detail, 550);
    EXPECT_EQ(skiff::attempt([&] { ftp.set_charset("UTF-16"); }).error().kind, skiff::errc::usage);
}

TEST_F(CppSession, FailuresSurfaceAsTheirKinds) {
    server.expect("USER anonymous", "331 password\r\n"); // a URL without a user, no netrc
    server.expect("PASS anonymous@", "230 in\r\n");
    server.expect("FEAT", "211 no features\r\n");
    // The refusal comes in answer to USER, so the password "x" is not sent.
    server.expect("USER anna", "530 not you\r\n");
    server.expect("CWD secret", "550 no entry\r\n");
    server.expect("MDTM odd", "213 yesterday\r\n");
    start();
    skiff::session ftp(library);
    // Opening the URL also logs in, which uses up the first three steps; the login below is a
    // second one on the same connection.
    ftp.open_url("ftp://127.0.0.1:" + std::to_string(server.port()));
    try {
        ftp.login("anna", "x");
        FAIL() << "the login was refused";
    } catch (const skiff::error &failed) {
        EXPECT_EQ(failed.code(), skiff::errc::refused);
        EXPECT_EQ(failed.reply_code(), 530);
        EXPECT_EQ(failed.text(), "530 not you");
        EXPECT_NE(std::string(failed.what()).find("530 not you"), std::string::npos);
    }
    auto changed = skiff::attempt([&] { ftp.cd("secret"); });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, skiff::errc::refused);
    EXPECT_EQ(changed.error().detail, 550);
    // The reply code 213 reports success but the text is no time, hence a protocol error rather
    // than a refusal.
    auto time = skiff::attempt([&] { return ftp.modification_time("odd"); });
    EXPECT_EQ(time.error().kind, skiff::errc::protocol);
    // A line break in the argument would put a second command, DELE x, on the control connection.
    // It is refused before anything is sent: the next step in the script is the QUIT.
    EXPECT_EQ(skiff::attempt([&] { ftp.cd("a\r\nDELE x"); }).error().kind, skiff::errc::usage);
    // The length is given because a string built from the bare literal would end at the zero byte
    // and be just "a".
    EXPECT_EQ(skiff::attempt([&] { ftp.cd(std::string("a\0b", 3)); }).error().kind,
              skiff::errc::usage);
}

TEST_F(CppSession, AListingRangeOwnsItsListAndReleasesIt) {
    expectPassive("A", "LIST")
        .sendData("-rw-r--r-- 1 ftp ftp 5 Jan  1  2041 a.txt\r\n"
                  "not a listing line\r\n"
                  "drwxr-xr-x 2 ftp ftp 0 Feb  2 10:00 docs\r\n")
        .then("226 done\r\n");
    start();
    skiff::session ftp(library, "127.0.0.1", server.port());
    // Counted after connecting, so that what the session itself holds is in both numbers and only
    // the listing makes a difference.
    size_t before = HostLiveAllocations();
    {
        skiff::listing entries = ftp.dir();
        // The middle line of the three is skipped and counted; it neither fails the listing nor
        // appears as an entry.
        EXPECT_EQ(ftp.lines_not_understood(), 1);
        EXPECT_GT(HostLiveAllocations(), before);
        std::vector<std::string> names;
        for (const FTPFileEntry &entry : entries) {
            names.emplace_back(entry.name);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "docs"}));
        EXPECT_EQ(entries.begin()->mtime64,
                  sys_seconds(sys_days(2041y / 1 / 1)).time_since_epoch().count());
        // The move hands the list over and leaves `entries` empty, so the list is released once,
        // when `moved` goes at the end of the block.
        skiff::listing moved = std::move(entries);
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(moved.size(), 2u);
    }
    EXPECT_EQ(HostLiveAllocations(), before);
}

TEST_F(CppSession, AMovedFromSessionIsInert) {
    start();
    skiff::session first(library, "127.0.0.1", server.port());
    skiff::session second = std::move(first);
    EXPECT_EQ(first.native_handle(), nullptr);
    // Using the emptied session is reported as a usage error instead of reaching through its null
    // handle.
    EXPECT_EQ(skiff::attempt([&] { return first.pwd(); }).error().kind, skiff::errc::usage);
    first.quit(); // nothing to quit
    EXPECT_NE(second.native_handle(), nullptr);
    // Only `second` says goodbye: the script has a single QUIT.
}

TEST_F(CppSession, AHandleConnectedByACCallIsTakenOverAndGivenBack) {
    server.expect("PWD", "257 \"/\"\r\n");
    start();
    FTPHandle *connected = FTPConnect("127.0.0.1", server.port(), 5, nullptr);
    ASSERT_NE(connected, nullptr);
    skiff::session ftp(library, connected);
    EXPECT_EQ(ftp.pwd(), "/");
    // After release() the session's destructor must not quit. The script holds one QUIT, and the
    // FTPQuit below is the call that sends it.
    EXPECT_EQ(ftp.release(), connected);
    EXPECT_EQ(ftp.native_handle(), nullptr);
    EXPECT_EQ(FTPQuit(connected), 1) << "released, not quit";
}

TEST_F(CppSession, TransfersOverSpansAndCallbacks) {
    expectPassive("I", "RETR in.bin").sendData("downloaded bytes").then("226 done\r\n");
    expectPassive("I", "STOR out.bin").receiveData().then("226 stored\r\n");
    expectPassive("A", "RETR lines.txt").sendData("one\r\ntwo\r\n").then("226 done\r\n");
    expectPassive("I", "RETR small.bin").sendData("0123456789").then("226 done\r\n");
    start();
    const std::string upload = "uploaded bytes";
    {
        skiff::session ftp(library, "127.0.0.1", server.port());
        std::string received;
        std::vector<int64_t> progress;
        skiff::transfer_options options;
        options.progress = [&](int64_t bytes) { progress.push_back(bytes); };
        EXPECT_EQ(ftp.get(
                      "in.bin",
                      [&](std::span<const std::byte> piece) { received += textOf(piece); },
                      options),
                  16);
        EXPECT_EQ(received, "downloaded bytes");
        // The 16 bytes arrive as one piece, so progress is told once, with the total so far.
        EXPECT_EQ(progress, std::vector<int64_t>{16});
        EXPECT_EQ(ftp.put(bytesOf(upload), "out.bin"), 14);

        // With type 'A' each read gives one line, its CR LF turned into LF, and 0 marks the end of
        // the data.
        skiff::transfer lines = ftp.open_read("lines.txt", 'A');
        std::byte line[64];
        std::vector<std::string> read;
        for (std::size_t n; (n = lines.read(line)) > 0;) {
            read.push_back(textOf(std::span<const std::byte>(line, n)));
        }
        // Ends this transfer before the next command goes out on the same control connection.
        lines.close();
        EXPECT_EQ(read, (std::vector<std::string>{"one\n", "two\n"}));

        std::byte small[4];
        // Ten bytes do not fit the span of four, and the call fails instead of returning the first
        // four as if they were the file.
        EXPECT_EQ(skiff::attempt([&] { return ftp.get("small.bin", std::span<std::byte>(small)); })
                      .error()
                      .kind,
                  skiff::errc::usage);
    }
    ASSERT_TRUE(server.wait()) << server.failure();
    // Data connections are counted from 0 in the order of the script, so 1 is the STOR after the
    // first RETR.
    EXPECT_EQ(server.dataReceived(1), upload);
}

TEST_F(CppSession, AStopTokenAbortsATransfer) {
    expectPassive("I", "RETR endless.bin")
        .sendData(std::string(200000, 'x'))
        .inChunks(16284, 20)
        .then("426 aborted\r\n");
    start();
    skiff::session ftp(library, "127.0.0.1", server.port());
    std::stop_source stop;
    skiff::transfer_options options;
    options.stop = stop.get_token();
    int64_t got = 0;
    auto result = skiff::attempt([&] {
        return ftp.get(
            "endless.bin",
            [&](std::span<const std::byte> piece) {
                got += (int64_t)piece.size();
                // Runs inside the transfer that it stops. Should another piece still arrive,
                // asking again does no harm.
                stop.request_stop();
            },
            options);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, skiff::errc::aborted);
    EXPECT_LT(got, 200000);

    std::stop_source before;
    before.request_stop();
    options.stop = before.get_token();
    // The token is already stopped, so the call ends before any command; the script has none for
    // "x". The path cannot be created either, and `aborted` rather than a local error shows that
    // the token is looked at first.
    EXPECT_EQ(skiff::attempt([&] { return ftp.get("x", "/nonexistent/x", options); }).error().kind,
              skiff::errc::aborted);
}

TEST_F(CppSession, AStopTokenAbortsAWholeFileTransferBetweenBlocks) {
    expectPassive("I", "RETR big.bin")
        .sendData(std::string(5 * 16284, 'y'))
        .inChunks(16284, 20)
        .then("426 aborted\r\n");
    start();
    skiff::session ftp(library, "127.0.0.1", server.port());
    std::stop_source stop;
    skiff::transfer_options options;
    options.stop = stop.get_token();
    // A transfer to a file has no sink of the test's own, so the stop is requested from the
    // progress callback, while later blocks of the five are still outstanding.
    options.progress = [&](int64_t) { stop.request_stop(); };
    char path[] = "/tmp/skiff-cpp-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed, since get() is given the path and not the descriptor.
    close(fd);
    auto result = skiff::attempt([&] { return ftp.get("big.bin", path, options); });
    // Removed before the assertions, because a failing ASSERT leaves the test at once and would
    // leave the file behind.
    unlink(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, skiff::errc::aborted);
}

TEST(CppSessionConnect, ARefusedConnectIsConnectWithItsErrno) {
    skiff::library library;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    socklen_t length = sizeof address;
    // The port is still zero here, so the system picks a free one, which getsockname() then reads
    // back. The socket never listens and is closed before the connect, so the connection is
    // refused.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    close(fd);
    skiff::session ftp(library);
    try {
        ftp.connect("127.0.0.1", ntohs(address.sin_port));
        FAIL() << "nothing listens there";
    } catch (const skiff::error &failed) {
        EXPECT_EQ(failed.kind(), skiff::errc::connect);
        EXPECT_EQ(failed.detail(), ECONNREFUSED);
    }
    // A scheme that is not supported and a port above 65535 are both errors of the caller, found
    // in the URL itself.
    EXPECT_EQ(skiff::attempt([&] { ftp.open_url("http://x"); }).error().kind, skiff::errc::usage);
    EXPECT_EQ(skiff::attempt([&] { ftp.open_url("ftp://h:99999/"); }).error().kind,
              skiff::errc::usage);
}

TEST_F(CppSession, TheLastCallTellsItsReplyAndFailure) {
    server.expect("HELP", "214-The commands:\r\n USER PASS\r\n214 end\r\n");
    server.expect("CWD secret", "550 no entry\r\n");
    start();
    skiff::session ftp(library, "127.0.0.1", server.port());
    // help() returns only the closing line of the reply; last_reply() still has all three lines.
    EXPECT_EQ(ftp.help(), "214 end");
    EXPECT_EQ(ftp.last_reply(), "214-The commands:\n USER PASS\n214 end\n");
    EXPECT_EQ(ftp.last_message(), "214 end");
    EXPECT_EQ(ftp.last_failure().kind, skiff::errc::none);
    EXPECT_THROW(ftp.cd("secret"), skiff::error);
    // The failure stays readable from the session after the exception has been caught.
    skiff::failure failed = ftp.last_failure();
    EXPECT_EQ(failed.kind, skiff::errc::refused);
    EXPECT_EQ(failed.detail, 550);
    EXPECT_EQ(failed.text, "550 no entry");
}

TEST_F(CppSession, AReplyLongerThanTheFirstBufferComesWhole) {
    std::string lines = "211-Features:\r\n";
    std::string expected = "211-Features:\n";
    // The 2000 lines add up to 24890 characters, 24904 with the first line.
    for (int i = 0; i < 2000; i++) {
        lines += " FEATURE" + std::to_string(i) + "\r\n";
        expected += " FEATURE" + std::to_string(i) + "\n";
    }
    server.expect("FEAT", lines + "211 End\r\n");
    start();
    skiff::session ftp(library, "127.0.0.1", server.port());
    ftp.features();
    // Guards the test itself: if the buffer ever grew past this reply, the check below would no
    // longer exercise the long case.
    ASSERT_GT(expected.size(), std::size_t{FTP_RESPONSE_SIZE});
    EXPECT_EQ(ftp.last_reply(), expected + "211 End\n");
}

TEST(CppResult, TheValueOfAFailureIsThrownNeverRead) {
    skiff::result<std::string> failed = skiff::failure{skiff::errc::refused, 550, "550 gone"};
    EXPECT_FALSE(failed.has_value());
    try {
        (void)failed.value();
        FAIL() << "a failure has no value";
    } catch (const skiff::error &thrown) {
        EXPECT_EQ(thrown.kind(), skiff::errc::refused);
        EXPECT_EQ(thrown.reply_code(), 550);
        EXPECT_EQ(thrown.text(), "550 gone");
    }
    // The operators check as value() does, so reading a failed result through * or -> throws
    // instead of touching a value that is not there.
    EXPECT_THROW((void)*failed, skiff::error);
    EXPECT_THROW((void)failed->size(), skiff::error);
    EXPECT_EQ(failed.value_or("none"), "none");
    const skiff::result<void> nothing = skiff::failure{skiff::errc::timed_out, ETIMEDOUT, "late"};
    EXPECT_THROW(nothing.value(), skiff::error);
    // A failure that names no kind is still one.
    skiff::result<int> blank = skiff::failure{};
    EXPECT_THROW((void)blank.value(), skiff::error);

    skiff::result<std::string> given = std::string("ok");
    EXPECT_EQ(given.value(), "ok");
    EXPECT_EQ(given->size(), 2u);
    // Asking a success for its error is allowed and gives the kind `none`.
    EXPECT_EQ(given.error().kind, skiff::errc::none);
    EXPECT_NO_THROW(skiff::result<void>().value());
}

TEST_F(CppSession, OptionsTakeEffectAndBadValuesAreRefused) {
    // Extended passive; the type is kept for the second transfer; listing bounds.
    server.expect("TYPE I", "200 type set\r\n");
    server.expectPassive(skifftest::extendedPassive());
    server.expect("RETR a.bin", "150 opening\r\n").sendData("a").then("226 done\r\n");
    server.expectPassive(skifftest::extendedPassive());
    server.expect("RETR b.bin", "150 opening\r\n").sendData("b").then("226 done\r\n");
    expectPassive("A", "LIST")
        .sendData("-rw-r--r-- 1 ftp ftp 5 Jan  1  2041 a.txt\r\n"
                  "-rw-r--r-- 1 ftp ftp 5 Jan  1  2041 b.txt\r\n")
        .then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    skiff::session ftp(library, "127.0.0.1", server.port());
    ftp.set_mode(skiff::data_mode::extended_passive);
    ftp.set_keep_type(true);
    std::string got;
    auto sink = [&](std::span<const std::byte> piece) { got += textOf(piece); };
    ftp.get("a.bin", sink);
    ftp.get("b.bin", sink);
    EXPECT_EQ(got, "ab");
    ftp.set_mode(skiff::data_mode::passive);
    // The server lists two files against a bound of one; the call fails as a whole rather than
    // returning a shortened list.
    ftp.set_listing_max_entries(1);
    auto listed = skiff::attempt([&] { return ftp.dir(); });
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().text.find("Listing too long"), std::string::npos)
        << listed.error().text;

    // Borrowed from the session, which still owns it, to see what the setters write into the C
    // handle.
    const FTPHandle *control = ftp.native_handle();
    ftp.set_reply_deadline(2500ms);
    EXPECT_EQ(control->replyDeadline, 2500);
    ftp.set_hook_interval(3);
    EXPECT_EQ(control->hookInterval, 3);
    // Index 2 is accepted, while index 3 is among the refused values below.
    ftp.set_hook_data(2, 77);
    EXPECT_EQ(control->hookMsg[2], 77);
    ftp.set_listing_max_bytes(4096);
    EXPECT_EQ(control->listMaxBytes, 4096);
    for (auto refused : std::initializer_list<std::function<void()>>{
             [&] { ftp.set_listing_max_entries(-1); },
             [&] { ftp.set_listing_max_bytes(-5); },
             [&] { ftp.set_mode(static_cast<skiff::data_mode>(9)); },
             [&] { ftp.set_hook_data(3, 1); },
             [&] { ftp.set_reply_deadline(-1ms); },
         }) {
        EXPECT_EQ(skiff::attempt(refused).error().kind, skiff::errc::usage);
    }
    // The refused -5 came after 4096 had been set, so a setter that stored before checking would
    // show here.
    EXPECT_EQ(control->listMaxBytes, 4096) << "a refused value changes nothing";
}

TEST_F(CppSession, AnIdleCallbackThatSaysNoStopsTheTransfer) {
    expectPassive("I", "RETR slow.bin")
        .sendData(std::string(50000, 's'))
        .inChunks(1000, 5)
        .then("426 aborted\r\n");
    start();
    skiff::session ftp(library, "127.0.0.1", server.port());
    std::vector<int32_t> seen;
    ftp.on_idle(
        [&](int32_t bytes) {
            seen.push_back(bytes);
            return false;
        },
        1000ms, 1);
    auto result = skiff::attempt([&] { return ftp.get("slow.bin", [](auto) {}); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, skiff::errc::aborted);
    ASSERT_FALSE(seen.empty());
    // The count at the first call is below the full size, so the callback was asked before all the
    // data had arrived.
    EXPECT_LT(seen.front(), 50000);
}

// A netrc file of the test's own, named by NETRC for as long as the object lives.
class NetrcNamed {
  public:
    // The process id in the name keeps test processes that run side by side apart. Within one
    // process the name is the same each time, so only one object may live at a time.
    explicit NetrcNamed(const std::string &text)
        : path_(std::filesystem::temp_directory_path() /
                ("skiff-cpp-netrc-" + std::to_string(getpid()))) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before NETRC names it.
        std::ofstream(path_) << text;
        setenv("NETRC", path_.c_str(), 1);
    }
    ~NetrcNamed() {
        unsetenv("NETRC");
        std::filesystem::remove(path_);
    }
    const std::filesystem::path &path() const { return path_; }

  private:
    std::filesystem::path path_;
};

TEST_F(CppSession, AUrlWithoutAUserLogsInFromTheNetrc) {
    server.expect("USER nina", "331 password\r\n");
    server.expect("PASS n-pw", "230 in\r\n");
    server.expect("FEAT", "211 no features\r\n");
    // The path "/pub" of the URL becomes a CWD without the leading slash, sent after the login.
    server.expect("CWD pub", "250 here\r\n");
    start();
    NetrcNamed netrc("machine 127.0.0.1 login nina password n-pw\n");
    skiff::session ftp(library);
    ftp.open_url("ftp://127.0.0.1:" + std::to_string(server.port()) + "/pub");
}

TEST_F(CppSession, AUrlUserTakesItsPasswordFromTheNetrc) {
    server.expect("USER omar", "331 password\r\n");
    server.expect("PASS o-pw", "230 in\r\n");
    server.expect("FEAT", "211 no features\r\n");
    start();
    // Both entries name the same machine. Taking the first that matches the host would send n-pw,
    // so the user from the URL has to decide as well.
    NetrcNamed netrc("machine 127.0.0.1 login nina password n-pw\n"
                     "machine 127.0.0.1 login omar password o-pw\n");
    skiff::session ftp(library);
    ftp.open_url("ftp://omar@127.0.0.1:" + std::to_string(server.port()));
}

// Does without the fixture, whose TearDown would wait for a script that is never started.
TEST(CppSessionUrl, ANetrcFileNamedButMissingFailsBeforeConnecting) {
    skiff::library library;
    ScriptedServer server; // never played: nothing may connect
    std::filesystem::path missing;
    {
        // Created only to learn a path: the file is deleted at the end of the block, which leaves
        // a name that no longer exists. The destructor also unsets NETRC, so it is set again by
        // hand below.
        NetrcNamed netrc("");
        missing = netrc.path();
    }
    setenv("NETRC", missing.c_str(), 1);
    skiff::session ftp(library);
    auto opened = skiff::attempt(
        [&] { ftp.open_url("ftp://127.0.0.1:" + std::to_string(server.port()) + "/"); });
    // Unset before the first ASSERT, which could otherwise return early and leave the variable to
    // later tests.
    unsetenv("NETRC");
    ASSERT_FALSE(opened);
    // A missing file is a local failure with errno as its detail, not a reply code, and the text
    // names the file.
    EXPECT_EQ(opened.error().kind, skiff::errc::local);
    EXPECT_EQ(opened.error().detail, ENOENT);
    EXPECT_NE(opened.error().text.find(missing.string()), std::string::npos) << opened.error().text;
    // The session has a handle even before connecting, so it can be read here; its null socketBase
    // shows that the attempt ended before the network was used.
    EXPECT_EQ(ftp.native_handle()->socketBase, nullptr) << "nothing was connected";
}

} // namespace

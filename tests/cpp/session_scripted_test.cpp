// The C++ interface against the scripted server, through the loaded skiff.library: values of
// the one-shot commands, failures as their kinds, the listing range releasing its list, an
// inert moved-from session, transfers over spans and callbacks, and aborts by stop_token.
#include "skiff/skiff.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/host/testing.h"
#include "tests/support/scripted_server.h"

using skifftest::ScriptedServer;

namespace {

using namespace std::chrono;

std::span<const std::byte> bytesOf(const std::string &text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::string textOf(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

class CppSession : public ::testing::Test {
  protected:
    void SetUp() override {
        server.setTimeout(3000);
        server.greet("220 ready\r\n");
    }
    // Ends the script with the QUIT the session's destructor sends, and starts it.
    void start() {
        server.expect("QUIT", "221 bye\r\n");
        server.start();
    }
    skifftest::Step &expectPassive(const std::string &type, const std::string &command) {
        server.expect("TYPE " + type, "200 type set\r\n");
        server.expectPassive();
        return server.expect(command, "150 opening\r\n");
    }
    void TearDown() override { EXPECT_TRUE(server.wait()) << server.failure(); }

    skiff::library library;
    ScriptedServer server;
};

TEST_F(CppSession, OneShotCommandsGiveValues) {
    server.expect("USER anna", "331 password\r\n");
    server.expect("PASS s3cret", "230 in\r\n");
    server.expect("PWD", "257 \"/home/anna\" is the folder\r\n");
    server.expect("TYPE I", "200 type set\r\n");
    server.expect("SIZE big.iso", "213 5000000000\r\n");
    server.expect("TYPE I", "200 type set\r\n");
    server.expect("SIZE gone", "550 no such file\r\n");
    server.expect("MDTM notes.txt", "213 20400301123456\r\n");
    server.expect("SYST", "215 UNIX Type: L8\r\n");
    start();
    skiff::session ftp(library, "127.0.0.1", server.port());
    ftp.login("anna", "s3cret");
    EXPECT_EQ(ftp.pwd(), "/home/anna");
    EXPECT_EQ(ftp.size("big.iso"), std::optional<int64_t>(5000000000));
    EXPECT_EQ(ftp.size("gone"), std::nullopt);
    EXPECT_EQ(ftp.modification_time("notes.txt"), sys_days(2040y / March / 1) + 12h + 34min + 56s);
    EXPECT_EQ(ftp.system_type(), "UNIX");
}

TEST_F(CppSession, FailuresSurfaceAsTheirKinds) {
    server.expect("USER anna", "530 not you\r\n");
    server.expect("CWD secret", "550 no entry\r\n");
    server.expect("MDTM odd", "213 yesterday\r\n");
    start();
    skiff::session ftp(library);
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
    auto time = skiff::attempt([&] { return ftp.modification_time("odd"); });
    EXPECT_EQ(time.error().kind, skiff::errc::protocol);
    EXPECT_EQ(skiff::attempt([&] { ftp.cd("a\r\nDELE x"); }).error().kind, skiff::errc::usage);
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
    size_t before = HostLiveAllocations();
    {
        skiff::listing entries = ftp.dir();
        EXPECT_EQ(ftp.lines_not_understood(), 1);
        EXPECT_GT(HostLiveAllocations(), before);
        std::vector<std::string> names;
        for (const FTPFileEntry &entry : entries) {
            names.emplace_back(entry.name);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "docs"}));
        EXPECT_EQ(entries.begin()->mtime64,
                  sys_seconds(sys_days(2041y / 1 / 1)).time_since_epoch().count());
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
    EXPECT_EQ(skiff::attempt([&] { return first.pwd(); }).error().kind, skiff::errc::usage);
    first.quit(); // nothing to quit
    EXPECT_NE(second.native_handle(), nullptr);
    // Only `second` says goodbye: the script has a single QUIT.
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
        EXPECT_EQ(progress, std::vector<int64_t>{16});
        EXPECT_EQ(ftp.put(bytesOf(upload), "out.bin"), 14);

        skiff::transfer lines = ftp.open_read("lines.txt", 'A');
        std::byte line[64];
        std::vector<std::string> read;
        for (std::size_t n; (n = lines.read(line)) > 0;) {
            read.push_back(textOf(std::span<const std::byte>(line, n)));
        }
        lines.close();
        EXPECT_EQ(read, (std::vector<std::string>{"one\n", "two\n"}));

        std::byte small[4];
        EXPECT_EQ(skiff::attempt([&] { return ftp.get("small.bin", std::span<std::byte>(small)); })
                      .error()
                      .kind,
                  skiff::errc::usage);
    }
    ASSERT_TRUE(server.wait()) << server.failure();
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
    options.progress = [&](int64_t) { stop.request_stop(); };
    char path[] = "/tmp/skiff-cpp-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto result = skiff::attempt([&] { return ftp.get("big.bin", path, options); });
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
    EXPECT_EQ(skiff::attempt([&] { ftp.open_url("http://x"); }).error().kind, skiff::errc::usage);
    EXPECT_EQ(skiff::attempt([&] { ftp.open_url("ftp://h:99999/"); }).error().kind,
              skiff::errc::usage);
}

} // namespace

// The skiff program against the scripted server: a server that stalls never holds the tool
// beyond --timeout, a transfer cut short is a failure even with a 226 after it and -C then
// completes it, and the long listing's exact columns.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/run_skiff.h"
#include "tests/cli/scripted_skiff.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_server.h"

namespace {

using clitest::anonymousLogin;
using clitest::describe;
using clitest::isolated;
using clitest::runScripted;
using clitest::urlOf;
using skifftest::ScriptedServer;
using skifftest::Step;

// What get sends up to the transfer command: the size, asked in the binary type that the
// transfer then keeps without asking for it again.
void expectSizeAndType(ScriptedServer &server, const std::string &file, const std::string &size) {
    server.expect("TYPE I", "200 binary\r\n");
    server.expect("SIZE " + file, "213 " + size + "\r\n");
    // The passive step closes the preparation; the caller adds the RETR that uses the data
    // connection.
    server.expectPassive(skifftest::extendedPassive());
}

// What get --segments 2 of f.bin sends up to the first range's passive connection (that of
// the second half, asked for first): the folder the path is taken from, then the size.
void expectTwoRanges(ScriptedServer &server, const std::string &bytes) {
    anonymousLogin(server);
    server.expect("PWD", "257 \"/\" is here\r\n");
    server.expect("TYPE I", "200 binary\r\n");
    server.expect("SIZE /f.bin", "213 " + std::to_string(bytes.size()) + "\r\n");
    server.expectPassive(skifftest::extendedPassive());
}

// The second half of f.bin, served whole after its REST.
void expectSecondHalf(ScriptedServer &server, const std::string &bytes) {
    const size_t half = bytes.size() / 2;
    server.expect("REST " + std::to_string(half), "350 restarting\r\n");
    server.expect("RETR /f.bin", "150 here it comes\r\n")
        .sendData(bytes.substr(half))
        .then("226 done\r\n");
}

TEST(CliTimeout, StallsEndWithinTheBound) {
    struct Case {
        const char *what;
        void (*script)(ScriptedServer &);
        std::vector<std::string> command; // after the URL of the login folder
        int exitCode;
        const char *message;
        // The script ends after the stalled step, where the client must close without a word.
        bool scriptEnds = false;
        std::size_t uploadBytes = 0; // of the local file up.bin
    };
    const Case cases[] = {
        {"no greeting",
         [](ScriptedServer &s) { s.stall(30000); },
         {"ls"},
         6,
         "skiff: cannot connect to 127.0.0.1 port {port}: no greeting, timed out after 2 s\n"},
        {"no reply to a command",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             s.expect("PWD", "");
             s.stall(30000);
         },
         {"pwd"},
         6,
         "skiff: pwd: timed out after 2 s\n"},
        {"a data connection that goes quiet",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             expectSizeAndType(s, "f.bin", "1000000");
             s.expect("RETR f.bin", "150 here it comes\r\n")
                 .sendData(std::string(1000, 'x'))
                 .stallData(30000)
                 .then("");
         },
         {"get", "f.bin"},
         6,
         "skiff: get f.bin: the data connection timed out after 2 s\n",
         true},
        {"a data connection to standard output that goes quiet",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             expectSizeAndType(s, "f.bin", "1000000");
             s.expect("RETR f.bin", "150 here it comes\r\n")
                 .sendData(std::string(1000, 'x'))
                 .stallData(30000)
                 .then("");
         },
         {"get", "f.bin", "-"},
         6,
         "skiff: get f.bin: the data connection timed out after 2 s\n",
         true},
        // --max-time watches the data connection as well; the stall still ends it first.
        {"a data connection that goes quiet under a longer --max-time",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             expectSizeAndType(s, "f.bin", "1000000");
             s.expect("RETR f.bin", "150 here it comes\r\n")
                 .sendData(std::string(1000, 'x'))
                 .stallData(30000)
                 .then("");
         },
         {"--max-time", "25", "get", "f.bin"},
         6,
         "skiff: get f.bin: the data connection timed out after 2 s\n",
         true},
        {"an upload the server stops reading",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             s.expect("TYPE I", "200 binary\r\n");
             s.expectPassive(skifftest::extendedPassive());
             s.expect("STOR up.bin", "150 send it\r\n");
             s.stall(30000);
         },
         {"put", "up.bin"},
         6,
         "skiff: put up.bin: the data connection timed out after 2 s\n",
         true,
         // More than the socket buffers of both ends hold.
         std::size_t{32} << 20},
        {"an upload whose completion reply never comes",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             s.expect("TYPE I", "200 binary\r\n");
             s.expectPassive(skifftest::extendedPassive());
             s.expect("STOR up.bin", "150 send it\r\n").receiveData().then("");
             s.stall(30000);
         },
         {"put", "up.bin"},
         6,
         "skiff: put up.bin: timed out after 2 s\n",
         true,
         1000},
        {"a listing that goes quiet",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             s.expect("TYPE A", "200 text\r\n");
             s.expectPassive(skifftest::extendedPassive());
             s.expect("LIST", "150 listing\r\n")
                 .sendData("-rw-r--r-- 1 u g 7 Jan  5  2020 f\r\n")
                 .stallData(30000)
                 .then("");
         },
         {"dir"},
         6,
         "skiff: dir: the data connection timed out after 2 s\n",
         true},
    };
    for (const Case &c : cases) {
        clitest::TempFolder folder;
        if (c.uploadBytes > 0) {
            clitest::writeLocalFile(folder / "up.bin", std::string(c.uploadBytes, 'u'));
        }
        ScriptedServer server;
        server.setTimeout(35000);
        c.script(server);
        server.start();
        std::vector<std::string> arguments = {urlOf(server, "")};
        arguments.insert(arguments.end(), c.command.begin(), c.command.end());
        clitest::RunOptions run = isolated(folder);
        run.timeoutSeconds = 2;
        // The server stalls for 30 s: a run still waiting then is killed, a failure.
        run.limitSeconds = 25;

        const auto began = std::chrono::steady_clock::now();
        auto result = runScripted(server, arguments, run);
        // One wait of 2 s, not a second one after it.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(3500))
            << c.what;
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what << "\n" << describe(result);
        std::string message = c.message;
        if (size_t at = message.find("{port}"); at != std::string::npos) {
            message.replace(at, 6, std::to_string(server.port()));
        }
        EXPECT_EQ(result.err, message) << c.what;
        // The connection is closed, not quit: a QUIT would wait a second time-out in vain.
        EXPECT_EQ(server.controlReceived().find("QUIT"), std::string::npos) << c.what;
    }
}

// --max-time bounds the whole run even where every single wait stays within --timeout: a
// listing or download that trickles in, and a reply that never comes.
TEST(CliTimeout, MaxTimeBoundsTheWholeOperation) {
    const std::string slow = clitest::sampleBytes(6000, 3);
    struct Case {
        const char *what;
        std::function<void(ScriptedServer &)> script;
        std::vector<std::string> command;
        const char *message;
        const char *maxTime = "1";
    };
    const Case cases[] = {
        {"a name list that trickles",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             s.expect("TYPE A", "200 text\r\n");
             s.expectPassive(skifftest::extendedPassive());
             std::string names;
             for (int i = 0; i < 100; ++i) {
                 names += "name" + std::to_string(i) + "\r\n";
             }
             s.expect("NLST", "150 listing\r\n")
                 .sendData(names)
                 .inChunks(8, 100)
                 .then("426 aborted\r\n");
             s.expect("QUIT", "221 bye\r\n");
         },
         {"ls"},
         "skiff: ls: stopped after --max-time 1 s\n"},
        {"a long listing that trickles",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             s.expect("TYPE A", "200 text\r\n");
             s.expectPassive(skifftest::extendedPassive());
             std::string lines;
             for (int i = 0; i < 100; ++i) {
                 lines += "-rw-r--r-- 1 u g 7 Jan  5  2020 f" + std::to_string(i) + "\r\n";
             }
             s.expect("LIST", "150 listing\r\n")
                 .sendData(lines)
                 .inChunks(40, 100)
                 .then("426 aborted\r\n");
             s.expect("QUIT", "221 bye\r\n");
         },
         {"dir"},
         "skiff: dir: stopped after --max-time 1 s\n"},
        {"a download that trickles",
         [&slow](ScriptedServer &s) {
             anonymousLogin(s);
             expectSizeAndType(s, "f.bin", "6000");
             s.expect("RETR f.bin", "150 here it comes\r\n")
                 .sendData(slow)
                 .inChunks(60, 100)
                 .then("426 aborted\r\n");
             s.expect("QUIT", "221 bye\r\n");
         },
         {"get", "f.bin"},
         "skiff: get f.bin: stopped after --max-time 1 s\n"},
        {"a reply that trickles without end",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             s.expect("PWD", skifftest::endlessly("257-here\r\n", " more\r\n", 100));
         },
         {"pwd"},
         "skiff: pwd: stopped after --max-time 1 s\n"},
        {"a reply that never comes",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             s.expect("PWD", "");
             s.stall(30000);
         },
         {"pwd"},
         "skiff: pwd: stopped after --max-time 1 s\n"},
        {"a reply that never comes, within a fraction of a second",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             s.expect("PWD", "");
             s.stall(30000);
         },
         {"pwd"},
         "skiff: pwd: stopped after --max-time 0.25 s\n",
         "0.25"},
        {"a greeting that trickles without end",
         [](ScriptedServer &s) {
             s.greet(skifftest::endlessly("220-hello\r\n", " more\r\n", 100));
         },
         {"pwd"},
         "skiff: connect to 127.0.0.1 port {port}: stopped after --max-time 1 s\n"},
    };
    for (const Case &c : cases) {
        clitest::TempFolder folder;
        ScriptedServer server;
        server.setTimeout(35000);
        c.script(server);
        server.start();
        std::vector<std::string> arguments = {"--max-time", c.maxTime, urlOf(server, "")};
        arguments.insert(arguments.end(), c.command.begin(), c.command.end());
        clitest::RunOptions run = isolated(folder);
        run.timeoutSeconds = 30;
        // Without the limit each case ends otherwise (its own message), or not before the kill.
        run.limitSeconds = 25;

        auto result = runScripted(server, arguments, run);
        EXPECT_EQ(result.exitCode, 6) << c.what << "\n" << describe(result);
        std::string message = c.message;
        if (size_t at = message.find("{port}"); at != std::string::npos) {
            message.replace(at, 6, std::to_string(server.port()));
        }
        EXPECT_EQ(result.err, message) << c.what;
    }
}

TEST(CliTransfer, ACutDownloadFailsAndContinueCompletesIt) {
    const std::string bytes = clitest::sampleBytes(5000, 7);
    clitest::TempFolder folder;
    {
        ScriptedServer server;
        anonymousLogin(server);
        expectSizeAndType(server, "f.bin", "5000");
        server.expect("RETR f.bin", "150 here it comes\r\n")
            .sendData(bytes.substr(0, 3000))
            .then("226 done\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        auto run = runScripted(server, {urlOf(server, "f.bin")}, isolated(folder));
        EXPECT_EQ(run.exitCode, 5) << describe(run);
        EXPECT_EQ(run.err, "skiff: get f.bin: got 3000 of 5000 bytes (226 done)\n");
    }
    ASSERT_EQ(clitest::readLocalFile(folder / "f.bin"), bytes.substr(0, 3000));

    ScriptedServer server;
    anonymousLogin(server);
    expectSizeAndType(server, "f.bin", "5000");
    server.expect("REST 3000", "350 restarting\r\n");
    server.expect("RETR f.bin", "150 the rest\r\n")
        .sendData(bytes.substr(3000))
        .then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    auto run = runScripted(server, {"-C", urlOf(server, "f.bin")}, isolated(folder));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(clitest::readLocalFile(folder / "f.bin") == bytes);
}

// A server that refuses REST gets the file over one stream, the local file untouched before.
TEST(CliTransfer, SegmentsFallBackToOneStreamWhenRestartsAreRefused) {
    const std::string bytes = clitest::sampleBytes((2 << 20) + 1, 13);
    clitest::TempFolder folder;
    ScriptedServer server;
    expectTwoRanges(server, bytes);
    server.expect("REST " + std::to_string(bytes.size() / 2), "502 no restarts here\r\n");
    server.expectPassive(skifftest::extendedPassive());
    server.expect("RETR /f.bin", "150 here it comes\r\n").sendData(bytes).then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    auto run =
        runScripted(server, {"-q", "--segments", "2", urlOf(server, "f.bin")}, isolated(folder));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(clitest::readLocalFile(folder / "f.bin") == bytes);
    EXPECT_FALSE(std::filesystem::exists(folder / "f.bin.skiff-segments"));
}

// A server that takes fewer connections than there are ranges (this one takes a single
// session) gets the other ranges over the connections it took, one after another.
TEST(CliTransfer, SegmentsGoOverTheConnectionsTheServerTakes) {
    const std::string bytes = clitest::sampleBytes((2 << 20) + 1, 17);
    // --limit-rate is shared by the ranges: it no longer sends the file over one stream.
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"-q", "--segments", "2"},
          {"-q", "--segments", "2", "--limit-rate", "1G"}}) {
        SCOPED_TRACE(options.back());
        clitest::TempFolder folder;
        ScriptedServer server;
        expectTwoRanges(server, bytes);
        expectSecondHalf(server, bytes);
        // The first range, after the second connection was refused: read up to the second.
        server.expectPassive(skifftest::extendedPassive());
        server.expect("RETR /f.bin", "150 here it comes\r\n").sendData(bytes).then("426 cut\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        std::vector<std::string> arguments = options;
        arguments.push_back(urlOf(server, "f.bin"));
        auto run = runScripted(server, arguments, isolated(folder));
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_EQ(run.err, ""); // -q: the note on the refused connection is not shown either
        EXPECT_TRUE(clitest::readLocalFile(folder / "f.bin") == bytes);
        EXPECT_FALSE(std::filesystem::exists(folder / "f.bin.skiff-segments"));
    }
}

// A local file that cannot take the whole download gets no blocks ahead, so its ranges are
// written as they come; the first write it cannot take fails the get, and the status file
// stays for a resume.
TEST(CliTransfer, SegmentsIntoAFileThatCannotTakeThemFailAndKeepTheirStatus) {
    const std::string bytes = clitest::sampleBytes((2 << 20) + 1, 19);
    const size_t half = bytes.size() / 2;
    clitest::TempFolder folder;
    ScriptedServer server;
    expectTwoRanges(server, bytes);
    expectSecondHalf(server, bytes);
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    clitest::RunResult run;
    {
        // The second range begins at the limit: its first write fails.
        testsupport::FileSizeLimit limit(half);
        run = runScripted(server, {"-q", "--segments", "2", urlOf(server, "f.bin")},
                          isolated(folder));
    }
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
    EXPECT_TRUE(std::filesystem::exists(folder / "f.bin.skiff-segments"));
}

// A name too long for NAME.skiff-segments (250 bytes; the file system takes 255) still gets a
// status file beside its part, both shortened, so that -C, even without --segments, goes on in
// the ranges where the cut one stopped.
TEST(CliTransfer, SegmentsOfALongNameResumeFromTheirStatus) {
    const std::string bytes = clitest::sampleBytes((2 << 20) + 1, 23);
    const size_t half = bytes.size() / 2;
    const size_t cut = half + 1000;
    const std::string name = std::string(246, 'n') + ".bin";
    const std::string size = std::to_string(bytes.size());
    clitest::TempFolder folder;
    auto localNames = [&] {
        std::vector<std::string> names;
        for (const auto &item : std::filesystem::directory_iterator(folder.path())) {
            names.push_back(item.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };

    ScriptedServer cutShort;
    anonymousLogin(cutShort);
    cutShort.expect("PWD", "257 \"/\" is here\r\n");
    cutShort.expect("TYPE I", "200 binary\r\n");
    cutShort.expect("SIZE /" + name, "213 " + size + "\r\n");
    cutShort.expectPassive(skifftest::extendedPassive());
    cutShort.expect("REST " + std::to_string(half), "350 restarting\r\n");
    cutShort.expect("RETR /" + name, "150 here it comes\r\n")
        .sendData(bytes.substr(half, cut - half))
        .then("226 done\r\n");
    cutShort.expect("QUIT", "221 bye\r\n");
    auto run =
        runScripted(cutShort, {"-q", "--segments", "2", urlOf(cutShort, name)}, isolated(folder));
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    const std::vector<std::string> left = localNames();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left[0].ends_with(".skiff-part") && left[0].size() <= 255) << left[0];
    EXPECT_TRUE(left[1].ends_with(".skiff-segments") && left[1].size() <= 255) << left[1];

    ScriptedServer resumed;
    anonymousLogin(resumed);
    resumed.expect("PWD", "257 \"/\" is here\r\n");
    resumed.expect("TYPE I", "200 binary\r\n");
    resumed.expect("SIZE /" + name, "213 " + size + "\r\n");
    resumed.expectPassive(skifftest::extendedPassive());
    resumed.expect("REST " + std::to_string(cut), "350 restarting\r\n");
    resumed.expect("RETR /" + name, "150 the rest\r\n")
        .sendData(bytes.substr(cut))
        .then("226 done\r\n");
    resumed.expectPassive(skifftest::extendedPassive());
    resumed.expect("RETR /" + name, "150 from the start\r\n").sendData(bytes).then("426 cut\r\n");
    resumed.expect("QUIT", "221 bye\r\n");
    run = runScripted(resumed, {"-q", "-C", urlOf(resumed, name)}, isolated(folder));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(localNames(), std::vector<std::string>{name});
    EXPECT_TRUE(clitest::readLocalFile(folder / name) == bytes);
}

std::string repeated(const std::string &text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Without SIZE the "150" reply's byte count is checked, in both types; a text transfer that
// brings fewer bytes, counted as the server counts them, is short too. A reset is a failure
// whatever reply follows it. Downloads to a file and to standard output ("-") alike.
TEST(CliTransfer, AShortOrCutDownloadIsAFailure) {
    const std::string bytes = clitest::sampleBytes(5000, 9);
    struct Case {
        const char *type;
        std::vector<std::string> options;
        std::string data;
        bool reset;
        int exitCode;
        const char *message;
        std::string delivered = {}; // what a download that passes leaves
    } cases[] = {
        {"I",
         {},
         bytes.substr(0, 3000),
         false,
         5,
         "skiff: get f.bin: got 3000 of 5000 bytes (226 done)\n"},
        {"A",
         {"--ascii"},
         std::string(2999, 'a') + "\r\n",
         false,
         5,
         "skiff: get f.bin: got 3000 of 5000 bytes (226 done)\n"},
        // A file with CR LF line ends on the server: fewer bytes here, but all of them.
        {"A", {"--ascii"}, repeated("abc\r\n", 1000), false, 0, "", repeated("abc\n", 1000)},
        {"I",
         {},
         bytes.substr(0, 3000),
         true,
         5,
         "skiff: get f.bin: Data connection failed: Connection reset by peer\n"},
        {"I", {}, bytes, false, 0, "", bytes},
    };
    for (const Case &c : cases) {
        for (bool toStandardOutput : {false, true}) {
            SCOPED_TRACE(std::string(c.type) + (c.reset ? " reset" : "") +
                         (toStandardOutput ? " to -" : " to a file"));
            clitest::TempFolder folder;
            ScriptedServer server;
            anonymousLogin(server);
            server.expect("TYPE I", "200 binary\r\n");
            server.expect("SIZE f.bin", "550 SIZE not allowed\r\n");
            if (std::string(c.type) != "I") { // the binary type is kept from SIZE
                server.expect(std::string("TYPE ") + c.type, "200 ok\r\n");
            }
            server.expectPassive(skifftest::extendedPassive());
            Step &retr =
                server
                    .expect("RETR f.bin", "150 Opening data connection for f.bin (5000 bytes).\r\n")
                    .sendData(c.data);
            if (c.reset) {
                retr.stallData(200).resetData();
            }
            retr.then("226 done\r\n");
            server.expect("QUIT", "221 bye\r\n");
            server.start();

            std::vector<std::string> arguments = c.options;
            arguments.insert(arguments.end(), {urlOf(server, ""), "get", "f.bin"});
            if (toStandardOutput) {
                arguments.push_back("-");
            }
            auto run = runScripted(server, arguments, isolated(folder));
            EXPECT_EQ(run.exitCode, c.exitCode) << describe(run);
            if (c.exitCode != 0) {
                EXPECT_EQ(run.err, c.message);
            } else {
                EXPECT_TRUE(
                    (toStandardOutput ? run.out : clitest::readLocalFile(folder / "f.bin")) ==
                    c.delivered);
            }
        }
    }
}

// A local write that fails ends the download with the local reason.
// mget takes each file's size from its listing and asks no SIZE; the "150" reply's count,
// newer than the listing, rules where given, and a transfer short of the size is a failure
// that leaves its bytes in the part file, never under the file's name.
TEST(CliTransfer, MgetChecksEachFileAgainstItsListedSize) {
    const std::string bytes = clitest::sampleBytes(5000, 5);
    struct Case {
        const char *what;
        const char *opening;
        std::string data;
        int exitCode;
        const char *message;
    } cases[] = {
        {"whole", "150 here\r\n", bytes, 0, ""},
        {"short of the listed size", "150 here\r\n", bytes.substr(0, 3000), 5,
         "skiff: get f.bin: got 3000 of 5000 bytes (226 done)\n"},
        {"shrunk since the listing", "150 Opening data connection for f.bin (3000 bytes).\r\n",
         bytes.substr(0, 3000), 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clitest::TempFolder folder;
        ScriptedServer server;
        anonymousLogin(server);
        server.expect("PWD", "257 \"/\" is here\r\n");
        server.expect("TYPE A", "200 text\r\n");
        server.expectPassive(skifftest::extendedPassive());
        server.expect("LIST", "150 listing\r\n")
            .sendData("-rw-r--r-- 1 u g 5000 Mar 14 12:30 f.bin\r\n")
            .then("226 listed\r\n");
        server.expect("TYPE I", "200 binary\r\n");
        server.expectPassive(skifftest::extendedPassive());
        server.expect("RETR f.bin", c.opening).sendData(c.data).then("226 done\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        auto run = runScripted(server, {"-q", urlOf(server, ""), "mget", "*"}, isolated(folder));
        EXPECT_EQ(run.exitCode, c.exitCode) << describe(run);
        EXPECT_EQ(run.err, c.message);
        const bool whole = c.exitCode == 0;
        EXPECT_TRUE(clitest::readLocalFile(folder / (whole ? "f.bin" : "f.bin.skiff-part")) ==
                    c.data);
        EXPECT_EQ(std::filesystem::exists(folder / "f.bin"), whole);
        EXPECT_EQ(std::filesystem::exists(folder / "f.bin.skiff-part"), !whole);
    }
}

TEST(CliTransfer, AFailedLocalWriteIsAFailure) {
    ASSERT_EQ(access("/dev/full", W_OK), 0) << "this test writes to /dev/full";
    clitest::TempFolder folder;
    ScriptedServer server;
    anonymousLogin(server);
    expectSizeAndType(server, "f.bin", "1000");
    server.expect("RETR f.bin", "150 here it comes\r\n")
        .sendData(clitest::sampleBytes(1000, 5))
        .then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    auto run =
        runScripted(server, {urlOf(server, ""), "get", "f.bin", "/dev/full"}, isolated(folder));
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    EXPECT_EQ(run.err, "skiff: get f.bin: Cannot write to local file: No space left on device\n");
}

TEST(CliTransfer, GetThatCannotWriteItsFileNeverAsksForIt) {
    // A name longer than any folder takes: no permission setting can make it writable, so the
    // case holds for every user, root included.
    clitest::TempFolder folder;
    const std::string local(300, 'n');
    ScriptedServer server;
    server.setTimeout(300);
    server.greet("220 scripted\r\n");
    server.start();

    auto run = clitest::runSkiff({urlOf(server, ""), "get", "f.bin", local}, isolated(folder));
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    EXPECT_EQ(run.err,
              "skiff: get f.bin " + local + ": cannot write " + local + ": File name too long\n");
    // The only verdict: no client came.
    EXPECT_FALSE(server.wait());
    EXPECT_EQ(server.failure(), "no client connected: nothing within 300 ms");
}

TEST(CliListing, DirAlignsItsColumnsAndLsSkipsTheFolderAndItsParent) {
    const std::string listing = "drwxr-xr-x 2 u g 4096 Jan 02 2020 sub\r\n"
                                "-rw-r--r-- 1 u g 123456789 Mar 14 12:30 big.iso\r\n"
                                "-rw-r--r-- 1 u g 7 Dec 31 1999 note\r\n"
                                "lrwxrwxrwx 1 u g 4 Jun 05 2021 latest -> note\r\n";
    struct Case {
        const char *command;
        std::string data;
        const char *out;
    };
    const Case cases[] = {
        // A folder's size is not kept. The date column is the listing's twelve characters from
        // the month on, so a date with a year brings the blank after it along.
        {"dir", listing,
         "d rwxr-xr-x         0 Jan 02 2020  sub\n"
         "- rw-r--r-- 123456789 Mar 14 12:30 big.iso\n"
         "- rw-r--r--         7 Dec 31 1999  note\n"
         "l rwxrwxrwx         4 Jun 05 2021  latest -> note\n"},
        {"ls", ".\r\n..\r\nsub\r\nnote\r\n", "sub\nnote\n"},
    };
    for (const Case &c : cases) {
        clitest::TempFolder folder;
        ScriptedServer server;
        anonymousLogin(server);
        server.expect("CWD pub", "250 here\r\n");
        server.expect("TYPE A", "200 text\r\n");
        server.expectPassive(skifftest::extendedPassive());
        server.expect(c.command == std::string("dir") ? "LIST" : "NLST", "150 listing\r\n")
            .sendData(c.data)
            .then("226 listed\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        auto run = runScripted(server, {urlOf(server, "pub/"), c.command}, isolated(folder));
        EXPECT_EQ(run.exitCode, 0) << c.command << "\n" << describe(run);
        EXPECT_EQ(run.out, c.out) << c.command;
    }
}

// Where the server lists MLST, dir and ls take MLSD: hidden files, names with blanks, the
// exact time in UTC.
TEST(CliListing, MachineListingsWhereTheServerHasThem) {
    const std::string listing = "type=cdir; /pub\r\n"
                                "type=dir;modify=20200102030405;UNIX.mode=0755; sub\r\n"
                                "type=file;size=7;modify=19991231235959;perm=r; two  blanks\r\n"
                                "type=file;size=1; .hidden\r\n";
    struct Case {
        const char *command;
        const char *out;
    } cases[] = {
        {"dir", "d rwxr-xr-x 0 2020-01-02 03:04 sub\n"
                "- r         7 1999-12-31 23:59 two  blanks\n"
                "-           1                  .hidden\n"},
        {"ls", "sub\ntwo  blanks\n.hidden\n"},
    };
    for (const Case &c : cases) {
        clitest::TempFolder folder;
        ScriptedServer server;
        server.greet("220 scripted\r\n");
        server.expect("USER anonymous", "331 password\r\n");
        server.expect("PASS anonymous@", "230 in\r\n");
        server.expect("FEAT", "211-Features:\r\n MLST type*;size*;modify*;\r\n211 End\r\n");
        server.expect("CWD pub", "250 here\r\n");
        server.expect("TYPE A", "200 text\r\n");
        server.expectPassive(skifftest::extendedPassive());
        server.expect("MLSD", "150 listing\r\n").sendData(listing).then("226 listed\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        auto run = clitest::runSkiff({urlOf(server, "pub/"), c.command}, isolated(folder));
        EXPECT_EQ(run.exitCode, 0) << c.command << "\n" << describe(run);
        EXPECT_EQ(run.out, c.out) << c.command;
        EXPECT_TRUE(server.wait()) << c.command << ": " << server.failure();
    }
}

TEST(CliListing, CharsetConvertsNamesBothWays) {
    clitest::TempFolder folder;
    ScriptedServer server;
    anonymousLogin(server);
    server.expect("CWD \xc6\xf3\xea", "250 here\r\n");
    server.expect("TYPE A", "200 text\r\n");
    server.expectPassive(skifftest::extendedPassive());
    server.expect("NLST", "150 listing\r\n").sendData("\xe4\r\nplain\r\n").then("226 listed\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    auto run =
        clitest::runSkiff({"--charset", "CP1251", urlOf(server, "\xd0\x96\xd1\x83\xd0\xba/"), "ls"},
                          isolated(folder));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(run.out, "\xd0\xb4\nplain\n");
    EXPECT_TRUE(server.wait()) << server.failure();

    // A charset that would garble the commands is refused before the login.
    ScriptedServer refusing;
    refusing.greet("220 scripted\r\n");
    refusing.expect("QUIT", "221 bye\r\n");
    refusing.start();
    auto refused =
        clitest::runSkiff({"--charset", "UTF-16", urlOf(refusing, ""), "ls"}, isolated(folder));
    EXPECT_EQ(refused.exitCode, 2) << describe(refused);
    EXPECT_EQ(refused.err, "skiff: --charset UTF-16: not a charset for names here\n");
    EXPECT_TRUE(refusing.wait()) << refusing.failure();
}

// With -v, dir shows each line it could not read and then how many there were.
TEST(CliListing, VerboseDirTellsTheLinesNotUnderstood) {
    const std::string listing = "total 2\r\n"
                                "-rw-r--r-- 1 u g 7 Dec 31 1999 note\r\n"
                                "type=file;size=5; facts\r\n"
                                "-rw-r--r-- 1 u g 5 Jan 36 10:30 impossible\r\n";
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "-v" : "quiet");
        clitest::TempFolder folder;
        ScriptedServer server;
        anonymousLogin(server);
        server.expect("TYPE A", "200 text\r\n");
        server.expectPassive(skifftest::extendedPassive());
        server.expect("LIST", "150 listing\r\n").sendData(listing).then("226 listed\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        std::vector<std::string> arguments = {urlOf(server, ""), "dir"};
        if (verbose) {
            arguments.insert(arguments.begin(), "-v");
        }
        auto run = clitest::runSkiff(arguments, isolated(folder));
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_EQ(run.out, "- rw-r--r-- 7 Dec 31 1999  note\n");
        const bool told = run.err.find("\n2 lines not understood\n") != std::string::npos;
        const bool shown =
            run.err.find("Not understood: type=file;size=5; facts\n") != std::string::npos &&
            run.err.find("Not understood: -rw-r--r-- 1 u g 5 Jan 36 10:30 impossible\n") !=
                std::string::npos;
        EXPECT_EQ(told, verbose) << run.err;
        EXPECT_EQ(shown, verbose) << run.err;
        EXPECT_TRUE(server.wait()) << server.failure();
    }
}

TEST(CliListing, AListingThatNeverStartedIsAFailure) {
    // The connection ends where the listing's type reply should come; the reply before it
    // was a 250.
    clitest::TempFolder folder;
    ScriptedServer server;
    anonymousLogin(server);
    server.expect("CWD pub", "250 here\r\n");
    server.expect("TYPE A", "");
    server.closeControl();
    server.start();

    auto run = runScripted(server, {urlOf(server, "pub/"), "ls"}, isolated(folder));
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    EXPECT_EQ(run.err, "skiff: ls: the server closed the connection\n");
}

TEST(CliVerbose, ControlCharactersFromTheWireNeverReachATerminal) {
    clitest::TempFolder folder;
    ScriptedServer server;
    anonymousLogin(server);
    server.expect("CWD a\x1b]0;b", "550 no a\x1b]0;b\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    clitest::RunOptions run = isolated(folder);
    run.stderrTo = clitest::RunOptions::Stderr::terminal;
    auto result = runScripted(server, {"-v", urlOf(server, "a%1B%5D0;b/"), "pwd"}, run);
    EXPECT_EQ(result.exitCode, 5) << describe(result);
    EXPECT_NE(result.err.find("> CWD a?]0;b\r\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("skiff: cd a?]0;b: 550 no a?]0;b\r\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("\x1b]"), std::string::npos) << result.err;
}

// -v shows every line of a multi-line reply, and never a reply that did not come: after the
// server closed, the library's text stands where the reply would, not the one before it.
TEST(CliVerbose, WholeRepliesAndNoStaleOne) {
    clitest::TempFolder folder;
    ScriptedServer server;
    server.greet("220-first banner line\r\n220-second\r\n220 ready\r\n");
    server.expect("USER anonymous", "331 password\r\n");
    server.expect("PASS anonymous@", "230 in\r\n");
    server.expect("FEAT", "211 no features\r\n");
    server.expect("FEAT", "211-Features:\r\n MDTM\r\n SIZE\r\n211 End\r\n");
    server.closeControl();
    server.start();

    auto run = runScripted(server, {"-v", urlOf(server, ""), "feat"}, isolated(folder));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(run.out, "211-Features:\n MDTM\n SIZE\n211 End\n");
    EXPECT_NE(run.err.find("< 220-first banner line\n< 220-second\n< 220 ready\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("> FEAT\n< 211-Features:\n<  MDTM\n<  SIZE\n< 211 End\n"),
              std::string::npos)
        << run.err;
    // The QUIT finds the connection closed.
    EXPECT_NE(run.err.find("> QUIT\n* Connection closed before the reply\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("< 211 End\n> QUIT\n< 211"), std::string::npos) << run.err;
}

// What the tool checks before it reaches a server: a name that does not resolve and a port
// that refuses are told apart, and a download into a folder that is not there names it.
TEST(CliConnect, NamesWhyNoConnectionWasMade) {
    clitest::TempFolder folder;
    int closedPort = 0;
    {
        // Made only to learn a port number. When the block ends the port is released with nothing
        // listening on it, so a connect to it is refused.
        ScriptedServer gone; // its port is free again once it is gone
        closedPort = gone.port();
    }
    // Names under ".invalid" are reserved and do not resolve. The last row uses the closed port as
    // well, yet expects exit 5 and the missing folder: the local folder is checked before a
    // connection is tried.
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;
    } cases[] = {
        {{"ftp://no-such-host.invalid/", "ls"},
         3,
         "skiff: cannot resolve host name no-such-host.invalid\n"},
        {{"ftp://127.0.0.1:" + std::to_string(closedPort) + "/", "ls"},
         3,
         "skiff: cannot connect to 127.0.0.1 port " + std::to_string(closedPort) +
             ": Connection refused\n"},
        {{"ftp://127.0.0.1:" + std::to_string(closedPort) + "/", "get", "lines.txt", "nodir/"},
         5,
         "skiff: get lines.txt nodir/: there is no folder nodir/\n"},
    };
    for (const Case &c : cases) {
        auto run = clitest::runSkiff(c.arguments, isolated(folder));
        EXPECT_EQ(run.exitCode, c.exitCode) << describe(run);
        EXPECT_EQ(run.err, c.message);
    }
}

// --retry: a server that closes the first two connections at once is reached on the third
// try; fewer tries give up with the connect's failure; a 5xx reply is never tried again. The
// sessions of the script are exactly the connections the client must make.
TEST(CliRetry, TransientFailuresAreTriedAgainAndRefusalsAreNot) {
    const std::string bytes = clitest::sampleBytes(3000, 9);
    struct Case {
        const char *what;
        const char *retry;
        int closedAtOnce;   // sessions that end before the greeting
        bool servesTheFile; // then a session that serves it (else one that refuses it)
        int exitCode;
        size_t retries;
    } cases[] = {
        {"two dropped connections, two retries", "--retry=2", 2, true, 0, 2},
        {"two dropped connections, one retry", "--retry=1", 2, false, 3, 1},
        {"a 550 is not retried", "--retry=3", 0, false, 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clitest::TempFolder folder;
        ScriptedServer server;
        for (int closed = 0; closed < c.closedAtOnce; ++closed) {
            skifftest::Session &session = closed == 0 ? server : server.nextSession();
            session.closeControl();
        }
        if (c.servesTheFile || c.closedAtOnce == 0) {
            skifftest::Session &last = c.closedAtOnce == 0 ? server : server.nextSession();
            anonymousLogin(last);
            if (c.servesTheFile) {
                last.expect("TYPE I", "200 binary\r\n");
                last.expect("SIZE f.bin", "213 3000\r\n");
                last.expectPassive(skifftest::extendedPassive());
                last.expect("RETR f.bin", "150 here\r\n").sendData(bytes).then("226 done\r\n");
            } else {
                last.expect("TYPE I", "200 binary\r\n");
                last.expect("SIZE f.bin", "550 no such file\r\n");
                last.expectPassive(skifftest::extendedPassive());
                last.expect("RETR f.bin", "550 no such file\r\n");
                // Whether the name is a folder: asked only after a refusal.
                last.expect("CWD f.bin", "550 no such folder\r\n");
            }
            last.expect("QUIT", "221 bye\r\n");
        }

        auto run = runScripted(server, {c.retry, urlOf(server, "f.bin")}, isolated(folder));
        EXPECT_EQ(run.exitCode, c.exitCode) << describe(run);
        size_t retries = 0;
        for (size_t at = run.err.find("skiff: retrying in "); at != std::string::npos;
             at = run.err.find("skiff: retrying in ", at + 1)) {
            ++retries;
        }
        EXPECT_EQ(retries, c.retries) << run.err;
        if (c.exitCode == 0) {
            EXPECT_TRUE(clitest::readLocalFile(folder / "f.bin") == bytes);
        } else {
            EXPECT_FALSE(std::filesystem::exists(folder / "f.bin"));
        }
    }
}

// --retry after a connection that broke mid-file: a new connection, and the rest of the file
// asked for with REST.
TEST(CliRetry, ABrokenTransferReconnectsAndResumes) {
    const std::string bytes = clitest::sampleBytes(300000, 21);
    const size_t cut = 100000;
    clitest::TempFolder folder;
    ScriptedServer server;
    anonymousLogin(server);
    expectSizeAndType(server, "f.bin", std::to_string(bytes.size()));
    // Held open a moment before the reset, so the client has the bytes.
    server.expect("RETR f.bin", "150 here\r\n")
        .sendData(bytes.substr(0, cut))
        .stallData(300)
        .resetData();
    server.closeControl();
    skifftest::Session &again = server.nextSession();
    again.greet("220 scripted\r\n");
    again.expect("USER anonymous", "331 password\r\n");
    again.expect("PASS anonymous@", "230 in\r\n");
    again.expect("FEAT", "211 no features\r\n");
    again.expect("TYPE I", "200 binary\r\n");
    again.expect("SIZE f.bin", "213 " + std::to_string(bytes.size()) + "\r\n");
    again.expectPassive(skifftest::extendedPassive());
    again.expect("REST " + std::to_string(cut), "350 restarting\r\n");
    again.expect("RETR f.bin", "150 here\r\n").sendData(bytes.substr(cut)).then("226 done\r\n");
    again.expect("QUIT", "221 bye\r\n");
    server.start();

    auto run = clitest::runSkiff({"--retry=1", urlOf(server, "f.bin")}, isolated(folder));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_TRUE(clitest::readLocalFile(folder / "f.bin") == bytes);
}

} // namespace

// How a listing's data connection is asked for: EPSV by default (PASV after a refusal),
// PASV with --no-epsv, PORT with --active; on IPv6 EPSV, or EPRT with --active.
struct DataCommandCase {
    const char *name;
    const char *serverAddress;
    std::vector<std::string> options;
    std::function<void(ScriptedServer &)> dataSteps;
    const char *asked; // the line after "TYPE A" as the server saw it, up to its address
};

class CliDataCommands : public testing::TestWithParam<DataCommandCase> {};

TEST_P(CliDataCommands, EachOptionAndFamilyAsksForTheDataConnectionItsWay) {
    const DataCommandCase &c = GetParam();
    const bool ipv6 = std::string(c.serverAddress).find(':') != std::string::npos;
    if (ipv6) {
        std::string missing = skifftest::ipv6LoopbackMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    clitest::TempFolder folder;
    ScriptedServer server(c.serverAddress);
    anonymousLogin(server);
    server.expect("TYPE A", "200 ascii\r\n");
    c.dataSteps(server);
    server.expect("NLST", "150 names\r\n").sendData("a.txt\r\nb.txt\r\n").then("226 ok\r\n");
    server.expect("QUIT", "221 bye\r\n");
    std::string host = ipv6 ? "[" + std::string(c.serverAddress) + "]" : c.serverAddress;
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(),
                     {"ftp://" + host + ":" + std::to_string(server.port()) + "/", "ls"});
    auto run = runScripted(server, arguments, isolated(folder));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(run.out, "a.txt\nb.txt\n");
    std::string received = server.controlReceived();
    size_t type = received.find("TYPE A\r\n");
    ASSERT_NE(type, std::string::npos) << received;
    EXPECT_EQ(received.substr(type + 8, strlen(c.asked)), c.asked) << received;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CliDataCommands,
    testing::Values(DataCommandCase{"default",
                                    "127.0.0.1",
                                    {},
                                    [](ScriptedServer &s) {
                                        s.expectPassive(skifftest::extendedPassive());
                                    },
                                    "EPSV"},
                    DataCommandCase{"EPSV_refused",
                                    "127.0.0.1",
                                    {},
                                    [](ScriptedServer &s) {
                                        s.expect("EPSV", "500 EPSV not understood\r\n");
                                        s.expectPassive();
                                    },
                                    "EPSV"},
                    DataCommandCase{"no_epsv",
                                    "127.0.0.1",
                                    {"--no-epsv"},
                                    [](ScriptedServer &s) { s.expectPassive(); },
                                    "PASV"},
                    DataCommandCase{"active",
                                    "127.0.0.1",
                                    {"--active"},
                                    [](ScriptedServer &s) { s.expectActive(); },
                                    "PORT 127,0,0,1,"},
                    DataCommandCase{"IPv6",
                                    "::1",
                                    {"-6"},
                                    [](ScriptedServer &s) {
                                        s.expectPassive(skifftest::extendedPassive("::1"));
                                    },
                                    "EPSV"},
                    DataCommandCase{"IPv6_no_epsv",
                                    "::1",
                                    {"--no-epsv"},
                                    [](ScriptedServer &s) {
                                        s.expectPassive(skifftest::extendedPassive("::1"));
                                    },
                                    "EPSV"},
                    DataCommandCase{"IPv6_active",
                                    "::1",
                                    {"--active"},
                                    [](ScriptedServer &s) {
                                        skifftest::Active active;
                                        active.command = "EPRT";
                                        s.expectActive(active);
                                    },
                                    "EPRT |2|::1|"}),
    [](const testing::TestParamInfo<DataCommandCase> &info) { return info.param.name; });

// No server is started: an address written in the URL shows its family by itself, so the
// contradiction has to be found before any connection is tried. The exit code is the 3 of a failed
// connect, and the message shows the IPv6 address without its brackets.
TEST(CliDataCommands, AFamilyOptionKeepsOutAddressesOfTheOther) {
    struct Case {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{"-4", "ftp://[::1]:21/"}, "skiff: -4 excludes the address ::1\n"},
        {{"-6", "ftp://127.0.0.1:21/"}, "skiff: -6 excludes the address 127.0.0.1\n"},
    };
    for (const Case &c : cases) {
        clitest::TempFolder folder;
        auto run = clitest::runSkiff(c.arguments, isolated(folder));
        EXPECT_EQ(run.exitCode, 3) << describe(run);
        EXPECT_EQ(run.err, c.message);
    }
}

// "URL -" sends the URL's file to standard output, as the --help example has it; put into a
// remote folder (REMOTE ending in '/') keeps the local file's name there, and standard input,
// which has no name, needs one.
TEST(CliArguments, StandardOutputAfterTheUrlAndUploadsIntoAFolder) {
    const std::string bytes = clitest::sampleBytes(3000, 5);
    {
        clitest::TempFolder folder;
        ScriptedServer server;
        anonymousLogin(server);
        expectSizeAndType(server, "f.bin", "3000");
        server.expect("RETR f.bin", "150 here\r\n").sendData(bytes).then("226 done\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();
        auto run = clitest::runSkiff({"-q", urlOf(server, "f.bin"), "-"}, isolated(folder));
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_TRUE(run.out == bytes);
        EXPECT_TRUE(server.wait()) << server.failure();
    }
    {
        clitest::TempFolder folder;
        clitest::writeLocalFile(folder / "up.txt", bytes);
        ScriptedServer server;
        anonymousLogin(server);
        server.expect("TYPE I", "200 binary\r\n");
        server.expectPassive(skifftest::extendedPassive());
        server.expect("STOR in/up.txt", "150 go\r\n").receiveData().then("226 done\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();
        auto run =
            clitest::runSkiff({"-q", urlOf(server, ""), "put", "up.txt", "in/"}, isolated(folder));
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_TRUE(server.dataReceived(0) == bytes);
    }
    clitest::TempFolder folder;
    auto run = clitest::runSkiff({"ftp://127.0.0.1:21/", "put", "-", "in/"}, isolated(folder));
    EXPECT_EQ(run.exitCode, 2) << describe(run);
    EXPECT_EQ(run.err, "skiff: put - in/: give the remote name to upload standard input to\n");
}

// NETRC naming a file that is not there is said and ends the run before any connection, instead
// of an anonymous login; a URL with a password does not look there.
TEST(CliArguments, NetrcNamingAMissingFileIsAnError) {
    clitest::TempFolder folder;
    clitest::RunOptions run = isolated(folder);
    run.environment["NETRC"] = folder / "missing";
    auto refused = clitest::runSkiff({"ftp://127.0.0.1:1/"}, run);
    EXPECT_EQ(refused.exitCode, 2) << describe(refused);
    EXPECT_EQ(refused.err, "skiff: NETRC names " + (folder / "missing") +
                               ", which cannot be read: No such file or directory\n");

    ScriptedServer server;
    server.greet("220 scripted\r\n");
    server.expect("USER bob", "331 password\r\n");
    server.expect("PASS secret", "230 in\r\n");
    server.expect("FEAT", "211 no features\r\n");
    server.expect("PWD", "257 \"/\"\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    auto withPassword = clitest::runSkiff(
        {"ftp://bob:secret@127.0.0.1:" + std::to_string(server.port()) + "/", "pwd"}, run);
    EXPECT_EQ(withPassword.exitCode, 0) << describe(withPassword);
    EXPECT_TRUE(server.wait()) << server.failure();
}

// A pattern as the listed path's last part lists its folder (never a CWD into the pattern) and
// keeps the names it matches, the size column as wide as the widest shown.
TEST(CliListing, APatternFiltersTheFoldersListing) {
    clitest::TempFolder folder;
    ScriptedServer server;
    anonymousLogin(server);
    server.expect("CWD pub", "250 ok\r\n");
    server.expect("TYPE A", "200 text\r\n");
    server.expectPassive(skifftest::extendedPassive());
    server.expect("LIST", "150 listing\r\n")
        .sendData("-rw-r--r-- 1 u g 1234567 Jan  5  2020 big.bin\r\n"
                  "-rw-r--r-- 1 u g 7 Jan  5  2020 a.txt\r\n"
                  "-rw-r--r-- 1 u g 12 Jan  5  2020 b.txt\r\n")
        .then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    auto run = clitest::runSkiff({urlOf(server, ""), "dir", "pub/*.txt"}, isolated(folder));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(run.out, "- rw-r--r--  7 Jan  5  2020 a.txt\n"
                       "- rw-r--r-- 12 Jan  5  2020 b.txt\n");
    EXPECT_TRUE(server.wait()) << server.failure();
}

// The client's hash, chmod and quote commands and its --host-command against the scripted
// server: the exact commands they send and what they print.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/run_skiff.h"
#include "tests/support/scripted_server.h"

namespace {

using clitest::describe;
using skifftest::ScriptedServer;

clitest::RunOptions isolated(const clitest::TempFolder &folder) {
    clitest::RunOptions run;
    run.environment = {{"HOME", folder.path()}, {"NETRC", ""}};
    run.workingFolder = folder.path();
    run.leadingArguments = {"--no-ssl"};
    return run;
}

void login(ScriptedServer &server, const std::string &features) {
    server.greet("220 scripted\r\n");
    server.expect("USER anonymous", "331 password\r\n");
    server.expect("PASS anonymous@", "230 in\r\n");
    server.expect("FEAT", "211-Features:\r\n" + features + "211 End\r\n");
}

std::string urlOf(const ScriptedServer &server) {
    return "ftp://127.0.0.1:" + std::to_string(server.port()) + "/";
}

TEST(ProtocolCommands, HashPrintsTheDigestTheFileAndTheAlgorithm) {
    clitest::TempFolder folder;
    ScriptedServer server;
    login(server, " HASH SHA-1;SHA-256*\r\n");
    server.expect("HASH notes.txt",
                  "213 SHA-256 0-12 "
                  "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447 notes.txt\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    auto run = clitest::runSkiff({urlOf(server), "hash", "notes.txt"}, isolated(folder));
    EXPECT_TRUE(server.wait()) << server.failure();
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(run.out,
              "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447  notes.txt  "
              "SHA-256\n");
}

TEST(ProtocolCommands, AReplyThatIsNoDigestFailsTheHash) {
    clitest::TempFolder folder;
    ScriptedServer server;
    login(server, " XSHA256\r\n");
    server.expect("XSHA256 notes.txt", "250 not a digest at all\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    auto run = clitest::runSkiff({urlOf(server), "hash", "notes.txt"}, isolated(folder));
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("holds no digest"), std::string::npos) << run.err;
}

TEST(ProtocolCommands, ChmodSetsEachFileAndRefusesAModeThatIsNotOctal) {
    clitest::TempFolder folder;
    ScriptedServer server;
    login(server, " SIZE\r\n");
    server.expect("SITE CHMOD 640 a.txt", "200 ok\r\n");
    server.expect("SITE CHMOD 640 b.txt", "550 not yours\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    auto run =
        clitest::runSkiff({urlOf(server), "chmod", "640", "a.txt", "b.txt"}, isolated(folder));
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    EXPECT_NE(run.err.find("b.txt"), std::string::npos) << run.err;

    ScriptedServer refused;
    login(refused, " SIZE\r\n");
    refused.expect("QUIT", "221 bye\r\n");
    refused.start();
    auto bad = clitest::runSkiff({urlOf(refused), "chmod", "u+x", "a.txt"}, isolated(folder));
    EXPECT_TRUE(refused.wait()) << refused.failure();
    EXPECT_EQ(bad.exitCode, 2) << describe(bad);
}

TEST(ProtocolCommands, QuoteSendsTheWordsAsOneCommandAndPrintsTheWholeReply) {
    clitest::TempFolder folder;
    ScriptedServer server;
    login(server, " SIZE\r\n");
    server.expect("STAT notes.txt", "213-status of notes.txt\r\n one line\r\n213 End\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    auto run = clitest::runSkiff({urlOf(server), "quote", "STAT", "notes.txt"}, isolated(folder));
    EXPECT_TRUE(server.wait()) << server.failure();
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(run.out, "213-status of notes.txt\n one line\n213 End\n");
}

// put --verify: the server's digest against the local file's, a second transfer where they
// differ, exit 5 where they still do, and a server without digests passing with a word.
TEST(ProtocolCommands, VerifyComparesDigestsAndMovesADifferingFileOnceMore) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string other = std::string(64, '0');
    struct Case {
        const char *name;
        const char *features;
        std::vector<std::string> digests; // the HASH replies' digests; none: HASH not listed
        int exitCode;
        const char *said;
    } cases[] = {
        {"the same", " HASH SHA-256*\r\n", {abc}, 0, ""},
        {"the same after a second transfer", " HASH SHA-256*\r\n", {other, abc}, 0, ""},
        {"still different",
         " HASH SHA-256*\r\n",
         {other, other},
         5,
         "put up.txt: the server's digest still differs"},
        {"no digests", " SIZE\r\n", {}, 0, "the server offers no digest"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clitest::TempFolder folder;
        clitest::writeLocalFile(folder / "up.txt", "abc");
        ScriptedServer server;
        login(server, c.features);
        server.expect("TYPE I", "200 binary\r\n");
        size_t transfers = std::max<size_t>(c.digests.size(), 1);
        for (size_t i = 0; i < transfers; ++i) {
            server.expectPassive(skifftest::extendedPassive());
            server.expect("STOR up.txt", "150 go\r\n").receiveData().then("226 done\r\n");
            if (i < c.digests.size()) {
                server.expect("HASH up.txt", "213 SHA-256 0-3 " + c.digests[i] + " up.txt\r\n");
            }
        }
        server.expect("QUIT", "221 bye\r\n");
        server.start();
        auto run =
            clitest::runSkiff({"-q", "--verify", urlOf(server), "put", "up.txt"}, isolated(folder));
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_EQ(run.exitCode, c.exitCode) << describe(run);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
}

// get --verify: a download that still differs after its second transfer fails, named.
TEST(ProtocolCommands, VerifyOnGetFetchesADifferingFileOnceMore) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    for (bool agrees : {true, false}) {
        SCOPED_TRACE(agrees ? "agrees at last" : "never agrees");
        clitest::TempFolder folder;
        ScriptedServer server;
        login(server, " HASH SHA-256*\r\n");
        for (int i = 0; i < 2; ++i) {
            server.expect("TYPE I", "200 binary\r\n");
            server.expect("SIZE f.txt", "213 3\r\n");
            server.expectPassive(skifftest::extendedPassive());
            server.expect("RETR f.txt", "150 here\r\n").sendData("abc").then("226 done\r\n");
            server.expect("HASH f.txt", "213 SHA-256 0-3 " +
                                            (agrees && i == 1 ? abc : std::string(64, 'f')) +
                                            " f.txt\r\n");
        }
        server.expect("QUIT", "221 bye\r\n");
        server.start();
        auto run =
            clitest::runSkiff({"-q", "--verify", urlOf(server), "get", "f.txt"}, isolated(folder));
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_EQ(run.exitCode, agrees ? 0 : 5) << describe(run);
        if (!agrees) {
            EXPECT_NE(run.err.find("get f.txt: the server's digest still differs"),
                      std::string::npos)
                << run.err;
        }
    }
}

TEST(ProtocolCommands, HostCommandGoesBeforeTheLoginAndItsRefusalIsARefusedLogin) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        clitest::TempFolder folder;
        ScriptedServer server;
        server.greet("220 scripted\r\n");
        if (refused) {
            server.expect("HOST 127.0.0.1", "504 No such virtual host\r\n");
        } else {
            server.expect("HOST 127.0.0.1", "220 virtual host chosen\r\n");
            server.expect("USER anonymous", "331 password\r\n");
            server.expect("PASS anonymous@", "230 in\r\n");
            server.expect("FEAT", "211 none\r\n");
            server.expect("STAT", "211 fine\r\n");
        }
        server.expect("QUIT", "221 bye\r\n");
        server.start();
        auto run = clitest::runSkiff({"--host-command=always", urlOf(server), "quote", "STAT"},
                                     isolated(folder));
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_EQ(run.exitCode, refused ? 4 : 0) << describe(run);
        if (refused) {
            EXPECT_NE(run.err.find("504 No such virtual host"), std::string::npos) << run.err;
        }
    }
}

} // namespace

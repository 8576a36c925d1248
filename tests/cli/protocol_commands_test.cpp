// The client's hash, chmod and quote commands and its --host-command against the scripted
// server: the exact commands they send and what they print.
#include <string>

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

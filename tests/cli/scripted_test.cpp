// The skiff program against the scripted server: a server that stalls never holds the tool
// beyond --timeout, and a transfer cut short is a failure even with a 226 after it.
#include <chrono>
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
    return run;
}

void anonymousLogin(ScriptedServer &server) {
    server.greet("220 scripted\r\n");
    server.expect("USER anonymous", "331 password\r\n");
    server.expect("PASS anonymous@", "230 in\r\n");
}

TEST(CliTimeout, StallsEndWithinTheBound) {
    struct Case {
        const char *what;
        void (*script)(ScriptedServer &);
        int exitCode;
    };
    const Case cases[] = {
        {"no greeting", [](ScriptedServer &s) { s.stall(30000); }, 3},
        {"no reply to a command",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             s.expect("PWD", "");
             s.stall(30000);
         },
         5},
        {"a data connection that goes quiet",
         [](ScriptedServer &s) {
             anonymousLogin(s);
             s.expect("TYPE I", "200 binary\r\n");
             s.expect("SIZE f.bin", "213 1000000\r\n");
             s.expect("TYPE I", "200 binary\r\n");
             s.expectPassive();
             s.expect("RETR f.bin", "150 here it comes\r\n")
                 .sendData(std::string(1000, 'x'))
                 .stallData(30000)
                 .then("");
             s.stall(30000);
         },
         5},
    };
    for (const Case &c : cases) {
        clitest::TempFolder folder;
        ScriptedServer server;
        server.setTimeout(35000);
        c.script(server);
        server.start();
        std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/";
        std::vector<std::string> arguments = {"--timeout", "2"};
        if (c.exitCode == 3) {
            arguments.insert(arguments.end(), {url, "ls"});
        } else if (std::string(c.what).find("data") != std::string::npos) {
            arguments.insert(arguments.end(), {url + "f.bin"});
        } else {
            arguments.insert(arguments.end(), {url, "pwd"});
        }
        auto began = std::chrono::steady_clock::now();
        auto run = clitest::runSkiff(arguments, isolated(folder));
        EXPECT_FALSE(run.killed) << c.what;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << describe(run);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << c.what;
    }
}

TEST(CliTransfer, ShortDataWithACompletionReplyIsAFailure) {
    clitest::TempFolder folder;
    ScriptedServer server;
    anonymousLogin(server);
    server.expect("TYPE I", "200 binary\r\n");
    server.expect("SIZE f.bin", "213 5000\r\n");
    server.expect("TYPE I", "200 binary\r\n");
    server.expectPassive();
    server.expect("RETR f.bin", "150 here it comes\r\n")
        .sendData(std::string(3000, 'y'))
        .then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    auto run = clitest::runSkiff({"ftp://127.0.0.1:" + std::to_string(server.port()) + "/f.bin"},
                                 isolated(folder));
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    EXPECT_NE(run.err.find("got 3000 of 5000 bytes (226 done)"), std::string::npos) << run.err;
    EXPECT_TRUE(server.wait()) << server.failure();
}

} // namespace

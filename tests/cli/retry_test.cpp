// --retry against the scripted server: a refusal that cannot pass is never tried again, judged
// by the connections the client makes and its exit status, whatever commands it sends on the
// way. (What may pass is tried again: tests/cli/scripted_test.cpp, CliRetry.)
#include <string>

#include <gtest/gtest.h>

#include "tests/cli/run_skiff.h"
#include "tests/cli/scripted_skiff.h"
#include "tests/support/scripted_server.h"

namespace {

using clitest::describe;
using skifftest::Reply;
using skifftest::ScriptedServer;
using skifftest::Session;

// A logged-in session that refuses everything else with `refusal`.
void refusingEverything(Session &session, const std::string &refusal) {
    session.greet("220 scripted\r\n");
    session.answerEvery([refusal](const std::string &line) -> Reply {
        if (line.starts_with("USER ")) {
            return "331 password\r\n";
        }
        if (line.starts_with("PASS ")) {
            return "230 in\r\n";
        }
        if (line == "QUIT") {
            return "221 bye\r\n";
        }
        return refusal + "\r\n";
    });
}

std::string urlOf(const ScriptedServer &server) {
    return "ftp://bob:secret@127.0.0.1:" + std::to_string(server.port()) + "/";
}

// A 5xx reply is final: the client never connects again for it. The server takes one
// session, so a retry finds its connect refused and ends as a failed connection instead.
TEST(CliRetry, NeverRepeatsAStepTheServerRefusedWith5xx) {
    for (const char *refusal : {"550 no such file", "500 not understood", "553 not allowed"}) {
        SCOPED_TRACE(refusal);
        clitest::TempFolder folder;
        ScriptedServer server;
        refusingEverything(server, refusal);
        auto run = clitest::runScripted(server, {"--retry=2", urlOf(server), "get", "f.bin"},
                                        clitest::isolated(folder));
        EXPECT_EQ(run.exitCode, 5) << describe(run);
        EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
    }
}

} // namespace

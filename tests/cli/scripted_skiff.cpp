#include "tests/cli/scripted_skiff.h"

#include <gtest/gtest.h>

namespace clitest {

RunOptions isolated(const TempFolder &folder) {
    RunOptions run;
    run.environment = {{"HOME", folder.path()}, {"NETRC", ""}};
    run.workingFolder = folder.path();
    run.leadingArguments = {"--no-ssl"};
    return run;
}

std::string urlOf(const skifftest::ScriptedServer &server, const std::string &path) {
    return "ftp://127.0.0.1:" + std::to_string(server.port()) + "/" + path;
}

void anonymousLogin(skifftest::Session &session) {
    session.greet("220 scripted\r\n");
    session.expect("USER anonymous", "331 password\r\n");
    session.expect("PASS anonymous@", "230 in\r\n");
    session.expect("FEAT", "211 no features\r\n");
}

RunResult runScripted(skifftest::ScriptedServer &server, const std::vector<std::string> &arguments,
                      const RunOptions &options) {
    server.start();
    RunResult run = runSkiff(arguments, options);
    EXPECT_TRUE(server.wait()) << "the scripted server: " << server.failure() << "\n"
                               << describe(run);
    return run;
}

} // namespace clitest

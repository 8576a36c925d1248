#include "tests/cli/on_real_server.h"

#include <algorithm>
#include <filesystem>
#include <regex>

namespace clitest {

void CliOnRealServer::SetUp() {
    RealServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    folder = std::string("cli-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    folder = std::regex_replace(folder, std::regex("[^A-Za-z0-9-]"), "-");
    ASSERT_TRUE(server.freshFolder(folder)) << folder;
    ASSERT_FALSE(local.path().empty());
    ASSERT_FALSE(home.path().empty());
}

RunResult CliOnRealServer::run(const std::vector<std::string> &arguments,
                               const RunOptions &options) {
    RunResult result;
    if (serverStalled) {
        result.err = "not run: the server stalled in an earlier run of this test";
        return result;
    }
    result = runSkiff(arguments, options);
    // The exit status of a time-out, which --max-time shares.
    const bool maxTime =
        std::find(arguments.begin(), arguments.end(), "--max-time") != arguments.end();
    if (result.exitCode == 6 && !maxTime) {
        serverStalled = true;
        ADD_FAILURE() << "a run timed out\n" << describe(result);
    }
    return result;
}

std::map<std::string, std::string> filesBelow(const std::string &root) {
    std::map<std::string, std::string> files;
    for (const auto &item : std::filesystem::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) {
            files[std::filesystem::relative(item.path(), root).string()] =
                readLocalFile(item.path().string());
        }
    }
    return files;
}

} // namespace clitest

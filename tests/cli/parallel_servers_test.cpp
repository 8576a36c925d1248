// The client's -P 8 and --segments 8 against each real server, byte for byte: eight
// connections in all for the files of mget, eight ranges of one file. Also run under
// ThreadSanitizer (label concurrency).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/run_skiff.h"
#include "tests/support/real_server.h"

namespace {

class CliParallelOnRealServer : public skifftest::RealServerTest {
  protected:
    void SetUp() override {
        RealServerTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        ASSERT_TRUE(server.freshFolder("cli-parallel"));
    }
    clitest::RunResult skiff(std::vector<std::string> arguments) {
        std::string host =
            server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
        arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(arguments.size() - 2),
                         "ftp://" + server.user + ":" + server.password + "@" + host + ":" +
                             std::to_string(server.port) + "/cli-parallel/");
        clitest::RunOptions options;
        options.environment = {{"HOME", home.path()}, {"NETRC", ""}};
        options.workingFolder = local.path();
        options.timeoutSeconds = 30;
        options.limitSeconds = 120;
        return clitest::runSkiff(arguments, options);
    }
    clitest::TempFolder local, home;
};

TEST_F(CliParallelOnRealServer, MgetOnEightConnections) {
    std::vector<std::string> files;
    for (int k = 0; k < 24; k++) {
        files.push_back(clitest::sampleBytes(static_cast<size_t>(k) * 70001 + 3, 40 + k));
        ASSERT_TRUE(server.writeFile("cli-parallel/p" + std::to_string(k) + ".bin", files.back()));
    }
    auto run = skiff({"-q", "-P", "8", "mget", "*.bin"});
    ASSERT_EQ(run.exitCode, 0) << clitest::describe(run);
    for (int k = 0; k < 24; k++) {
        EXPECT_TRUE(clitest::readLocalFile(local / ("p" + std::to_string(k) + ".bin")) ==
                    files[static_cast<size_t>(k)])
            << k;
    }
}

TEST_F(CliParallelOnRealServer, GetInEightSegments) {
    const std::string bytes = clitest::sampleBytes((16 << 20) + 77, 5);
    ASSERT_TRUE(server.writeFile("cli-parallel/seg.bin", bytes));
    auto run = skiff({"-q", "--segments", "8", "get", "seg.bin"});
    ASSERT_EQ(run.exitCode, 0) << clitest::describe(run);
    EXPECT_TRUE(clitest::readLocalFile(local / "seg.bin") == bytes);
}

} // namespace

// The client's -P 8 and --segments 8 against each real server, byte for byte: eight
// connections in all for the files of mget and of a mirror both ways, eight ranges of one
// file. Also run under ThreadSanitizer (label concurrency).
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/on_real_server.h"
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
    // skiff OPTIONS URL COMMAND, the URL that of the test's folder.
    clitest::RunResult skiff(std::vector<std::string> arguments,
                             const std::vector<std::string> &command) {
        std::string host =
            server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
        arguments.push_back("ftp://" + server.user + ":" + server.password + "@" + host + ":" +
                            std::to_string(server.port) + "/cli-parallel/");
        arguments.insert(arguments.end(), command.begin(), command.end());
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
    auto run = skiff({"-q", "-P", "8"}, {"mget", "*.bin"});
    ASSERT_EQ(run.exitCode, 0) << clitest::describe(run);
    for (int k = 0; k < 24; k++) {
        EXPECT_TRUE(clitest::readLocalFile(local / ("p" + std::to_string(k) + ".bin")) ==
                    files[static_cast<size_t>(k)])
            << k;
    }
}

// A tree both ways: its files move on the other connections while the walk goes on.
TEST_F(CliParallelOnRealServer, MirrorOnEightConnectionsBothWays) {
    std::map<std::string, std::string> files;
    ASSERT_TRUE(server.makeFolder("cli-parallel/tree"));
    for (int d = 0; d < 4; d++) {
        const std::string folder = "d" + std::to_string(d);
        ASSERT_TRUE(server.makeFolder("cli-parallel/tree/" + folder));
        for (int k = 0; k < 6; k++) {
            const std::string path = folder + "/f" + std::to_string(k) + ".bin";
            files[path] = clitest::sampleBytes(static_cast<size_t>(k) * 30011 + 7, 60 + d * 6 + k);
            ASSERT_TRUE(server.writeFile("cli-parallel/tree/" + path, files[path]));
        }
    }
    auto down = skiff({"-q", "-P", "8"}, {"mirror", "tree", "copy"});
    ASSERT_EQ(down.exitCode, 0) << clitest::describe(down);
    EXPECT_TRUE(clitest::filesBelow(local / "copy") == files);

    auto up = skiff({"-q", "-P", "8"}, {"mirror", "-R", "copy", "back"});
    ASSERT_EQ(up.exitCode, 0) << clitest::describe(up);
    EXPECT_TRUE(clitest::filesBelow(server.onDisk("cli-parallel/back")) == files);
}

TEST_F(CliParallelOnRealServer, GetInEightSegments) {
    const std::string bytes = clitest::sampleBytes((16 << 20) + 77, 5);
    ASSERT_TRUE(server.writeFile("cli-parallel/seg.bin", bytes));
    auto run = skiff({"-q", "--segments", "8"}, {"get", "seg.bin"});
    ASSERT_EQ(run.exitCode, 0) << clitest::describe(run);
    EXPECT_TRUE(clitest::readLocalFile(local / "seg.bin") == bytes);
}

} // namespace

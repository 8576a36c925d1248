// The client's tree commands on each real server with links the server follows: two links
// back up in one folder end a --follow-links mirror at once, and a followed link to a folder
// elsewhere leaves mget in its own folder.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/cli/run_skiff.h"
#include "tests/support/real_server.h"

namespace {

namespace fs = std::filesystem;
using clitest::describe;

class CliTreeOnRealServer : public skifftest::RealServerTest {
  protected:
    void SetUp() override {
        RealServerTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        folder =
            std::string("tree-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(server.freshFolder(folder)) << folder;
    }
    std::string url(const std::string &path = "") const {
        return "ftp://" + server.user + ":" + server.password + "@" + server.host + ":" +
               std::to_string(server.port) + "/" + folder + "/" + path;
    }
    clitest::RunResult skiff(const std::vector<std::string> &arguments,
                             const std::string &workingFolder = "") {
        clitest::RunOptions run;
        run.environment = {{"HOME", home.path()}, {"NETRC", ""}};
        run.workingFolder = workingFolder.empty() ? local.path() : workingFolder;
        return clitest::runSkiff(arguments, run);
    }
    std::string remote(const std::string &name) const { return folder + "/" + name; }
    void link(const std::string &target, const std::string &name) {
        fs::create_symlink(target, server.onDisk(remote(name)));
    }

    std::string folder;
    clitest::TempFolder local;
    clitest::TempFolder home;
};

TEST_F(CliTreeOnRealServer, TwoLinksBackUpEndAFollowedMirror) {
    ASSERT_TRUE(server.makeFolder(remote("a")));
    ASSERT_TRUE(server.writeFile(remote("a/f.txt"), "f"));
    link("..", "a/up1");
    link("..", "a/up2");
    link(".", "a/here");
    link(".", "a/" + std::string(255, 'n')); // would pass PATH_MAX within 64 levels
    auto run = skiff({"--follow-links", url(), "mirror", "a", "copy"});
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(clitest::readLocalFile(local / "copy/f.txt"), "f");
    size_t folders = 0;
    for (const auto &item : fs::recursive_directory_iterator(local / "copy")) {
        folders += item.is_directory() ? 1 : 0;
    }
    EXPECT_LE(folders, 2u) << "up1 holds the parent once; a, up2 and here are not walked again";
}

// `lnk -> ../far/deep` beside z.txt: following the link must not leave mget in far/.
TEST_F(CliTreeOnRealServer, FollowingALinkComesBackByPath) {
    ASSERT_TRUE(server.makeFolder(remote("m")));
    ASSERT_TRUE(server.makeFolder(remote("far")));
    ASSERT_TRUE(server.makeFolder(remote("far/deep")));
    ASSERT_TRUE(server.writeFile(remote("m/z.txt"), "z of m"));
    ASSERT_TRUE(server.writeFile(remote("far/z.txt"), "z of far"));
    link("../far/deep", "m/lnk");
    auto run = skiff({"--follow-links", url("m/"), "mget", "*"});
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(clitest::readLocalFile(local / "z.txt"), "z of m");
}

// A mirror's downloads in ranges go through the part file as well: whole under the name, and
// neither part nor status file left behind.
TEST_F(CliTreeOnRealServer, SegmentedDownloadsOfAMirrorEndUnderTheirNames) {
    ASSERT_TRUE(server.makeFolder(remote("s")));
    // Two ranges of at least 1 MiB each: a smaller file would go as one stream.
    const std::string bytes = clitest::sampleBytes((2 << 20) + 1, 9);
    ASSERT_TRUE(server.writeFile(remote("s/big.bin"), bytes));
    auto run = skiff({"-q", "--segments", "2", url(), "mirror", "s", "copy"});
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(clitest::readLocalFile(local / "copy/big.bin") == bytes);
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(local / "copy")) {
        names.push_back(item.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"big.bin"});
}

// mirror --verify both ways: every file arrives whole; a server without digests (all but
// proftpd with its digest module) is told of once for the whole tree, not once a file.
TEST_F(CliTreeOnRealServer, VerifiedMirrorsBothWays) {
    ASSERT_TRUE(server.makeFolder(remote("v")));
    ASSERT_TRUE(server.writeFile(remote("v/one.txt"), "one\n"));
    ASSERT_TRUE(server.writeFile(remote("v/two.bin"), clitest::sampleBytes(70000, 3)));
    auto down = skiff({"-q", "--verify", url(), "mirror", "v", "copy"});
    EXPECT_EQ(down.exitCode, 0) << describe(down);
    EXPECT_EQ(clitest::readLocalFile(local / "copy/one.txt"), "one\n");
    auto up = skiff({"-q", "--verify", url(), "mirror", "-R", "copy", "back"});
    EXPECT_EQ(up.exitCode, 0) << describe(up);
    EXPECT_TRUE(clitest::readLocalFile(server.onDisk(remote("back/two.bin"))) ==
                clitest::sampleBytes(70000, 3));
    const std::string word = "the server offers no digest";
    for (const clitest::RunResult *run : {&down, &up}) {
        size_t first = run->err.find(word);
        if (server.name.starts_with("proftpd")) {
            EXPECT_EQ(first, std::string::npos) << run->err;
        } else {
            ASSERT_NE(first, std::string::npos) << run->err;
            EXPECT_EQ(run->err.find(word, first + 1), std::string::npos) << run->err;
        }
    }
}

// Content that differs while size and time agree: `path` is given other bytes of its size,
// its time kept.
void alterKeepingTime(const fs::path &path, const std::string &bytes) {
    const auto when = fs::last_write_time(path);
    ASSERT_EQ(fs::file_size(path), bytes.size());
    clitest::writeLocalFile(path, bytes);
    fs::last_write_time(path, when);
}

// mirror --checksum both ways, on -P 2 connections: a file whose content alone differs is
// moved where the server gives digests (proftpd with its digest module), and left, with one
// notice for the run, where it gives none; without --checksum it is left everywhere.
TEST_F(CliTreeOnRealServer, ChecksumMirrorsMoveWhatOnlyTheDigestTellsApart) {
    ASSERT_TRUE(server.makeFolder(remote("c")));
    ASSERT_TRUE(server.writeFile(remote("c/a.txt"), "server's"));
    ASSERT_TRUE(server.writeFile(remote("c/b.bin"), clitest::sampleBytes(70000, 4)));
    auto first = skiff({"-q", url(), "mirror", "c", "copy"});
    ASSERT_EQ(first.exitCode, 0) << describe(first);
    const bool digests = server.name.starts_with("proftpd");
    const std::string word = "the server offers no digest";
    auto toldOnce = [&](const clitest::RunResult &run) {
        size_t at = run.err.find(word);
        return at != std::string::npos && run.err.find(word, at + 1) == std::string::npos;
    };

    alterKeepingTime(local / "copy/a.txt", "locals!!");
    auto plain = skiff({"-q", url(), "mirror", "c", "copy"});
    EXPECT_EQ(plain.exitCode, 0) << describe(plain);
    EXPECT_EQ(clitest::readLocalFile(local / "copy/a.txt"), "locals!!");
    auto down = skiff({"-q", "-P", "2", "--checksum", url(), "mirror", "c", "copy"});
    EXPECT_EQ(down.exitCode, 0) << describe(down);
    EXPECT_EQ(clitest::readLocalFile(local / "copy/a.txt"), digests ? "server's" : "locals!!");
    EXPECT_EQ(toldOnce(down), !digests) << down.err;
    EXPECT_TRUE(clitest::readLocalFile(local / "copy/b.bin") == clitest::sampleBytes(70000, 4));

    auto sent = skiff({"-q", url(), "mirror", "-R", "copy", "back"});
    ASSERT_EQ(sent.exitCode, 0) << describe(sent);
    const std::string mine = clitest::readLocalFile(local / "copy/a.txt");
    alterKeepingTime(server.onDisk(remote("back/a.txt")), "altered!");
    auto up = skiff({"-q", "-P", "2", "--checksum", url(), "mirror", "-R", "copy", "back"});
    EXPECT_EQ(up.exitCode, 0) << describe(up);
    EXPECT_EQ(clitest::readLocalFile(server.onDisk(remote("back/a.txt"))),
              digests ? mine : "altered!");
    EXPECT_EQ(toldOnce(up), !digests) << up.err;
}

} // namespace

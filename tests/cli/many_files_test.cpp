// The skiff program's many-file paths against each real server, judged only by what ends up on
// either side and by the exit status: mirror keeps what only its target has unless told to
// delete, a remote link counts as present, a resumed segmented get keeps the local part, and a
// parallel run says when some of its files failed.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/cli/on_real_server.h"
#include "tests/cli/run_skiff.h"

namespace {

using clitest::describe;
using clitest::filesBelow;

class CliManyFiles : public clitest::CliOnRealServer {
  protected:
    // Writes `files` (path -> bytes) below the remote folder `under`, folders included.
    void remoteTree(const std::string &under, const std::map<std::string, std::string> &files) {
        ASSERT_TRUE(server.makeFolder(remote(under)));
        for (const auto &[path, bytes] : files) {
            for (size_t slash = path.find('/'); slash != std::string::npos;
                 slash = path.find('/', slash + 1)) {
                server.makeFolder(remote(under + "/" + path.substr(0, slash)));
            }
            ASSERT_TRUE(server.writeFile(remote(under + "/" + path), bytes)) << path;
        }
    }
    // The same below the local folder `under`.
    void localTree(const std::string &under, const std::map<std::string, std::string> &files) {
        for (const auto &[path, bytes] : files) {
            std::filesystem::create_directories(
                std::filesystem::path(local / (under + "/" + path)).parent_path());
            clitest::writeLocalFile(local / (under + "/" + path), bytes);
        }
    }
    // The entry type the server lists for `name` in the remote folder `under`, 0 when it lists
    // none; asked through the library, so that the client's own reading is not what decides.
    uint32_t listedType(const std::string &under, const std::string &name) {
        FTPHandle *handle = LIB_FTPConnect(nullptr, server.host.c_str(), server.port, 30, nullptr);
        if (handle == nullptr) {
            return 0;
        }
        uint32_t type = 0;
        if (LIB_FTPLogin(nullptr, handle, server.user.c_str(), server.password.c_str()) == 1 &&
            LIB_FTPChdir(nullptr, handle, ("/" + remote(under)).c_str()) == 1) {
            FTPFileEntry *head = LIB_FTPDir(nullptr, handle, 0, nullptr);
            for (FTPFileEntry *entry = head; entry != nullptr; entry = entry->next) {
                // A link's name keeps the blank before its arrow.
                std::string listed = entry->name;
                if (listed == name || listed == name + " ") {
                    type = entry->type;
                }
            }
            LIB_FTPDeleteFileList(nullptr, &head);
        }
        LIB_FTPQuit(nullptr, handle);
        return type;
    }
};

const std::map<std::string, std::string> kSource = {
    {"a.txt", "alpha\n"},
    {"sub/b.bin", clitest::sampleBytes(70001, 41)},
};

// Down: what only the local target holds (files and a folder) stays; --delete removes it.
TEST_F(CliManyFiles, MirrorDownWithoutDeleteKeepsWhatOnlyTheLocalTargetHas) {
    remoteTree("src", kSource);
    const std::map<std::string, std::string> onlyLocal = {
        {"extra.txt", "mine\n"},
        {"sub/extra.bin", "also mine"},
        {"gone/kept.txt", "a folder of mine"},
    };
    localTree("copy", onlyLocal);

    auto kept = skiff({"-q", url(), "mirror", "src", "copy"});
    ASSERT_EQ(kept.exitCode, 0) << describe(kept);
    std::map<std::string, std::string> both = kSource;
    both.insert(onlyLocal.begin(), onlyLocal.end());
    EXPECT_EQ(filesBelow(local / "copy"), both);

    auto deleting = skiff({"-q", "--delete", url(), "mirror", "src", "copy"});
    ASSERT_EQ(deleting.exitCode, 0) << describe(deleting);
    EXPECT_EQ(filesBelow(local / "copy"), kSource);
    EXPECT_FALSE(std::filesystem::exists(local / "copy/gone"));
}

// Up (-R): what only the remote target holds stays; --delete removes it.
TEST_F(CliManyFiles, MirrorUpWithoutDeleteKeepsWhatOnlyTheRemoteTargetHas) {
    localTree("src", kSource);
    const std::map<std::string, std::string> onlyRemote = {
        {"stale.txt", "theirs\n"},
        {"sub/stale.bin", "also theirs"},
        {"old/kept.txt", "a folder of theirs"},
    };
    remoteTree("dest", onlyRemote);

    auto kept = skiff({"-q", url(), "mirror", "-R", "src", "dest"});
    ASSERT_EQ(kept.exitCode, 0) << describe(kept);
    std::map<std::string, std::string> both = kSource;
    both.insert(onlyRemote.begin(), onlyRemote.end());
    EXPECT_EQ(filesBelow(server.onDisk(remote("dest"))), both);

    auto deleting = skiff({"-q", "--delete", url(), "mirror", "-R", "src", "dest"});
    ASSERT_EQ(deleting.exitCode, 0) << describe(deleting);
    EXPECT_EQ(filesBelow(server.onDisk(remote("dest"))), kSource);
    EXPECT_FALSE(std::filesystem::exists(server.onDisk(remote("dest/old"))));
}

// A remote link that the mirror does not follow is still there: --delete keeps the local file of
// that name (an earlier --follow-links run made it), and removes only what the server lacks.
TEST_F(CliManyFiles, MirrorDeleteKeepsTheLocalCopyOfARemoteLink) {
    remoteTree("src", {{"target.txt", "the target\n"}});
    std::filesystem::create_symlink("target.txt", server.onDisk(remote("src/link.txt")));
    if (listedType("src", "link.txt") != FTPENTRY_LINK) {
        GTEST_SKIP() << server.name << " does not list link.txt as a link";
    }
    localTree("copy", {{"target.txt", "the target\n"},
                       {"link.txt", "the target\n"},
                       {"extra.txt", "not on the server\n"}});

    // The link may be reported; what counts is what is left.
    auto run = skiff({"-q", "--delete", url(), "mirror", "src", "copy"});
    EXPECT_EQ(filesBelow(local / "copy"), (std::map<std::string, std::string>{
                                              {"target.txt", "the target\n"},
                                              {"link.txt", "the target\n"},
                                          }))
        << describe(run);
}

// -C --segments resumes after the local part: its bytes stay as they are (here they differ from
// the server's, so a download from the start shows) and only the rest is fetched, in ranges.
TEST_F(CliManyFiles, ContinueInSegmentsKeepsTheLocalPartAndFetchesTheRest) {
    const std::string bytes = clitest::sampleBytes((3 << 20) + 12345, 43);
    const size_t have = 1 << 20;
    ASSERT_TRUE(server.writeFile(remote("big.bin"), bytes));
    const std::string part(have, 'L');
    clitest::writeLocalFile(local / "big.bin", part);

    auto run = skiff({"-q", "-C", "--segments", "2", url(), "get", "big.bin"});
    ASSERT_EQ(run.exitCode, 0) << describe(run);
    const std::string got = clitest::readLocalFile(local / "big.bin");
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == part + bytes.substr(have)) << "the local part was not kept as it was";
}

// -P: one file that cannot be written (a local folder holds its name) fails; the others arrive
// whole, and the exit status says that not all did.
TEST_F(CliManyFiles, ParallelRunSaysWhenSomeFilesFailed) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 6; ++i) {
        files["f" + std::to_string(i) + ".bin"] = clitest::sampleBytes(50000 + i, 50 + i);
    }
    remoteTree("many", files);
    localTree("got", {{"f3.bin/in-the-way.txt", "a folder where a file must go"}});

    auto run = skiff({"-q", "-P", "3", url(), "mirror", "many", "got"});
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    std::map<std::string, std::string> arrived = files;
    arrived.erase("f3.bin");
    arrived["f3.bin/in-the-way.txt"] = "a folder where a file must go";
    EXPECT_EQ(filesBelow(local / "got"), arrived);
}

} // namespace

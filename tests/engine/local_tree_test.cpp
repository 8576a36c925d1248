#include "skiff/engine/local_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/engine/tree_fixture.h"

namespace {

using namespace skiff::engine;
namespace fs = std::filesystem;
using enginetest::readFile;
using enginetest::writeFile;

class LocalTree : public ::testing::Test, public enginetest::TargetAndOutside {
  protected:
    local_tree open() {
        auto tree = local_tree::open(target().string(), false);
        EXPECT_TRUE(tree) << tree.error().text;
        return std::move(*tree);
    }
    std::map<std::string, std::string> outsideBefore = snapshot(outside());
    void TearDown() override { EXPECT_EQ(snapshot(outside()), outsideBefore); }
};

// A link in the way of a folder is replaced by a real one; what it led to is untouched.
TEST_F(LocalTree, ALinkWhereAFolderMustGoIsReplacedNotFollowed) {
    fs::create_directory_symlink(outside(), target() / "sub");
    local_tree tree = open();
    EXPECT_FALSE(tree.open_folder("sub", false)) << "opening never goes through a link";
    auto made = tree.open_folder("sub/deeper", true);
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(target() / "sub")));
    EXPECT_TRUE(fs::is_directory(target() / "sub/deeper"));
}

TEST_F(LocalTree, AFileWhereAFolderMustGoIsRefusedAndKept) {
    writeFile(target() / "docs", "mine");
    local_tree tree = open();
    auto made = tree.open_folder("docs/inner", true);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, skiff::errc::local);
    EXPECT_EQ(made.error().detail, ENOTDIR);
    EXPECT_NE(made.error().text.find("docs"), std::string::npos) << made.error().text;
    EXPECT_EQ(readFile(target() / "docs"), "mine");
}

// Removal takes a link itself, never what it leads to, also deep inside a folder.
TEST_F(LocalTree, RemovalNeverFollowsALink) {
    fs::create_directory(target() / "gone");
    fs::create_directory_symlink(outside(), target() / "gone/into-outside");
    fs::create_symlink(outside() / "precious.txt", target() / "gone/to-file");
    fs::create_directory_symlink(outside(), target() / "top-link");
    local_tree tree = open();
    EXPECT_TRUE(remove_entry(tree.root(), "gone"));
    EXPECT_TRUE(remove_entry(tree.root(), "top-link"));
    EXPECT_TRUE(remove_entry(tree.root(), "never-there"));
    EXPECT_TRUE(fs::is_empty(target()));
}

// A download writes its part file; the name appears only when it is renamed, whole, over
// what was there (a link is replaced, a folder refused).
TEST_F(LocalTree, PartFilesCarryTheFinalNameOnlyWhenFinished) {
    fs::create_symlink(outside() / "precious.txt", target() / "f.txt");
    fs::create_symlink(outside() / "precious.txt", target() / "f.txt.skiff-part");
    fs::create_directory(target() / "folder");
    local_tree tree = open();
    auto begun = begin_part(tree.root(), "f.txt", false);
    ASSERT_TRUE(begun) << begun.error().text;
    EXPECT_FALSE(fs::is_symlink(target() / "f.txt.skiff-part"));
    writeFile(path_beneath(tree.root(), "f.txt.skiff-part"), "new bytes");
    EXPECT_EQ(fs::read_symlink(target() / "f.txt"), outside() / "precious.txt");
    ASSERT_TRUE(finish_part(tree.root(), "f.txt"));
    EXPECT_FALSE(fs::is_symlink(target() / "f.txt"));
    EXPECT_EQ(readFile(target() / "f.txt"), "new bytes");
    EXPECT_FALSE(fs::exists(target() / "f.txt.skiff-part"));

    ASSERT_TRUE(begin_part(tree.root(), "folder", false));
    auto refused = finish_part(tree.root(), "folder");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, EISDIR);
    EXPECT_TRUE(fs::is_directory(target() / "folder"));

    // A resume keeps a part file's bytes; a fresh start empties it.
    writeFile(target() / "r.skiff-part", "12345");
    auto resumed = begin_part(tree.root(), "r", true);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(*resumed, 5);
    auto fresh = begin_part(tree.root(), "r", false);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, 0);
    EXPECT_EQ(readFile(target() / "r.skiff-part"), "");
}

// A name too long for the file system is a result for that entry; a name that only its
// part file would make too long still gets a part file, the same on every run.
TEST_F(LocalTree, LongNames) {
    std::string tooLong;
    for (int i = 0; i < 100; i++) {
        tooLong += "\xc3\xa9"; // 200 bytes of é
    }
    tooLong += std::string(100, 'x');
    local_tree tree = open();
    auto refused = begin_part(tree.root(), tooLong, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, ENAMETOOLONG);
    EXPECT_FALSE(make_folder(tree.root(), tooLong));

    const std::string nearLimit(250, 'n');
    EXPECT_EQ(part_name_of(nearLimit), part_name_of(nearLimit));
    EXPECT_LE(part_name_of(nearLimit).size(), 255u);
    // The status name is shortened alike: kept apart from the part's and from another long
    // name's of the same start, and known as ours.
    const std::string status = status_name_of(nearLimit);
    EXPECT_EQ(status, status_name_of(nearLimit));
    EXPECT_LE(status.size(), 255u);
    EXPECT_TRUE(status.ends_with(".skiff-segments"));
    EXPECT_TRUE(is_part_or_status_name(status));
    EXPECT_NE(status, status_name_of(std::string(249, 'n') + "m"));
    EXPECT_EQ(status_name_of("f.bin"), "f.bin.skiff-segments");
    ASSERT_TRUE(begin_part(tree.root(), nearLimit, false));
    writeFile(path_beneath(tree.root(), part_name_of(nearLimit)), "n");
    ASSERT_TRUE(finish_part(tree.root(), nearLimit));
    EXPECT_EQ(readFile(target() / nearLimit), "n");
}

TEST_F(LocalTree, NamesALocalFolderCannotHold) {
    for (const char *bad : {"", ".", "..", "a/b", "esc\x1b[31m", "tab\there", "del\x7f"}) {
        EXPECT_TRUE(local_name_problem(bad)) << bad;
    }
    for (const char *good : {"archive.", "...", ".hidden", "sp ace", "\xc3\xa9t\xc3\xa9"}) {
        EXPECT_FALSE(local_name_problem(good)) << good;
    }
    EXPECT_FALSE(local_name_problem("esc\x1b", true));
    EXPECT_TRUE(local_name_problem("a/b", true));
}

TEST_F(LocalTree, ListsWithoutFollowingLinks) {
    writeFile(target() / "f", "12");
    fs::create_directory(target() / "d");
    fs::create_directory_symlink(outside(), target() / "l");
    local_tree tree = open();
    auto entries = list_folder(tree.root());
    ASSERT_TRUE(entries);
    std::map<std::string, local_kind> kinds;
    for (const local_entry &entry : *entries) {
        kinds[entry.name] = entry.kind;
    }
    EXPECT_EQ(kinds,
              (std::map<std::string, local_kind>{
                  {"d", local_kind::folder}, {"f", local_kind::file}, {"l", local_kind::link}}));
}

} // namespace

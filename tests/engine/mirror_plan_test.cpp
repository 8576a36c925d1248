/*
 * Gives the planner small hand-made listings of one folder and compares the steps it returns,
 * order included, with phrases such as "keep same". Most cases are rows of a table, each with a
 * source, a target, a policy and the expected phrases, and one test plays every row in both
 * directions. Rules that depend on the direction, the comparison of two times, and the conversion
 * of a library listing into planner entries have tests of their own. All input is built in memory,
 * so no disk or server takes part.
 */
#include "skiff/engine/mirror_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace skiff::engine;

// Without a time, a row is decided by its size and policy alone. The exact flag tells a precise
// time from one merely read in a listing, which only-newer does not settle on the spot: it plans
// "if-newer" for it.
tree_entry file(std::string name, int64_t size, std::optional<int64_t> mtime = std::nullopt,
                bool exact = false) {
    return {std::move(name), entry_kind::file, size, mtime, exact, {}};
}
tree_entry folder(std::string name) {
    // Size -1 stands for "none known", the same value that remote_entries gives a folder.
    return {std::move(name), entry_kind::folder, -1, std::nullopt, false, {}};
}
// The target is kept as plain text; nothing here resolves it.
tree_entry link(std::string name, std::string target) {
    return {std::move(name), entry_kind::link, -1, std::nullopt, false, std::move(target)};
}

// A plan as "action name" words, in order, for comparison at a glance.
std::vector<std::string> words(const std::vector<plan_step> &steps) {
    std::vector<std::string> out;
    for (const plan_step &step : steps) {
        // Indexed by the numeric value of the action, so these words must stay in the order of the
        // enumerators. One inserted in the middle would shift each later word and make correct
        // plans look wrong.
        static const char *const names[] = {"transfer", "if-newer", "keep",      "compare", "mkdir",
                                            "enter",    "remove",   "skip-link", "refuse"};
        out.push_back(std::string(names[static_cast<int>(step.action)]) + " " + step.name);
    }
    return out;
}

// One row of the table. The expected phrases follow the source's order, with removals of names
// found only in the target after them; the behaviour text is printed when a row fails.
struct PlanCase {
    const char *behaviour;
    std::vector<tree_entry> source;
    std::vector<tree_entry> target;
    mirror_policy policy;
    std::vector<std::string> expected;
};

// With this policy a target name the source lacks gives a "remove" step; with the default one it
// gives no step at all.
mirror_policy deleting() {
    mirror_policy policy;
    policy.delete_extra = true;
    return policy;
}
// In the table's row all sizes are 3, so time alone decides: exact 200 against 100 gives
// "transfer", exact 100 against 200 gives "keep", and a source time of 200 that is only listed
// gives "if-newer".
mirror_policy onlyNewer() {
    mirror_policy policy;
    policy.only_newer = true;
    return policy;
}
// Turns what would be a "keep" into a "compare". Size 3 against 3 is compared, but 7 against 6 is
// transferred without a digest, since the sizes already differ. With newer set, equal exact times
// of 100 are compared too.
mirror_policy comparing(bool newer = false) {
    mirror_policy policy;
    policy.compare_digests = true;
    policy.only_newer = newer;
    return policy;
}
// Deletion is on so that the row also shows what filtering leaves alone. With "*.txt" included and
// "skip" excluded, b.bin and skip get no step, yet their copies in the target are not removed; sub
// is still made, because include patterns hold back files, not folders.
mirror_policy filtered(std::vector<std::string> include, std::vector<std::string> exclude) {
    mirror_policy policy;
    policy.delete_extra = true;
    policy.filter = {std::move(include), std::move(exclude)};
    return policy;
}

// Each row holds in both directions: the planner's rules do not depend on which side is local,
// but for the names a side can take.
const std::vector<PlanCase> kBothWays = {
    {"missing and other-sized files move, equal ones stay",
     {file("new", 5), file("changed", 7), file("same", 3)},
     {file("changed", 6), file("same", 3)},
     {},
     {"transfer new", "transfer changed", "keep same"}},
    {"an unknown source size is moved, never taken as equal",
     {file("unknown", -1)},
     {file("unknown", 0)},
     {},
     {"transfer unknown"}},
    {"nothing is removed without delete",
     {file("kept", 1)},
     {file("kept", 1), file("extra", 2), folder("gone")},
     {},
     {"keep kept"}},
    {"with delete, only what the source lacks is removed",
     {file("kept", 1)},
     {file("kept", 1), file("extra", 2), folder("gone")},
     deleting(),
     {"keep kept", "remove extra", "remove gone"}},
    {"a source link is present: delete never removes its copy",
     {link("latest", "release-2"), file("f", 1)},
     {file("latest", 9), file("f", 1)},
     deleting(),
     {"skip-link latest", "keep f"}},
    {"names ending in a dot are real; only . and .. are not entries",
     {file("archive.", 4), file(".", 0), file("..", 0), folder("notes.")},
     {file("archive.", 4)},
     deleting(),
     {"keep archive.", "mkdir notes."}},
    {"a name listed twice is a clash: the first counts, the second is refused",
     {file("docs", 4), folder("docs")},
     {},
     {},
     {"transfer docs", "refuse docs"}},
    {"a folder where a file must go is refused, and so is the reverse",
     {file("a", 1), folder("b")},
     {folder("a"), file("b", 1)},
     deleting(),
     {"refuse a", "refuse b"}},
    {"part and status files are no entries of either side",
     {file("big.iso.skiff-segments", 10), file("big.iso.skiff-part", 10), file("big.iso", 5)},
     {file("big.iso.skiff-segments", 3), file("old.skiff-part", 1), file("big.iso", 5)},
     deleting(),
     {"refuse big.iso.skiff-segments", "refuse big.iso.skiff-part", "keep big.iso"}},
    {"a target name that is no entry of the folder is never removed",
     {},
     {file("", 1), file("../../etc/passwd", 1), file("a/b", 1), file("..", 1), file("ok", 1)},
     deleting(),
     {"remove ok"}},
    {"include admits files only by pattern; excluded and filtered names are still present",
     {file("a.txt", 1), file("b.bin", 1), folder("sub"), folder("skip")},
     {file("b.bin", 9), folder("skip")},
     filtered({"*.txt"}, {"skip"}),
     {"transfer a.txt", "mkdir sub"}},
    {"only-newer with listed times asks; exact times decide at once",
     {file("listed", 3, 200), file("newer", 3, 200, true), file("older", 3, 100, true)},
     {file("listed", 3, 100, true), file("newer", 3, 100, true), file("older", 3, 200, true)},
     onlyNewer(),
     {"if-newer listed", "transfer newer", "keep older"}},
    {"digests are compared only where size (and time) would keep the file",
     {file("same", 3), file("changed", 7), file("new", 1), file("unknown", -1), link("l", "x")},
     {file("same", 3), file("changed", 6), folder("unknown")},
     comparing(),
     {"compare same", "transfer changed", "transfer new", "refuse unknown", "skip-link l"}},
    {"only-newer with digests: an older or equal exact time is compared, a newer one moves",
     {file("listed", 3, 200), file("newer", 3, 200, true), file("older", 3, 100, true),
      file("equal", 3, 100, true)},
     {file("listed", 3, 100, true), file("newer", 3, 100, true), file("older", 3, 200, true),
      file("equal", 3, 100, true)},
     comparing(true),
     {"if-newer listed", "transfer newer", "compare older", "compare equal"}},
};

// The table holds only rules that give the same plan whichever side is local. A rule that differs
// by direction would fail here in one of the two runs, so it needs a test of its own.
TEST(MirrorPlan, DecidesEachEntryOfAFolder) {
    for (const PlanCase &row : kBothWays) {
        for (mirror_direction direction : {mirror_direction::down, mirror_direction::up}) {
            EXPECT_EQ(words(plan_folder(row.source, row.target, row.policy, direction)),
                      row.expected)
                << row.behaviour << (direction == mirror_direction::down ? " (down)" : " (up)");
        }
    }
}

// A local link never stands for a folder: it is replaced by a real one. A remote link is the
// server's to resolve.
TEST(MirrorPlan, AFolderIsEnteredAndALinkInItsPlaceDependsOnTheSide) {
    // Both names exist on both sides; only the kind of the second differs in the target.
    const std::vector<tree_entry> source = {folder("both"), folder("linked")};
    const std::vector<tree_entry> target = {folder("both"), link("linked", "/elsewhere")};
    // Going down, the target is the local side, so the link has to give way to a new folder:
    // "mkdir".
    EXPECT_EQ(words(plan_folder(source, target, deleting(), mirror_direction::down)),
              (std::vector<std::string>{"enter both", "mkdir linked"}));
    // Going up, the link lies on the server and is entered like a folder. In neither direction
    // does delete add a "remove" for it, because the source has the name.
    EXPECT_EQ(words(plan_folder(source, target, deleting(), mirror_direction::up)),
              (std::vector<std::string>{"enter both", "enter linked"}));
}

TEST(MirrorPlan, NamesTheTargetCannotTakeAreRefusedAndStayPresent) {
    // The first two names are also in the target, with another size. If a refused name counted as
    // missing from the source, the delete policy would add "remove" steps for them.
    const std::vector<tree_entry> source = {file("esc\x1b[2Jname", 1), file("line\r\nDELE x", 1),
                                            file("a/b", 1)};
    const std::vector<tree_entry> target = {file("esc\x1b[2Jname", 9), file("line\r\nDELE x", 9)};
    for (mirror_direction direction : {mirror_direction::down, mirror_direction::up}) {
        EXPECT_EQ(words(plan_folder(source, target, deleting(), direction)),
                  (std::vector<std::string>{"refuse esc\x1b[2Jname", "refuse line\r\nDELE x",
                                            "refuse a/b"}));
    }
    // Allowed control characters still never reach a command line as a line end.
    mirror_policy allowing = deleting();
    // Lifts the ban on control characters only; the slash in "a/b" is still refused in both
    // directions below.
    allowing.allow_control_characters = true;
    EXPECT_EQ(words(plan_folder(source, target, allowing, mirror_direction::down)),
              (std::vector<std::string>{"transfer esc\x1b[2Jname", "transfer line\r\nDELE x",
                                        "refuse a/b"}));
    // Up, the name becomes part of a command, where its line end would cut the command short and
    // leave "DELE x" as one of its own. The escape character ends no line, so that name may go.
    EXPECT_EQ(words(plan_folder(source, target, allowing, mirror_direction::up)),
              (std::vector<std::string>{"transfer esc\x1b[2Jname", "refuse line\r\nDELE x",
                                        "refuse a/b"}));
}

TEST(MirrorPlan, SourceIsNewerOnlyWithBothTimesAndALaterOne) {
    // The comparison is strict: 200 against 100 is newer, 100 against 100 is not. A time missing
    // on either side gives false, so an unknown time never passes for a later one.
    EXPECT_TRUE(source_is_newer(200, 100));
    EXPECT_FALSE(source_is_newer(100, 100));
    EXPECT_FALSE(source_is_newer(std::nullopt, 100));
    EXPECT_FALSE(source_is_newer(200, std::nullopt));
}

// The listing's records as the planner sees them: a link's name as listed, a negative size
// unknown, a folder's size none.
TEST(MirrorPlan, RemoteEntriesFromAListing) {
    char linkName[] = "latest", linkTarget[] = "release", fileName[] = "neg", dirName[] = "d",
         dot[] = ".";
    // The records are chained from the last to the first, since each one needs the address of its
    // successor. Read from linked, the order is latest, neg, d and then ".".
    FTPFileEntry dotEntry{dot, {}, {}, 0, 0, FTPENTRY_DIR, nullptr, nullptr, 0, nullptr, 0};
    FTPFileEntry dir{dirName, {}, {}, 0, 4096, FTPENTRY_DIR, nullptr, &dotEntry, 0, nullptr, 0};
    FTPFileEntry negative{fileName, {},   {},         0,       -5, FTPENTRY_FILE,
                          nullptr,  &dir, 1700000000, nullptr, 0};
    FTPFileEntry linked{linkName,   {},        {}, 0,       7, FTPENTRY_LINK,
                        linkTarget, &negative, 0,  nullptr, 0};
    std::vector<tree_entry> entries = remote_entries(&linked);
    // Four records go in and three come out, as "." is dropped. This is an ASSERT because the
    // lines below index the entries and must not run past the end.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "latest");
    EXPECT_EQ(entries[0].kind, entry_kind::link);
    EXPECT_EQ(entries[0].link_target, "release");
    // The listed size was -5; it becomes the one value for unknown, which the planner never takes
    // as equal.
    EXPECT_EQ(entries[1].size, -1);
    EXPECT_EQ(entries[1].mtime, 1700000000);
    // A time from a listing is kept but marked as not exact, so that only-newer asks before it
    // relies on it.
    EXPECT_FALSE(entries[1].exact_time);
    EXPECT_EQ(entries[2].kind, entry_kind::folder);
    // The 4096 listed for the folder is discarded.
    EXPECT_EQ(entries[2].size, -1);
}

} // namespace

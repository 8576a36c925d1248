// The machine listing parser, from a table of fact lines: RFC 3659's own examples, the three
// real servers' forms, and odd facts.
#include "listing/mlsd.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "listing/entries.h"
#include "skiff/host/exec.h"
#include "skiff/host/testing.h"
#include "tests/listing/utc.h"

namespace {

// What one line should give; name == nullptr: no entry.
struct Expected {
    const char *line;
    const char *name;
    // The defaults serve the rows that give just a line and nullptr. For those the test checks
    // that no entry came back and reads no further field.
    uint32_t type = 0;
    int64_t size = 0;
    int64_t mtime64 = 0;
    // A row that expects an entry must set this. Where the line has no permission facts the parser
    // gives an empty string, and EXPECT_STREQ tells an empty string from a null pointer.
    const char *perms = nullptr;
    const char *uniqueId = nullptr; // null: none
    const char *linkTarget = nullptr;
};

// What an entry carries when its line has no modify fact or one that is refused, as with 30
// February. A row with it also checks that no half-read date gets through.
constexpr int64_t kNoTime = 0;
// The call gives 12:30, so the 45 seconds of 20240615123045 are added by hand. Keep this above
// kLines, whose rows copy the value when they are initialised, and that runs in order of
// definition.
const int64_t kJune15 = utc(2024, 6, 15, 12, 30) + 45;

// Some rows pin rules that are easy to break. Mode 6644 sets both set-id bits without execute
// bits, so capital S appears twice, while 1777 has execute for others and ends in a small t. A
// usable mode wins over the perm fact, but 0689 is not octal, so perm=rw stands. The ten letters
// acdeflmprw are cut to nine. A link target of one character, slink:x, is dropped while the entry
// stays.
const Expected kLines[] = {
    // RFC 3659 7.7.4 and the servers' own forms
    {"Type=file;Size=1830;Modify=20240615123045;Perm=r; hatch.c\r\n", "hatch.c", FTPENTRY_FILE,
     1830, kJune15, "r", nullptr, nullptr},
    {"type=dir;modify=20240615123045;perm=flcdmpe;unique=803U1A6; sub\n", "sub", FTPENTRY_DIR, 0,
     kJune15, "flcdmpe", "803U1A6", nullptr},
    {"modify=20240615123045;perm=adfrw;size=5;type=file;unique=FD00U1E5;UNIX.group=1000;"
     "UNIX.mode=0644;UNIX.owner=1000; a.txt\r\n",
     "a.txt", FTPENTRY_FILE, 5, kJune15, "rw-r--r--", "FD00U1E5", nullptr},
    {"type=OS.unix=slink:/srv/target;size=11;modify=20240615123045;UNIX.mode=0777; latest\r\n",
     "latest", FTPENTRY_LINK, 11, kJune15, "rwxrwxrwx", nullptr, "/srv/target"},
    {"type=OS.unix=symlink;size=3; ln\r\n", "ln", FTPENTRY_LINK, 3, kNoTime, "", nullptr, nullptr},
    {"type=cdir;modify=20240615123045; /home/anna\r\n", nullptr},
    {"type=pdir;modify=20240615123045; ..\r\n", nullptr},
    // names keep blanks, semicolons and a leading blank; the first blank ends the facts
    {"type=file;size=2; two words; and=more\r\n", "two words; and=more", FTPENTRY_FILE, 2, kNoTime,
     "", nullptr, nullptr},
    {"type=file;size=2;  leading blank\r\n", " leading blank", FTPENTRY_FILE, 2, kNoTime, "",
     nullptr, nullptr},
    {"type=file; archive.\r\n", "archive.", FTPENTRY_FILE, 0, kNoTime, "", nullptr, nullptr},
    {" no facts at all\r\n", "no facts at all", FTPENTRY_FILE, 0, kNoTime, "", nullptr, nullptr},
    {"type=file;size=9;\r\n", nullptr},
    {"type=file;size=9; \r\n", nullptr},
    {"", nullptr},
    // facts whatever their case and order; unknown facts are passed over
    {"SIZE=7;X.odd=a=b;TYPE=FILE;MODIFY=20240615123045.123; f\r\n", "f", FTPENTRY_FILE, 7, kJune15,
     "", nullptr, nullptr},
    // a line of another form is no entry
    {"type=file;junk; f\r\n", nullptr},
    {"=file; f\r\n", nullptr},
    {"-rw-r--r-- 1 u g 5 Jan 12 2020 f\r\n", nullptr},
    {"total 48\r\n", nullptr},
    {"type=DIR;sizd=4096; d\r\n", "d", FTPENTRY_DIR, 0, kNoTime, "", nullptr, nullptr},
    // sizes: past 63 bits, signed or not decimal is no size
    {"type=file;size=9223372036854775807; big\r\n", "big", FTPENTRY_FILE, INT64_MAX, kNoTime, "",
     nullptr, nullptr},
    {"type=file;size=9223372036854775808; huge\r\n", "huge", FTPENTRY_FILE, 0, kNoTime, "", nullptr,
     nullptr},
    {"type=file;size=-1; neg\r\n", "neg", FTPENTRY_FILE, 0, kNoTime, "", nullptr, nullptr},
    // times: after 2038 exact, impossible ones none
    {"type=file;modify=20991231235959; late\r\n", "late", FTPENTRY_FILE, 0,
     utc(2099, 12, 31, 23, 59) + 59, "", nullptr, nullptr},
    {"type=file;modify=20230229120000; feb29\r\n", "feb29", FTPENTRY_FILE, 0, kNoTime, "", nullptr,
     nullptr},
    {"type=file;modify=20240230120000; feb30\r\n", "feb30", FTPENTRY_FILE, 0, kNoTime, "", nullptr,
     nullptr},
    {"type=file;modify=20241301000000; month13\r\n", "month13", FTPENTRY_FILE, 0, kNoTime, "",
     nullptr, nullptr},
    {"type=file;modify=20240615246000; hour24\r\n", "hour24", FTPENTRY_FILE, 0, kNoTime, "",
     nullptr, nullptr},
    {"type=file;modify=2024061512; short\r\n", "short", FTPENTRY_FILE, 0, kNoTime, "", nullptr,
     nullptr},
    {"type=file;modify=20240615123045Z; suffix\r\n", "suffix", FTPENTRY_FILE, 0, kNoTime, "",
     nullptr, nullptr},
    // UNIX.mode: type bits without a type fact, set-id and sticky letters; bad modes ignored
    {"UNIX.mode=0120777; l2\r\n", "l2", FTPENTRY_LINK, 0, kNoTime, "rwxrwxrwx", nullptr, nullptr},
    {"unix.mode=040755; d2\r\n", "d2", FTPENTRY_DIR, 0, kNoTime, "rwxr-xr-x", nullptr, nullptr},
    {"type=dir;unix.mode=1777; tmp\r\n", "tmp", FTPENTRY_DIR, 0, kNoTime, "rwxrwxrwt", nullptr,
     nullptr},
    {"type=file;unix.mode=6644;perm=r; setid\r\n", "setid", FTPENTRY_FILE, 0, kNoTime, "rwSr-Sr--",
     nullptr, nullptr},
    {"type=file;unix.mode=0689;perm=rw; badmode\r\n", "badmode", FTPENTRY_FILE, 0, kNoTime, "rw",
     nullptr, nullptr},
    {"type=file;perm=acdeflmprw; allperms\r\n", "allperms", FTPENTRY_FILE, 0, kNoTime, "acdeflmpr",
     nullptr, nullptr},
    // other kinds of the server's own are files; a one-character target is not kept
    {"type=OS.unix=blkdev;size=0; sda\r\n", "sda", FTPENTRY_FILE, 0, kNoTime, "", nullptr, nullptr},
    {"type=OS.unix=slink:x; short-target\r\n", "short-target", FTPENTRY_LINK, 0, kNoTime, "",
     nullptr, nullptr},
    {"type=file;unique=; empty-unique\r\n", "empty-unique", FTPENTRY_FILE, 0, kNoTime, "", "",
     nullptr},
};

class MachineParser : public ::testing::Test {
  protected:
    // Taken before the test body runs, so that TearDown compares against this test's own starting
    // point and not against zero.
    void SetUp() override { liveBefore = HostLiveAllocations(); }
    void TearDown() override {
        // Disarms a failure the test may have left set, which would otherwise hit an allocation of
        // a later test. The count after it catches an entry, or a part of one, that was not
        // released.
        HostFailAllocation(0);
        EXPECT_EQ(HostLiveAllocations(), liveBefore);
    }
    size_t liveBefore = 0;
};

// Hands over pointer and length, so a NUL inside the line reaches the parser. The string is often
// a temporary that dies when the call's statement ends, so tests that read the entry afterwards
// also show that it keeps its own copies.
FTPFileEntry *parse(const std::string &line, FolderMarks marks = FolderMarks::Skipped) {
    return FTPAddMachineEntry(line.data(), line.size(), marks);
}

TEST_F(MachineParser, EachLineGivesItsEntry) {
    for (const Expected &want : kLines) {
        SCOPED_TRACE(::testing::Message() << "line '" << want.line << "'");
        FTPFileEntry *entry = parse(want.line);
        if (want.name == nullptr) {
            EXPECT_EQ(entry, nullptr);
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name, want.name);
        EXPECT_EQ(entry->type, want.type);
        EXPECT_EQ(entry->size, want.size);
        EXPECT_EQ(entry->mtime64, want.mtime64);
        // The 32-bit field stops at its largest value. The row of 2099 has 4102444799 seconds in
        // mtime64 but must show 2147483647 here, and the other rows have the same number in both.
        EXPECT_EQ(entry->mtime, (int32_t)std::min<int64_t>(want.mtime64, INT32_MAX));
        EXPECT_STREQ(entry->perms, want.perms);
        // Null and empty are different answers: without a unique fact the pointer is null, while
        // "unique=;" gives an empty string.
        if (want.uniqueId == nullptr) {
            EXPECT_EQ(entry->uniqueId, nullptr);
        } else {
            EXPECT_STREQ(entry->uniqueId, want.uniqueId);
        }
        if (want.linkTarget == nullptr) {
            EXPECT_EQ(entry->linkTarget, nullptr);
        } else {
            EXPECT_STREQ(entry->linkTarget, want.linkTarget);
        }
        // The parser returns a single entry that is not linked to another, so freeing it alone is
        // enough.
        EXPECT_EQ(entry->next, nullptr);
        freeFileEntry(entry);
    }
}

// The fact has fourteen digits and the text keeps the first twelve: 20240615123045 becomes
// 202406151230, without the seconds.
TEST_F(MachineParser, DateTextIsTheModifyTimeToTheMinute) {
    FTPFileEntry *entry = parse("type=file;modify=20240615123045; f\r\n");
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->dateText, "202406151230");
    freeFileEntry(entry);
}

// The same kind of line gives no entry in the table above, where the folder marks are skipped.
// With FolderMarks::Folders a cdir line becomes a directory whose name is the path as sent.
TEST_F(MachineParser, TheReplyAboutOnePathKeepsFolderMarks) {
    FTPFileEntry *entry = parse("type=cdir;unique=1; /home/anna\r\n", FolderMarks::Folders);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, "/home/anna");
    EXPECT_EQ(entry->type, (uint32_t)FTPENTRY_DIR);
    EXPECT_STREQ(entry->uniqueId, "1");
    freeFileEntry(entry);
}

TEST_F(MachineParser, ANulInTheNameIsNoEntry) {
    // The length is given because the constructor would otherwise stop at the NUL. It counts
    // eleven characters up to and including the blank, then a, NUL, b, CR and LF, which makes 16.
    std::string line("type=file; a\0b\r\n", 16);
    EXPECT_EQ(parse(line), nullptr);
}

TEST_F(MachineParser, TheLongestNameIsKept) {
    // The limit lies between 999 and 1000 characters. An overlong name gives no entry at all
    // instead of a shortened one, which would name another file. Neither line has a line end, so
    // that is not required either.
    EXPECT_EQ(parse("type=file; " + std::string(1000, 'n')), nullptr);
    FTPFileEntry *entry = parse("type=file; " + std::string(999, 'n'));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->name).size(), 999u);
    freeFileEntry(entry);
}

TEST_F(MachineParser, EveryFailedAllocationLeavesNothing) {
    const std::string line = "type=OS.unix=slink:/t;unique=u1; link\r\n";
    // Fails the first allocation, then the second, and so on. The loop needs no count of the
    // parser's allocations: it ends with the first round in which the armed failure was not
    // reached.
    for (int n = 1;; n++) {
        HostFailAllocation((uint32_t)n);
        bool noMemory = false;
        FTPFileEntry *entry =
            FTPAddMachineEntry(line.data(), line.size(), FolderMarks::Skipped, &noMemory);
        // Must be read before the next line disarms the failure. Zero left means that the nth
        // allocation was really asked for and refused.
        bool fired = HostAllocationsBeforeFailure() == 0;
        HostFailAllocation(0);
        if (entry == nullptr) {
            // This line is well formed, so a null result can only come from memory, and the caller
            // must be told so and not take it for a line without an entry.
            EXPECT_TRUE(noMemory) << "allocation " << n;
        } else {
            // Losing the unique id is not tolerated as losing the target is: an entry that comes
            // back has it, whichever allocation failed.
            EXPECT_STREQ(entry->uniqueId, "u1");
            // The target's own allocation may fail: the entry stays without it.
            if (!fired) {
                EXPECT_STREQ(entry->linkTarget, "/t");
            }
            freeFileEntry(entry);
        }
        if (!fired) {
            break;
        }
    }
}

} // namespace

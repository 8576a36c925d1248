#include "listing/parser.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "skiff/host/dos.h"
#include "skiff/host/exec.h"
#include "skiff/host/testing.h"
#include "tests/listing/utc.h"

namespace {

/* What one line should give; name == nullptr means no entry. */
struct Expected {
    const char *line;
    const char *name;
    const char *perms;
    const char *dateText;
    int64_t mtime;
    int64_t size;
    uint32_t type;
    const char *linkTarget;
};

class ListingParser : public ::testing::Test {
  protected:
    void SetUp() override {
        HostSetClock(utc(2024, 6, 15, 12));
        liveBefore = HostLiveAllocations();
    }
    void TearDown() override {
        HostFailAllocation(0);
        HostClearClock();
        EXPECT_EQ(HostLiveAllocations(), liveBefore);
    }

    FTPFileEntry *add(const std::string &line, int32_t mode, bool *outOfMemory = nullptr) {
        std::vector<char> text(line.begin(), line.end());
        text.push_back('\0');
        FTPFileEntry *entry = FTPAddFile(&base, text.data(), mode, nullptr, outOfMemory);
        EXPECT_EQ(std::string(text.data()), line) << "the line itself is left as it was";
        return entry;
    }

    void expectEntry(const Expected &want, int32_t mode) {
        SCOPED_TRACE(::testing::Message() << "line '" << want.line << "'");
        FTPFileEntry *entry = add(want.line, mode);
        if (want.name == nullptr)
            EXPECT_EQ(entry, nullptr);
        else
            expectFields(entry, want);
        LIB_FTPDeleteFileList(&base, &entry);
    }

    static void expectFields(const FTPFileEntry *entry, const Expected &want) {
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name, want.name);
        EXPECT_STREQ(entry->perms, want.perms);
        EXPECT_STREQ(entry->dateText, want.dateText);
        EXPECT_EQ(entry->mtime, want.mtime);
        // Within 32 bits both fields agree.
        EXPECT_EQ(entry->mtime64, want.mtime);
        EXPECT_EQ(entry->size, want.size);
        EXPECT_EQ(entry->type, want.type);
        if (want.linkTarget == nullptr)
            EXPECT_EQ(entry->linkTarget, nullptr);
        else
            EXPECT_STREQ(entry->linkTarget, want.linkTarget);
        EXPECT_EQ(entry->next, nullptr);
    }

    LibBase base = {};
    size_t liveBefore = 0;
};

constexpr uint32_t FILE_ = FTPENTRY_FILE;
constexpr uint32_t DIR_ = FTPENTRY_DIR;
constexpr uint32_t LINK = FTPENTRY_LINK;

TEST_F(ListingParser, LongLinesByShape) {
    const Expected cases[] = {
        /* row 4: two-digit day and time */
        {"drwxr-xr-x   2 user group      512 Jan 12 10:30 src\n", "src", "rwxr-xr-x",
         "Jan 12 10:30", utc(2024, 1, 12, 10, 30), 0, DIR_, nullptr},
        /* row 7: one-digit day, year after two spaces */
        {"-rw-r--r--   1 user group      512 Jan  5  2020 notes.txt\n", "notes.txt", "rw-r--r--",
         "Jan  5  2020", utc(2020, 1, 5), 512, FILE_, nullptr},
        /* row 3: one-digit day and time; a link keeps its size */
        {"lrwxrwxrwx   1 user group       11 Mar  3 09:15 latest -> release-2.1\n", "latest ",
         "rwxrwxrwx", "Mar  3 09:15", utc(2024, 3, 3, 9, 15), 11, LINK, "release-2.1"},
        /* row 1 and row 2: one space before the year */
        {"-rw-r--r-- 1 u g 512 Jan  5 2020 f\n", "f", "rw-r--r--", "Jan  5 2020 ", utc(2020, 1, 5),
         512, FILE_, nullptr},
        {"-rw-r--r-- 1 u g 512 Jan 15 2020 f\n", "f", "rw-r--r--", "Jan 15 2020 ", utc(2020, 1, 15),
         512, FILE_, nullptr},
        /* row 8: two-digit day, year after two spaces */
        {"-rw-r--r-- 1 u g 512 Jan 05  2020 f\n", "f", "rw-r--r--", "Jan 05  2020", utc(2020, 1, 5),
         512, FILE_, nullptr},
        /* the row order decides before the position: row 2 inside the name beats row 4 */
        {"-rw-r--r-- 1 u g 10 Jan 12 10:30 backup 1 Jan 12 2020 old\n", "old", "rw-r--r--",
         "Jan 12 2020 ", utc(2020, 1, 12), 1, FILE_, nullptr},
        /* row 9: no year or time column; the day starts the name, 'notes' is a month word */
        {"-rw-r--r-- 1 u g 512 Jan 5 notes\n", "5 notes", "rw-r--r--", "Jan 5 notes",
         utc(2024, 12, 5), 512, FILE_, nullptr},
        {"-rw-r--r-- 1 u g 512 Jan 5 10:30 file\n", "5 10:30 file", "rw-r--r--", "Jan 5 10:30 ",
         utc(2024, 1, 5, 10, 30), 512, FILE_, nullptr},
        /* row 10 */
        {"-rw-r--r-- 1 u g 512 Jan  5 notes\n", "5 notes", "rw-r--r--", "Jan  5 notes",
         utc(2024, 12, 5), 512, FILE_, nullptr},
        /* rows 11 and 12: four-character months */
        {"-rw-r--r-- 1 u g 512 June 5 10:30 f\n", "5 10:30 f", "rw-r--r--", "June 5 10:30",
         utc(2024, 12, 5, 10, 30), 512, FILE_, nullptr},
        {"-rw-r--r-- 1 u g 512 June  5 2020 f\n", " 5 2020 f", "rw-r--r--", "June  5 2020",
         utc(2020, 12, 5), 512, FILE_, nullptr},
    };
    for (const Expected &c : cases)
        expectEntry(c, FTPPARSE_LONG);
}

TEST_F(ListingParser, RowOrderHoldsWhateverPrecedesTheMatch) {
    /* every ' 1 a' is a place where a row could begin */
    for (int decoys : {0, 61, 62, 63, 200}) {
        SCOPED_TRACE(decoys);
        std::string line = "-rw-r--r-- 1 u g 10 Jan 12 10:30 backup";
        for (int n = 0; n < decoys; n++)
            line += " 1 a";
        /* of the first row that occurs, the leftmost place counts */
        line += " 1 Jan 12 2020 old 2 Jan 12 2020 new\n";
        expectEntry({line.c_str(), "old 2 Jan 12 2020 new", "rw-r--r--", "Jan 12 2020 ",
                     utc(2020, 1, 12), 1, FILE_, nullptr},
                    FTPPARSE_LONG);
    }
}

TEST_F(ListingParser, LinesWithoutAnEntry) {
    const char *lines[] = {
        "total 48\n",
        "\n",
        "",
        "drwxr-xr-x   4 user group     4096 Dec 20 22:35 .\n",
        "drwxr-xr-x   4 user group     4096 Dec 20 22:35 ..\n",
        "-rw-r--r--   1 user group        0 Dec 20 22:35 archive.\n",
        /* the dot rule sees the whole name before the link is split */
        "lrwxrwxrwx   1 user group        1 Dec 20 22:35 here -> .\n",
        "lrwxrwxrwx   1 user group        2 Dec 20 22:35 up -> ..\n",
        "12-20-24  10:35PM       <DIR>          dir\n",
        "type=file;size=5;modify=20240105000000; notes.txt\n",
        "-rw-r--r-- 1 u g 512 Jan12 10:30 f\n",
    };
    for (const char *line : lines)
        expectEntry({line, nullptr, nullptr, nullptr, 0, 0, 0, nullptr}, FTPPARSE_LONG);
}

TEST_F(ListingParser, NameEdges) {
    const Expected cases[] = {
        /* a last line without its line end keeps its last character; a CR that ended the data
         * goes like the LF */
        {"-rw-r--r--   1 user group      512 Jan  5  2020 notes.txt", "notes.txt", "rw-r--r--",
         "Jan  5  2020", utc(2020, 1, 5), 512, FILE_, nullptr},
        {"-rw-r--r--   1 user group      512 Jan  5  2020 cut.txt\r", "cut.txt", "rw-r--r--",
         "Jan  5  2020", utc(2020, 1, 5), 512, FILE_, nullptr},
        {"drwxr-xr-x 2 u g 512 Jan 12 10:30 src\r\n", "src\r", "rwxr-xr-x", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), 0, DIR_, nullptr},
        {"drwxr-xr-x 2 u g 512 Jan 12 10:30 \n", "", "rwxr-xr-x", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), 0, DIR_, nullptr},
        {"-rw-r--r-- 1 u g 5 Jan 12 10:30  two  spaces \n", " two  spaces ", "rw-r--r--",
         "Jan 12 10:30", utc(2024, 1, 12, 10, 30), 5, FILE_, nullptr},
        /* an arrow only splits links */
        {"-rw-r--r-- 1 u g 5 Jan 12 10:30 a -> bc\n", "a -> bc", "rw-r--r--", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), 5, FILE_, nullptr},
        /* the size column starts the line; perms are whatever follows */
        {"5 Jan 12 10:30 f\n", "f", " Jan 12 1", "Jan 12 10:30", utc(2024, 1, 12, 10, 30), 5, FILE_,
         nullptr},
        /* a date at the line's end: the shorter date text is cut at the LF */
        {"-rw 1 Jan 5\n", "5", "rw 1 Jan ", "Jan 5", utc(2024, 1, 5), 1, FILE_, nullptr},
    };
    for (const Expected &c : cases)
        expectEntry(c, FTPPARSE_LONG);
}

TEST_F(ListingParser, SizeIsReadLikeALongLong) {
    const Expected cases[] = {
        {"-rw-r--r-- 1 u g 5368709120 Jan 12 10:30 big\n", "big", "rw-r--r--", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), 5368709120LL, FILE_, nullptr},
        {"-rw-r--r-- 1 u g 99999999999999999999 Jan 12 10:30 huge\n", "huge", "rw-r--r--",
         "Jan 12 10:30", utc(2024, 1, 12, 10, 30), INT64_MAX, FILE_, nullptr},
        {"-rw-r--r-- 1 u g -99999999999999999999 Jan 12 10:30 low\n", "low", "rw-r--r--",
         "Jan 12 10:30", utc(2024, 1, 12, 10, 30), INT64_MIN, FILE_, nullptr},
        {"-rw-r--r-- 1 u g -7 Jan 12 10:30 neg\n", "neg", "rw-r--r--", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), -7, FILE_, nullptr},
        {"-rw-r--r-- 1 u g +7 Jan 12 10:30 pos\n", "pos", "rw-r--r--", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), 7, FILE_, nullptr},
        {"-rw-r--r-- 1 u g \t7 Jan 12 10:30 tab\n", "tab", "rw-r--r--", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), 7, FILE_, nullptr},
        {"-rw-r--r-- 1 u g x7 Jan 12 10:30 nonum\n", "nonum", "rw-r--r--", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), 0, FILE_, nullptr},
        {"-rw-r--r-- 1 u g 1,7 Jan 12 10:30 comma\n", "comma", "rw-r--r--", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), 1, FILE_, nullptr},
    };
    for (const Expected &c : cases)
        expectEntry(c, FTPPARSE_LONG);
}

TEST_F(ListingParser, LinkSplit) {
    struct LinkCase {
        const char *listedName;
        const char *name;
        const char *target;
    };
    const LinkCase cases[] = {
        {"a -> b", "a ", nullptr}, /* a one-character target is not kept */
        {"a -> bc", "a ", "bc"},
        {"latest -> release-2.1", "latest ", "release-2.1"},
        {"a -> b -> cd", "a ", "cd"}, /* the target follows the last arrow */
        {"a->xyz", "a", "yz"},        /* one character after the arrow is skipped */
        {"a->b", "a", nullptr},
        {"a ->", "a ", nullptr},
        {"x->->yz", "x", ">yz"}, /* the restart character is taken unexamined */
        {"tricky-name -> t", "tricky-name ", nullptr},
        {"-> target", "", "target"},
        {"plain", "plain", nullptr},
    };
    for (const LinkCase &c : cases) {
        std::string line = std::string("lrwxrwxrwx 1 u g 3 Jan 12 10:30 ") + c.listedName + "\n";
        expectEntry({line.c_str(), c.name, "rwxrwxrwx", "Jan 12 10:30", utc(2024, 1, 12, 10, 30), 3,
                     LINK, c.target},
                    FTPPARSE_LONG);
    }
}

/* Past the places kept for a quick search the whole line is searched row by row, with the
 * same result: here the row order still decides over the position. */
TEST_F(ListingParser, LineWithMorePossibleRowPlacesThanAreKept) {
    std::string manyPlaces;
    for (int n = 0; n < 70; n++)
        manyPlaces += "1 x ";
    const std::string line =
        "-rw-r--r-- 1 u g 10 Jan 12 10:30 " + manyPlaces + "backup 1 Jan 12 2020 old\n";
    expectEntry(
        {line.c_str(), "old", "rw-r--r--", "Jan 12 2020 ", utc(2020, 1, 12), 1, FILE_, nullptr},
        FTPPARSE_LONG);
}

TEST_F(ListingParser, NamesMode) {
    const Expected cases[] = {
        {"readme.txt\n", "readme.txt", "", "", 0, 0, DIR_, nullptr},
        {"..\n", "..", "", "", 0, 0, DIR_, nullptr},
        {"archive.\n", "archive.", "", "", 0, 0, DIR_, nullptr},
        {"\n", "", "", "", 0, 0, DIR_, nullptr},
        {"", "", "", "", 0, 0, DIR_, nullptr},
        {"sub dir\r\n", "sub dir", "", "", 0, 0, DIR_, nullptr},
        {"a\rb\nc\n", "abc", "", "", 0, 0, DIR_, nullptr},
        /* a long line is a name like any other */
        {"drwxr-xr-x 2 u g 512 Jan 12 10:30 src\n", "drwxr-xr-x 2 u g 512 Jan 12 10:30 src", "", "",
         0, 0, DIR_, nullptr},
    };
    for (int32_t mode : {FTPPARSE_NAMES, 0, 3, -1})
        for (const Expected &c : cases)
            expectEntry(c, mode);
}

/* Lines as the servers print them for one directory (captured from each). */
struct ServerListing {
    const char *server;
    const char *lines[9];
    bool zeroPaddedDays;
};

const ServerListing serverListings[] = {
    {"vsftpd",
     {"drwxr-xr-x    4 0        0            4096 Dec 20 22:35 .\n",
      "drwxr-xr-x    4 0        0            4096 Dec 20 22:35 ..\n",
      "-rw-r--r--    1 0        0               0 Dec 20 22:35 archive.\n",
      "-rw-r--r--    1 0        0          123456 Nov 30  2019 big file.bin\n",
      "drwxr-xr-x    2 0        0            4096 Dec 01  2024 dir\n",
      "lrwxrwxrwx    1 0        0               9 Dec 20 22:35 latest -> notes.txt\n",
      "lrwxrwxrwx    1 0        0              11 Dec 20 22:35 link2 -> release-2.1\n",
      "-rw-r--r--    1 0        0               5 Jan 05  2020 notes.txt\n",
      "drwxr-xr-x    2 0        0            4096 Dec 20 22:35 sub dir\n"},
     true},
    {"proftpd",
     {"drwxr-xr-x   4 root     root         4096 Dec 20 22:35 .\n",
      "drwxr-xr-x   4 root     root         4096 Dec 20 22:35 ..\n",
      "-rw-r--r--   1 root     root            0 Dec 20 22:35 archive.\n",
      "-rw-r--r--   1 root     root       123456 Nov 30  2019 big file.bin\n",
      "drwxr-xr-x   2 root     root         4096 Dec  1  2024 dir\n",
      "lrwxrwxrwx   1 root     root            9 Dec 20 22:35 latest -> notes.txt\n",
      "lrwxrwxrwx   1 root     root           11 Dec 20 22:35 link2 -> release-2.1\n",
      "-rw-r--r--   1 root     root            5 Jan  5  2020 notes.txt\n",
      "drwxr-xr-x   2 root     root         4096 Dec 20 22:35 sub dir\n"},
     false},
    {"pure-ftpd",
     {"drwxr-xr-x    4 0          0                4096 Dec 20 22:35 .\n",
      "drwxr-xr-x    4 0          0                4096 Dec 20 22:35 ..\n",
      "-rw-r--r--    1 0          0                   0 Dec 20 22:35 archive.\n",
      "-rw-r--r--    1 0          0              123456 Nov 30  2019 big file.bin\n",
      "drwxr-xr-x    2 0          0                4096 Dec  1  2024 dir\n",
      "lrwxrwxrwx    1 0          0                   9 Dec 20 22:35 latest -> notes.txt\n",
      "lrwxrwxrwx    1 0          0                  11 Dec 20 22:35 link2 -> release-2.1\n",
      "-rw-r--r--    1 0          0                   5 Jan  5  2020 notes.txt\n",
      "drwxr-xr-x    2 0          0                4096 Dec 20 22:35 sub dir\n"},
     false},
    {"pyftpdlib",
     {"-rw-r--r--   1 root     root            0 Dec 20 22:35 archive.\n",
      "-rw-r--r--   1 root     root       123456 Nov 30  2019 big file.bin\n",
      "drwxr-xr-x   2 root     root         4096 Dec 01  2024 dir\n",
      "lrwxrwxrwx   1 root     root            9 Dec 20 22:35 latest -> notes.txt\n",
      "lrwxrwxrwx   1 root     root           11 Dec 20 22:35 link2 -> release-2.1\n",
      "-rw-r--r--   1 root     root            5 Jan 05  2020 notes.txt\n",
      "drwxr-xr-x   2 root     root         4096 Dec 20 22:35 sub dir\n", nullptr, nullptr},
     true},
};

TEST_F(ListingParser, ServerListings) {
    for (const ServerListing &listing : serverListings) {
        SCOPED_TRACE(listing.server);
        const bool zero = listing.zeroPaddedDays;
        const Expected want[] = {
            {nullptr, "big file.bin", "rw-r--r--", "Nov 30  2019", utc(2019, 11, 30), 123456, FILE_,
             nullptr},
            {nullptr, "dir", "rwxr-xr-x", zero ? "Dec 01  2024" : "Dec  1  2024", utc(2024, 12, 1),
             0, DIR_, nullptr},
            {nullptr, "latest ", "rwxrwxrwx", "Dec 20 22:35", utc(2024, 12, 20, 22, 35), 9, LINK,
             "notes.txt"},
            {nullptr, "link2 ", "rwxrwxrwx", "Dec 20 22:35", utc(2024, 12, 20, 22, 35), 11, LINK,
             "release-2.1"},
            {nullptr, "notes.txt", "rw-r--r--", zero ? "Jan 05  2020" : "Jan  5  2020",
             utc(2020, 1, 5), 5, FILE_, nullptr},
            {nullptr, "sub dir", "rwxr-xr-x", "Dec 20 22:35", utc(2024, 12, 20, 22, 35), 0, DIR_,
             nullptr},
        };
        size_t next = 0;
        for (const char *line : listing.lines) {
            if (line == nullptr)
                break;
            FTPFileEntry *entry = add(line, FTPPARSE_LONG);
            if (entry != nullptr) {
                SCOPED_TRACE(line);
                if (next < std::size(want))
                    expectFields(entry, want[next]);
                next++;
            }
            LIB_FTPDeleteFileList(&base, &entry);
        }
        EXPECT_EQ(next, std::size(want));
    }
}

TEST_F(ListingParser, NamesUpTo999CharactersAreKeptLongerLinesSkipped) {
    const std::string prefix = "-rw-r--r-- 1 u g 5 Jan 12 10:30 ";
    for (size_t length : {998, 999, 1000, 5000}) {
        SCOPED_TRACE(length);
        std::string name(length, 'n');
        const bool kept = length <= FTP_MAX_NAME_LENGTH;

        FTPFileEntry *entry = add(prefix + name + "\n", FTPPARSE_LONG);
        EXPECT_EQ(entry != nullptr, kept);
        if (entry != nullptr) {
            EXPECT_EQ(entry->name, name);
        }
        LIB_FTPDeleteFileList(&base, &entry);

        entry = add(name + "\r\n", FTPPARSE_NAMES);
        EXPECT_EQ(entry != nullptr, kept);
        if (entry != nullptr) {
            EXPECT_EQ(entry->name, name);
        }
        LIB_FTPDeleteFileList(&base, &entry);
    }
}

TEST_F(ListingParser, ShapeOnTheStackOrAllocatedGivesTheSameEntry) {
    const std::string prefix = "lrwxrwxrwx 1 u g 5 Jan 12 10:30 n -> ";
    for (size_t lineLength : {1023, 1024, 1025, 1032}) {
        SCOPED_TRACE(lineLength);
        std::string target(lineLength - prefix.size() - 1, 't');
        std::string line = prefix + target + "\n";
        ASSERT_EQ(line.size(), lineLength);
        expectEntry({line.c_str(), "n ", "rwxrwxrwx", "Jan 12 10:30", utc(2024, 1, 12, 10, 30), 5,
                     LINK, target.c_str()},
                    FTPPARSE_LONG);
    }
}

TEST_F(ListingParser, EachFailedAllocationReleasesEverything) {
    const std::string longPrefix = "lrwxrwxrwx 1 u g 5 Jan 12 10:30 n -> ";
    struct FailureCase {
        std::string line;
        int32_t mode;
        uint32_t allocations;    /* made by a successful call, in order */
        uint32_t kept;           /* of those, still live with the entry */
        uint32_t optionalTarget; /* the allocation whose failure still gives an entry, or 0 */
    };
    const FailureCase cases[] = {
        {"-rw-r--r-- 1 u g 5 Jan 12 10:30 file\n", FTPPARSE_LONG, 1, 1, 0},
        {"lrwxrwxrwx 1 u g 5 Jan 12 10:30 a -> bc\n", FTPPARSE_LONG, 2, 2, 2},
        {"lrwxrwxrwx 1 u g 5 Jan 12 10:30 a -> b\n", FTPPARSE_LONG, 1, 1, 0},
        /* exactly at the stack shape's capacity, and one past it (the shape is allocated) */
        {longPrefix + std::string(1024 - longPrefix.size() - 1, 't') + "\n", FTPPARSE_LONG, 2, 2,
         2},
        {longPrefix + std::string(1025 - longPrefix.size() - 1, 't') + "\n", FTPPARSE_LONG, 3, 2,
         3},
        {"readme.txt\n", FTPPARSE_NAMES, 1, 1, 0},
    };
    for (const FailureCase &c : cases) {
        for (uint32_t nth = 1; nth <= c.allocations + 1; nth++) {
            SCOPED_TRACE(::testing::Message() << "allocation " << nth << " of the line of "
                                              << c.line.size() << " '" << c.line.substr(0, 40));
            const size_t live = HostLiveAllocations();
            HostFailAllocation(nth);
            bool outOfMemory = false;
            FTPFileEntry *entry = add(c.line, c.mode, &outOfMemory);
            HostFailAllocation(0);
            if (nth > c.allocations) {
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(HostLiveAllocations(), live + c.kept);
                EXPECT_FALSE(outOfMemory);
            } else if (nth == c.optionalTarget) {
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(entry->type, (uint32_t)FTPENTRY_LINK);
                EXPECT_EQ(entry->linkTarget, nullptr);
            } else {
                EXPECT_EQ(entry, nullptr);
                // The caller must learn that a line that gave no entry did for want of memory.
                EXPECT_TRUE(outOfMemory);
            }
            LIB_FTPDeleteFileList(&base, &entry);
            EXPECT_EQ(HostLiveAllocations(), live);
        }
    }
}

TEST_F(ListingParser, DeleteFileList) {
    FTPFileEntry *head = nullptr;
    LIB_FTPDeleteFileList(&base, &head);
    EXPECT_EQ(head, nullptr);
    // A null address is no list either.
    LIB_FTPDeleteFileList(&base, nullptr);
    EXPECT_EQ(HostLiveAllocations(), liveBefore);

    const char *lines[] = {
        "lrwxrwxrwx 1 u g 5 Jan 12 10:30 latest -> release-2.1\n",
        "drwxr-xr-x 2 u g 512 Jan 12 10:30 src\n",
        "-rw-r--r-- 1 u g 5 Jan 12 10:30 file\n",
    };
    FTPFileEntry **tail = &head;
    for (const char *line : lines) {
        *tail = add(line, FTPPARSE_LONG);
        ASSERT_NE(*tail, nullptr);
        tail = &(*tail)->next;
    }
    // Each entry is one block with its name; the link target is a block of its own.
    EXPECT_EQ(HostLiveAllocations(), liveBefore + 4);
    // A name the caller put in place of the parsed one is released with the entry too.
    char *ownName = static_cast<char *>(AllocVec(8, MEMF_CLEAR));
    ASSERT_NE(ownName, nullptr);
    head->next->name = ownName;
    LIB_FTPDeleteFileList(&base, &head);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(HostLiveAllocations(), liveBefore);
}

TEST_F(ListingParser, ADatePast2038KeepsItsFullTimeBesideTheClampedOne) {
    FTPFileEntry *entry =
        add("-rw-r--r--   1 ftp      ftp          42 Mar  1  2040 future.txt", FTPPARSE_LONG);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->mtime, INT32_MAX);
    EXPECT_EQ(entry->mtime64, utc(2040, 3, 1));
    LIB_FTPDeleteFileList(&base, &entry);
}

} // namespace

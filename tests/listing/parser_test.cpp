/*
 * Feeds single lines of FTP directory listings to FTPAddFile and checks the entry, or the reason
 * why there is none. Most tests are tables of lines with their expected fields: the fixture's add
 * gives the parser a copy of the line, expectEntry and expectFields compare the result, and
 * LIB_FTPDeleteFileList releases it before the next line. The fixture holds the clock at noon on
 * 15 June 2024, because dates without a year take theirs from it. It also counts live allocations
 * around each test, so a forgotten entry fails the test. The last tests cover the length limits,
 * refused allocations, the release of whole lists and times past 32 bits.
 */
#include "listing/parser.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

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
    // The nine characters after the type letter, so a line with drwxr-xr-x has rwxr-xr-x here. It
    // is empty in names mode.
    const char *perms;
    // The date as the server wrote it, as twelve bytes from where its columns begin. A shorter
    // date brings the following blank along and a longer one is cut, while the time is still read
    // from the whole date.
    const char *dateText;
    // One value for both time fields of the entry, so it has to fit 32 bits. A date without a time
    // of day means midnight.
    int64_t mtime;
    // Rows for directories have 0 here although their lines show 512 or 4096: the size column of a
    // directory is not kept. Files and links keep theirs.
    int64_t size;
    uint32_t type;
    const char *linkTarget;
};

class ListingParser : public ::testing::Test {
  protected:
    void SetUp() override {
        // Lines like "Dec 20 22:35" name no year. With the clock fixed they give 2024 whenever the
        // tests run, even for December, which is still ahead of this June day.
        HostSetClock(utc(2024, 6, 15, 12));
        liveBefore = HostLiveAllocations();
    }
    void TearDown() override {
        // Both settings belong to the host and not to the fixture object, so they are undone here
        // even when an assertion ended the test early. The leak check comes after them.
        HostFailAllocation(0);
        HostClearClock();
        EXPECT_EQ(HostLiveAllocations(), liveBefore);
    }

    // Runs the parser on one line. The caller owns the entry and must release it before the test
    // ends, or the count in TearDown will differ. With kind left null the call also shows that the
    // reason is optional.
    FTPFileEntry *add(const std::string &line, int32_t mode, ListingLine *kind = nullptr) {
        // A copy in memory that may be written to, since the parser takes a plain char pointer and
        // a string literal must not be changed. The terminator is added because no length is
        // passed.
        std::vector<char> text(line.begin(), line.end());
        text.push_back('\0');
        FTPFileEntry *entry = FTPAddFile(&base, text.data(), mode, nullptr, kind);
        // Catches a parser that cuts the line in place, for example by ending the name with a NUL,
        // and does not put the character back.
        EXPECT_EQ(std::string(text.data()), line) << "the line itself is left as it was";
        return entry;
    }

    void expectEntry(const Expected &want, int32_t mode) {
        SCOPED_TRACE(::testing::Message() << "line '" << want.line << "'");
        // Starts with a value that no row expects, so the check for Entry below passes only if the
        // call really set it.
        ListingLine kind = ListingLine::NoMemory;
        FTPFileEntry *entry = add(want.line, mode, &kind);
        if (want.name == nullptr) {
            EXPECT_EQ(entry, nullptr);
        } else {
            expectFields(entry, want);
            EXPECT_EQ(kind, ListingLine::Entry);
        }
        // Runs after failed checks too and also for a null entry, so one bad row does not show up
        // as a leak as well.
        LIB_FTPDeleteFileList(&base, &entry);
    }

    /* A line that gives no entry, and what it was. */
    void expectNoEntry(const std::string &line, ListingLine want) {
        SCOPED_TRACE(::testing::Message() << "line '" << line << "'");
        // Starts as Entry, which no caller asks for, so a call that forgets to report its reason
        // fails here.
        ListingLine kind = ListingLine::Entry;
        FTPFileEntry *entry = add(line, FTPPARSE_LONG, &kind);
        EXPECT_EQ(entry, nullptr);
        EXPECT_EQ(kind, want);
        // Nothing to do when all is well. If an entry did come back, this keeps the mistake from
        // being reported a second time by TearDown.
        LIB_FTPDeleteFileList(&base, &entry);
    }

    // ASSERT_NE leaves only this function when there is no entry. The caller therefore goes on to
    // its release, and a table goes on with its next row.
    static void expectFields(const FTPFileEntry *entry, const Expected &want) {
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name, want.name);
        EXPECT_STREQ(entry->perms, want.perms);
        EXPECT_STREQ(entry->dateText, want.dateText);
        // The expected value is not clamped, so this helper cannot be used for dates past January
        // 2038. The last test compares the two fields by hand.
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

    // Zeroed and otherwise not set up: the parser and the release function are called directly
    // with it, without opening a library.
    LibBase base = {};
    size_t liveBefore = 0;
};

// The underscores keep the names apart from FILE of stdio and from DIR, the usual directory type
// on POSIX systems.
constexpr uint32_t FILE_ = FTPENTRY_FILE;
constexpr uint32_t DIR_ = FTPENTRY_DIR;
constexpr uint32_t LINK = FTPENTRY_LINK;

TEST_F(ListingParser, LongLinesByShape) {
    // The third field shows the twelve-byte rule at work. "June 5 10:30" fits exactly. "Jan  5
    // 2020" has eleven characters and takes the blank before the name with it. "Sept 30  2020" has
    // thirteen and loses its last digit, yet the time is still that of 2020.
    const Expected cases[] = {
        /* row 4: two-digit day and time */
        {"drwxr-xr-x   2 user group      512 Jan 12 10:30 src\n", "src", "rwxr-xr-x",
         "Jan 12 10:30", utc(2024, 1, 12, 10, 30), 0, DIR_, nullptr},
        /* row 7: one-digit day, year after two spaces */
        {"-rw-r--r--   1 user group      512 Jan  5  2020 notes.txt\n", "notes.txt", "rw-r--r--",
         "Jan  5  2020", utc(2020, 1, 5), 512, FILE_, nullptr},
        /* row 3: one-digit day and time; a link keeps its size */
        {"lrwxrwxrwx   1 user group       11 Mar  3 09:15 latest -> release-2.1\n", "latest",
         "rwxrwxrwx", "Mar  3 09:15", utc(2024, 3, 3, 9, 15), 11, LINK, "release-2.1"},
        /* row 1 and row 2: one space before the year */
        {"-rw-r--r-- 1 u g 512 Jan  5 2020 f\n", "f", "rw-r--r--", "Jan  5 2020 ", utc(2020, 1, 5),
         512, FILE_, nullptr},
        {"-rw-r--r-- 1 u g 512 Jan 15 2020 f\n", "f", "rw-r--r--", "Jan 15 2020 ", utc(2020, 1, 15),
         512, FILE_, nullptr},
        /* row 8: two-digit day, year after two spaces */
        {"-rw-r--r-- 1 u g 512 Jan 05  2020 f\n", "f", "rw-r--r--", "Jan 05  2020", utc(2020, 1, 5),
         512, FILE_, nullptr},
        /* the leftmost date decides: a date inside the name is the name's */
        {"-rw-r--r-- 1 u g 10 Jan 12 10:30 backup 1 Jan 12 2020 old\n", "backup 1 Jan 12 2020 old",
         "rw-r--r--", "Jan 12 10:30", utc(2024, 1, 12, 10, 30), 10, FILE_, nullptr},
        /* one blank before a one-digit day and a time */
        {"-rw-r--r-- 1 u g 512 Jan 5 10:30 file\n", "file", "rw-r--r--", "Jan 5 10:30 ",
         utc(2024, 1, 5, 10, 30), 512, FILE_, nullptr},
        /* four-character months */
        {"-rw-r--r-- 1 u g 512 June 5 10:30 f\n", "f", "rw-r--r--", "June 5 10:30",
         utc(2024, 6, 5, 10, 30), 512, FILE_, nullptr},
        {"-rw-r--r-- 1 u g 512 June  5 2020 f\n", "f", "rw-r--r--", "June  5 2020", utc(2020, 6, 5),
         512, FILE_, nullptr},
        {"-rw-r--r-- 1 u g 512 Sept 30  2020 f\n", "f", "rw-r--r--", "Sept 30  202",
         utc(2020, 9, 30), 512, FILE_, nullptr},
    };
    for (const Expected &c : cases)
        expectEntry(c, FTPPARSE_LONG);
}

// The first real date ends the columns, and all text after its blank is the name, whatever it
// looks like. The two lines after the loop tempt the parser from the other side: "1 may 1000"
// could be read as a day, a month and a year, and "Jan 36 10:30" has the columns of a date but no
// possible day.
TEST_F(ListingParser, TheLeftmostRealDateWinsWhateverFollowsIt) {
    /* every ' 1 a' is a place where date columns could begin */
    for (int decoys : {0, 63, 70, 200}) {
        SCOPED_TRACE(decoys);
        std::string name = "backup";
        for (int n = 0; n < decoys; n++)
            name += " 1 a";
        // Two complete dates at the end of the name. A parser that took the last date, or gave up
        // after a certain number of candidates, would return "old" or "new" or nothing instead of
        // the whole name.
        name += " 1 Jan 12 2020 old 2 Jan 12 2020 new";
        const std::string line = "-rw-r--r-- 1 u g 10 Jan 12 10:30 " + name + "\n";
        expectEntry({line.c_str(), name.c_str(), "rw-r--r--", "Jan 12 10:30",
                     utc(2024, 1, 12, 10, 30), 10, FILE_, nullptr},
                    FTPPARSE_LONG);
    }
    /* a day-first date is looked for only where no month-first one is: an owner and group */
    expectEntry({"-rw-r--r-- 1 may 1000 4096 Mar  3 10:30 f\n", "f", "rw-r--r--", "Mar  3 10:30",
                 utc(2024, 3, 3, 10, 30), 4096, FILE_, nullptr},
                FTPPARSE_LONG);
    /* a place that reads no real date is passed over */
    expectEntry({"-rw-r--r-- 1 Jan 36 10:30 g 10 Jan 12 10:30 f\n", "f", "rw-r--r--",
                 "Jan 12 10:30", utc(2024, 1, 12, 10, 30), 10, FILE_, nullptr},
                FTPPARSE_LONG);
}

TEST_F(ListingParser, LinesWithoutAnEntry) {
    // Lines that are fine but list nothing: the total, blank lines and the folder's own two marks.
    // Telling them from the next table matters because a caller can pass over these, while the
    // others mean that the form of the listing was not recognised.
    const char *nothingToList[] = {
        "total 48\n",
        "\n",
        "",
        "   \n",
        "drwxr-xr-x   4 user group     4096 Dec 20 22:35 .\n",
        "drwxr-xr-x   4 user group     4096 Dec 20 22:35 ..\n",
    };
    for (const char *line : nothingToList)
        expectNoEntry(line, ListingLine::NoEntry);

    // The first line is in the machine form, which this parser does not take over. The last is a
    // link with nothing before its arrow: it has a good date and a target, but without a name it
    // is no entry.
    const char *notUnderstood[] = {
        "type=file;size=5;modify=20240105000000; notes.txt\n",
        "-rw-r--r-- 1 u g 512 Jan12 10:30 f\n",
        /* no year or time column */
        "-rw-r--r-- 1 u g 512 Jan 5 notes\n",
        "-rw-r--r-- 1 u g 512 Jan  5 notes\n",
        "-rw 1 Jan 5\n",
        /* no name after the date */
        "drwxr-xr-x 2 u g 512 Jan 12 10:30 \n",
        "drwxr-xr-x 3 ftp ftp 4096 May 15 18:11\n",
        "lrwxrwxrwx 1 u g 3 Jan 12 10:30  -> x\n",
    };
    for (const char *line : notUnderstood)
        expectNoEntry(line, ListingLine::NotUnderstood);
}

/* Each of these was read wrongly before: with a shifted name, a made-up date, a lost entry or
 * a wrong type. */
TEST_F(ListingParser, UnixLinesReadRightThatTheShapesMisread) {
    // The dot rows guard the rule that skips the folder marks. It must look at the whole name and
    // not at the end of the line: "archive.", "..." and links whose target is "." or ".." all
    // stay, while a name that is exactly "." or ".." is dropped. The one-digit hours need the same
    // care with blanks, since "12  3:33" and "12 3:33" mean the same time.
    const Expected cases[] = {
        /* a link's name ends before the blank of its arrow */
        {"lrwxrwxrwx 1 root root 7 Jan 25 00:17 bin -> usr/bin\n", "bin", "rwxrwxrwx",
         "Jan 25 00:17", utc(2024, 1, 25, 0, 17), 7, LINK, "usr/bin"},
        /* one-digit hours, after one or two blanks */
        {"-rw-r--r-- 1 u g 17707 Mar 12  3:33 report.log\n", "report.log", "rw-r--r--",
         "Mar 12  3:33", utc(2024, 3, 12, 3, 33), 17707, FILE_, nullptr},
        {"-rw-r--r-- 1 u g 5 Mar  2  3:33 a\n", "a", "rw-r--r--", "Mar  2  3:33",
         utc(2024, 3, 2, 3, 33), 5, FILE_, nullptr},
        {"drwxrwxrwx 1 owner group 1024 Sep 13  0:30 audio\n", "audio", "rwxrwxrwx", "Sep 13  0:30",
         utc(2024, 9, 13, 0, 30), 0, DIR_, nullptr},
        {"-rw-r--r-- 1 u g 5 Mar 12 3:33 a\n", "a", "rw-r--r--", "Mar 12 3:33 ",
         utc(2024, 3, 12, 3, 33), 5, FILE_, nullptr},
        /* one blank before a one-digit day */
        {"-rw-r--r-- 1 u g 8192 Nov 5 2018 notes.txt\n", "notes.txt", "rw-r--r--", "Nov 5 2018 ",
         utc(2018, 11, 5), 8192, FILE_, nullptr},
        {"lrwxrwxrwx 1 0 0 26 Sep 18 2008 pub -> vol/1/.CLUSTER/var_ftp/pub\n", "pub", "rwxrwxrwx",
         "Sep 18 2008 ", utc(2008, 9, 18), 26, LINK, "vol/1/.CLUSTER/var_ftp/pub"},
        /* a leading blank before the permissions */
        {" drwxr-xr-x 2 u g 512 Jan 12 10:30 src\n", "src", "rwxr-xr-x", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), 0, DIR_, nullptr},
        {"   lrwxrwxrwx 1 u g 3 Jan 12 10:30 a -> bc\n", "a", "rwxrwxrwx", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), 3, LINK, "bc"},
        /* names ending in '.', and links to '.', '..' and 'sub/.' */
        {"-rw-r--r-- 1 u g 0 Dec 20 22:35 archive.\n", "archive.", "rw-r--r--", "Dec 20 22:35",
         utc(2024, 12, 20, 22, 35), 0, FILE_, nullptr},
        {"drwxr-xr-x 2 u g 512 Dec 20 22:35 ...\n", "...", "rwxr-xr-x", "Dec 20 22:35",
         utc(2024, 12, 20, 22, 35), 0, DIR_, nullptr},
        {"lrwxrwxrwx 1 u g 1 Dec 20 22:35 here -> .\n", "here", "rwxrwxrwx", "Dec 20 22:35",
         utc(2024, 12, 20, 22, 35), 1, LINK, "."},
        {"lrwxrwxrwx 1 u g 2 Dec 20 22:35 up -> ..\n", "up", "rwxrwxrwx", "Dec 20 22:35",
         utc(2024, 12, 20, 22, 35), 2, LINK, ".."},
        {"lrwxrwxrwx 1 u g 5 Dec 20 22:35 cur -> sub/.\n", "cur", "rwxrwxrwx", "Dec 20 22:35",
         utc(2024, 12, 20, 22, 35), 5, LINK, "sub/."},
        /* the largest size there is */
        {"-rw-r--r-- 1 u g 9223372036854775807 Jan 12 10:30 max\n", "max", "rw-r--r--",
         "Jan 12 10:30", utc(2024, 1, 12, 10, 30), INT64_MAX, FILE_, nullptr},
    };
    for (const Expected &c : cases)
        expectEntry(c, FTPPARSE_LONG);
}

/* A line whose date cannot be, or whose size does not fit, is no entry with made-up fields. */
TEST_F(ListingParser, ImpossibleFieldsAreNotUnderstood) {
    // One wrong field is enough to refuse a line. 9223372036854775808 is one more than a signed
    // 64-bit size can hold, and the last row of the names test in the table before shows the value
    // just below it accepted. A one-digit hour is read, but a one-digit minute as in 10:3 is not.
    // The leap row after the loop expects 2024, the year of the fixture's clock, which does have a
    // 29 February.
    const char *lines[] = {
        "-rw-r--r-- 1 u g 5 Jan 12 30:30 hour30\n",
        "-rw-r--r-- 1 u g 5 Jan 12 24:10 hour24\n",
        "-rw-r--r-- 1 u g 5 Jan 12 10:60 minute60\n",
        "-rw-r--r-- 1 u g 5 Jan 36 10:30 day36\n",
        "-rw-r--r-- 1 u g 5 Jan  0  2020 day0\n",
        "-rw-r--r-- 1 u g 5 Feb 30  2020 feb30\n",
        "-rw-r--r-- 1 u g 5 Feb 29  2023 notleap\n",
        "-rw-r--r-- 1 u g 5 Apr 31  2020 apr31\n",
        "-rw-r--r-- 1 u g 5 Jam 12 10:30 jam\n",
        "-rw-r--r-- 1 u g 5 Jan 12  209 year209\n",
        "-rw-r--r-- 1 u g 5 Jan 12 10:3 minute1\n",
        "-rw-r--r-- 1 u g 9223372036854775808 Jan 12 10:30 past2to63\n",
        "-rw-r--r-- 1 u g 99999999999999999999 Jan 12 10:30 huge\n",
        "-rw-r--r-- 1 u g -99999999999999999999 Jan 12 10:30 low\n",
        "-rw-r--r-- 1 u g 5 13月 2日 10:30 month13\n",
    };
    for (const char *line : lines)
        expectNoEntry(line, ListingLine::NotUnderstood);
    /* without a year, 29 February may be */
    expectEntry({"-rw-r--r-- 1 u g 5 Feb 29 10:30 leap\n", "leap", "rw-r--r--", "Feb 29 10:30",
                 utc(2024, 2, 29, 10, 30), 5, FILE_, nullptr},
                FTPPARSE_LONG);
}

TEST_F(ListingParser, MonthNamesOfOtherLanguages) {
    struct MonthCase {
        // In UTF-8 unless the bytes are written as escapes, so an accented letter counts as two
        // bytes wherever lengths matter.
        const char *month; /* as ls prints it in that language */
        int number;
    };
    // The word may or may not have its closing dot, accents may come in either encoding, and the
    // case of ASCII letters does not count. The literal for the second escaped word is split
    // because a hex escape takes in every hex digit that follows, and the c would become part of
    // it.
    const MonthCase cases[] = {
        /* German, with the Austrian January */
        {"Jän", 1},
        {"Mär", 3},
        {"März", 3},
        {"Mai", 5},
        {"Okt", 10},
        {"Dez", 12},
        /* French */
        {"janv.", 1},
        {"févr.", 2},
        {"mars", 3},
        {"avr.", 4},
        {"juin", 6},
        {"juil.", 7},
        {"août", 8},
        {"sept.", 9},
        {"déc.", 12},
        /* Spanish */
        {"ene", 1},
        {"abr", 4},
        {"ago", 8},
        {"dic", 12},
        /* Italian */
        {"gen", 1},
        {"mag", 5},
        {"giu", 6},
        {"lug", 7},
        {"set", 9},
        {"ott", 10},
        /* Dutch */
        {"mrt", 3},
        {"mei", 5},
        {"okt", 10},
        /* Swedish */
        {"maj", 5},
        /* Portuguese */
        {"fev", 2},
        {"out", 10},
        {"dez", 12},
        /* ISO 8859-1, and any case of ASCII letters */
        {"M\xe4r", 3},
        {"d\xe9"
         "c",
         12},
        {"JAN", 1},
        {"nov", 11},
    };
    for (const MonthCase &c : cases) {
        // The same columns for each word, so a failure points to the month and not to the shape of
        // the line.
        const std::string line = std::string("-rw-r--r-- 1 u g 5 ") + c.month + "  2  2020 f\n";
        // substr counts bytes, as the parser does. "JAN  2  2020" is twelve bytes and stays whole,
        // but "März" alone takes five, so its text ends as "März  2  20".
        const std::string dateText = (std::string(c.month) + "  2  2020").substr(0, 12);
        // The row only borrows the characters of the two strings above, which live until the end
        // of this round.
        expectEntry({line.c_str(), "f", "rw-r--r--", dateText.c_str(), utc(2020, c.number, 2), 5,
                     FILE_, nullptr},
                    FTPPARSE_LONG);
    }
}

/* GNU ls in each of these languages, as it printed one folder (a file of 2020 and two recent
 * ones): day-first dates with dotted days and times, month words with a closing '.', and the
 * numeric forms of Chinese, Japanese and Korean. */
TEST_F(ListingParser, LsInOtherLanguages) {
    // Has no field for the date text, so that is not compared here. The permissions are the same
    // in all rows and are checked against one constant below.
    struct LsLine {
        const char *language;
        const char *line;
        const char *name;
        int64_t size;
        int64_t mtime;
    };
    // Three lines for each language: a one-digit day with a time, an old file with a year, and a
    // two-digit day with a time. The padding differs between them, as in "5 déc.  13:45" and "2
    // mars   2020", and Italian and Swedish write the time with a dot. The names must come out
    // without any of the blanks that pad the date.
    const LsLine lines[] = {
        {"de_DE", "-rw-r--r-- 1 root root 0  5. Dez 13:45 early.log\n", "early.log", 0,
         utc(2024, 12, 5, 13, 45)},
        {"de_DE", "-rw-r--r-- 1 root root 4  2. Mär 2020  notes.txt\n", "notes.txt", 4,
         utc(2020, 3, 2)},
        {"de_DE", "-rw-r--r-- 1 root root 2 20. Dez 03:07 recent.log\n", "recent.log", 2,
         utc(2024, 12, 20, 3, 7)},
        {"fr_FR", "-rw-r--r-- 1 root root 0  5 déc.  13:45 early.log\n", "early.log", 0,
         utc(2024, 12, 5, 13, 45)},
        {"fr_FR", "-rw-r--r-- 1 root root 4  2 mars   2020 notes.txt\n", "notes.txt", 4,
         utc(2020, 3, 2)},
        {"fr_FR", "-rw-r--r-- 1 root root 2 20 déc.  03:07 recent.log\n", "recent.log", 2,
         utc(2024, 12, 20, 3, 7)},
        {"it_IT", "-rw-r--r-- 1 root root 0  5 dic 13.45 early.log\n", "early.log", 0,
         utc(2024, 12, 5, 13, 45)},
        {"it_IT", "-rw-r--r-- 1 root root 4  2 mar  2020 notes.txt\n", "notes.txt", 4,
         utc(2020, 3, 2)},
        {"it_IT", "-rw-r--r-- 1 root root 2 20 dic 03.07 recent.log\n", "recent.log", 2,
         utc(2024, 12, 20, 3, 7)},
        {"nl_NL", "-rw-r--r-- 1 root root 0  5 dec 13:45 early.log\n", "early.log", 0,
         utc(2024, 12, 5, 13, 45)},
        {"nl_NL", "-rw-r--r-- 1 root root 4  2 mrt  2020 notes.txt\n", "notes.txt", 4,
         utc(2020, 3, 2)},
        {"nl_NL", "-rw-r--r-- 1 root root 2 20 dec 03:07 recent.log\n", "recent.log", 2,
         utc(2024, 12, 20, 3, 7)},
        {"sv_SE", "-rw-r--r-- 1 root root 0  5 dec 13.45 early.log\n", "early.log", 0,
         utc(2024, 12, 5, 13, 45)},
        {"sv_SE", "-rw-r--r-- 1 root root 4  2 mar  2020 notes.txt\n", "notes.txt", 4,
         utc(2020, 3, 2)},
        {"sv_SE", "-rw-r--r-- 1 root root 2 20 dec 03.07 recent.log\n", "recent.log", 2,
         utc(2024, 12, 20, 3, 7)},
        {"es_ES", "-rw-r--r-- 1 root root 0 dic  5 13:45 early.log\n", "early.log", 0,
         utc(2024, 12, 5, 13, 45)},
        {"es_ES", "-rw-r--r-- 1 root root 4 mar  2  2020 notes.txt\n", "notes.txt", 4,
         utc(2020, 3, 2)},
        {"es_ES", "-rw-r--r-- 1 root root 2 dic 20 03:07 recent.log\n", "recent.log", 2,
         utc(2024, 12, 20, 3, 7)},
        {"pt_BR", "-rw-r--r-- 1 root root 0 dez  5 13:45 early.log\n", "early.log", 0,
         utc(2024, 12, 5, 13, 45)},
        {"pt_BR", "-rw-r--r-- 1 root root 4 mar  2  2020 notes.txt\n", "notes.txt", 4,
         utc(2020, 3, 2)},
        {"pt_BR", "-rw-r--r-- 1 root root 2 dez 20 03:07 recent.log\n", "recent.log", 2,
         utc(2024, 12, 20, 3, 7)},
        {"ja_JP", "-rw-r--r-- 1 root root 0 12月  5 13:45 early.log\n", "early.log", 0,
         utc(2024, 12, 5, 13, 45)},
        {"ja_JP", "-rw-r--r-- 1 root root 4  3月  2  2020 notes.txt\n", "notes.txt", 4,
         utc(2020, 3, 2)},
        {"ja_JP", "-rw-r--r-- 1 root root 2 12月 20 03:07 recent.log\n", "recent.log", 2,
         utc(2024, 12, 20, 3, 7)},
        {"zh_CN", "-rw-r--r-- 1 root root 0 12月 5日 13:45 early.log\n", "early.log", 0,
         utc(2024, 12, 5, 13, 45)},
        {"zh_CN", "-rw-r--r-- 1 root root 4 2020年 3月 2日 notes.txt\n", "notes.txt", 4,
         utc(2020, 3, 2)},
        {"zh_CN", "-rw-r--r-- 1 root root 2 12月20日 03:07 recent.log\n", "recent.log", 2,
         utc(2024, 12, 20, 3, 7)},
        {"ko_KR", "-rw-r--r-- 1 root root 0 12월  5일  13:45 early.log\n", "early.log", 0,
         utc(2024, 12, 5, 13, 45)},
        {"ko_KR", "-rw-r--r-- 1 root root 4 2020년  3월  2일 notes.txt\n", "notes.txt", 4,
         utc(2020, 3, 2)},
        {"ko_KR", "-rw-r--r-- 1 root root 2 12월 20일  03:07 recent.log\n", "recent.log", 2,
         utc(2024, 12, 20, 3, 7)},
    };
    for (const LsLine &c : lines) {
        SCOPED_TRACE(::testing::Message() << c.language << " '" << c.line << "'");
        ListingLine kind = ListingLine::NoMemory;
        FTPFileEntry *entry = add(c.line, FTPPARSE_LONG, &kind);
        // Ends the whole test at the first lost line, so later languages are then not tried.
        // Nothing leaks, since there is no entry to release.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(kind, ListingLine::Entry);
        EXPECT_STREQ(entry->name, c.name);
        EXPECT_EQ(entry->mtime64, c.mtime);
        EXPECT_EQ(entry->size, c.size);
        EXPECT_STREQ(entry->perms, "rw-r--r--");
        LIB_FTPDeleteFileList(&base, &entry);
    }
}

/* Numeric dates of Chinese, Japanese and Korean listings. */
TEST_F(ListingParser, NumericCjkDates) {
    // The twelve bytes of the date text are few here, because each of these signs takes three in
    // UTF-8. In "3月 2日 10" the signs use six, and the digits and blanks the other six, so the text
    // stops after the hour while the time still has its 30 minutes.
    const Expected cases[] = {
        {"-rw-r--r-- 1 u g 512 3月 2日 10:30 f\n", "f", "rw-r--r--", "3月 2日 10",
         utc(2024, 3, 2, 10, 30), 512, FILE_, nullptr},
        /* ja_JP and zh_CN ls: the month padded, the day without its sign */
        {"-rw-r--r-- 1 u g 512  3月  2 10:30 f\n", "f", "rw-r--r--", "3月  2 10:3",
         utc(2024, 3, 2, 10, 30), 512, FILE_, nullptr},
        {"drwxr-xr-x 2 u g 4096 12月 25  2020 d\n", "d", "rwxr-xr-x", "12月 25  20",
         utc(2020, 12, 25), 0, DIR_, nullptr},
        /* year first, with and without a time */
        {"-rw-r--r-- 1 u g 7 2024年3月2日 f\n", "f", "rw-r--r--", "2024年3月2", utc(2024, 3, 2), 7,
         FILE_, nullptr},
        {"-rw-r--r-- 1 u g 7 2024年 3月 2日 10:30 f\n", "f", "rw-r--r--", "2024年 3月",
         utc(2024, 3, 2, 10, 30), 7, FILE_, nullptr},
        /* Korean */
        {"-rw-r--r-- 1 u g 7 3월 2일 2020년 f\n", "f", "rw-r--r--", "3월 2일 20", utc(2020, 3, 2),
         7, FILE_, nullptr},
        /* Shift_JIS, as a Japanese server sent it */
        {"-rw-r--r--   1 root       sys           8473  4\x8c\x8e 18\x93\xfa 2003\x94\x4e "
         "japanese file\n",
         "japanese file", "rw-r--r--", "4\x8c\x8e 18\x93\xfa 200", utc(2003, 4, 18), 8473, FILE_,
         nullptr},
    };
    for (const Expected &c : cases)
        expectEntry(c, FTPPARSE_LONG);
}

TEST_F(ListingParser, NameEdges) {
    // Exactly one line-end character is taken off: the CR goes when it is last, but before an LF
    // it stays in the name. One blank parts the date from the name, and further ones belong to the
    // name. In the last row the line begins with its size, and the permissions are simply the nine
    // characters after the first one.
    const Expected cases[] = {
        /* a last line without its line end keeps its last character; a CR that ended the data
         * goes like the LF */
        {"-rw-r--r--   1 user group      512 Jan  5  2020 notes.txt", "notes.txt", "rw-r--r--",
         "Jan  5  2020", utc(2020, 1, 5), 512, FILE_, nullptr},
        {"-rw-r--r--   1 user group      512 Jan  5  2020 cut.txt\r", "cut.txt", "rw-r--r--",
         "Jan  5  2020", utc(2020, 1, 5), 512, FILE_, nullptr},
        {"drwxr-xr-x 2 u g 512 Jan 12 10:30 src\r\n", "src\r", "rwxr-xr-x", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), 0, DIR_, nullptr},
        {"-rw-r--r-- 1 u g 5 Jan 12 10:30  two  spaces \n", " two  spaces ", "rw-r--r--",
         "Jan 12 10:30", utc(2024, 1, 12, 10, 30), 5, FILE_, nullptr},
        /* an arrow only splits links */
        {"-rw-r--r-- 1 u g 5 Jan 12 10:30 a -> bc\n", "a -> bc", "rw-r--r--", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), 5, FILE_, nullptr},
        /* the size column starts the line; perms are whatever follows */
        {"5 Jan 12 10:30 f\n", "f", " Jan 12 1", "Jan 12 10:30", utc(2024, 1, 12, 10, 30), 5, FILE_,
         nullptr},
    };
    for (const Expected &c : cases)
        expectEntry(c, FTPPARSE_LONG);
}

TEST_F(ListingParser, SizeIsReadLikeALongLong) {
    // Leading white space and a sign are taken, and reading stops at the first character that is
    // no digit: "1,7" gives 1 and "x7" gives 0 without losing the entry. A negative size is kept
    // as it stands, unlike in the machine listing, where it counts as no size. 5368709120 is five
    // times 2 to the 30th and shows that nothing is cut to 32 bits.
    const Expected cases[] = {
        {"-rw-r--r-- 1 u g 5368709120 Jan 12 10:30 big\n", "big", "rw-r--r--", "Jan 12 10:30",
         utc(2024, 1, 12, 10, 30), 5368709120LL, FILE_, nullptr},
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
        // The text after the date, before it is split at the arrow.
        const char *listedName;
        const char *name;
        const char *target;
    };
    // The arrow is four characters, with its blanks. "a ->" lacks the last one and stays a name,
    // while "a -> " is split and has an empty target, which is stored as null. A target of a
    // single character is kept here, unlike in the machine listing.
    const LinkCase cases[] = {
        {"a -> b", "a", "b"},
        {"a -> bc", "a", "bc"},
        {"latest -> release-2.1", "latest", "release-2.1"},
        {"a -> b -> cd", "a", "b -> cd"}, /* the name ends at the first arrow */
        {"a -> ", "a", nullptr},
        {"a->xyz", "a->xyz", nullptr}, /* ls puts blanks around the arrow */
        {"a ->", "a ->", nullptr},
        {"tricky-name -> t", "tricky-name", "t"},
        {"two  words -> two  words", "two  words", "two  words"},
        {"plain", "plain", nullptr},
    };
    for (const LinkCase &c : cases) {
        // The line always says size 3, whatever the length of the target. The parser has to take
        // the target from the text and not measure it by the size column.
        std::string line = std::string("lrwxrwxrwx 1 u g 3 Jan 12 10:30 ") + c.listedName + "\n";
        expectEntry({line.c_str(), c.name, "rwxrwxrwx", "Jan 12 10:30", utc(2024, 1, 12, 10, 30), 3,
                     LINK, c.target},
                    FTPPARSE_LONG);
    }
}

/* Places before the date where its columns could begin but do not are passed over. */
TEST_F(ListingParser, ManyPlacesBeforeTheDateThatReadNoDate) {
    // Seventy times a number, a blank and a word that is no month. Unlike the decoys in the
    // earlier test these stand before the date, so the search has to get past all of them to find
    // it.
    std::string manyPlaces;
    for (int n = 0; n < 70; n++)
        manyPlaces += "1 x ";
    const std::string line = "-rw-r--r-- 1 u g " + manyPlaces + "10 Jan 12 10:30 old\n";
    expectEntry({line.c_str(), "old", "rw-r--r--", "Jan 12 10:30", utc(2024, 1, 12, 10, 30), 10,
                 FILE_, nullptr},
                FTPPARSE_LONG);
}

TEST_F(ListingParser, NamesMode) {
    // Nothing is interpreted in this mode: each line becomes a name, even an empty one, ".." or a
    // full long line. CR and LF are removed wherever they stand, so "a\rb\nc" gives "abc". There
    // is nothing to tell files from folders, and the type is DIR for all.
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
    // The numbers stand for modes a caller might pass by mistake. They have to act like names mode
    // and not lead to a refusal.
    for (int32_t mode : {FTPPARSE_NAMES, 0, 3, -1})
        for (const Expected &c : cases)
            expectEntry(c, mode);
}

/* Lines as the servers print them for one directory (captured from each). */
struct ServerListing {
    const char *server;
    // Nine places for the longest listings. A server that leaves out the folder marks has seven
    // lines and fills the rest with null pointers, which end the loop in the test.
    const char *lines[9];
    // Changes only the date text that is expected, "Dec 01  2024" against "Dec  1  2024". The time
    // is the same for both.
    bool zeroPaddedDays;
};

// All four show the same folder, so one list of seven entries has to fit each of them, whatever
// the widths of the columns and whether owners are names or numbers.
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
        // The line is null because expectFields does not look at it. The entries stand in the
        // order in which the servers list them.
        const Expected want[] = {
            {nullptr, "archive.", "rw-r--r--", "Dec 20 22:35", utc(2024, 12, 20, 22, 35), 0, FILE_,
             nullptr},
            {nullptr, "big file.bin", "rw-r--r--", "Nov 30  2019", utc(2019, 11, 30), 123456, FILE_,
             nullptr},
            {nullptr, "dir", "rwxr-xr-x", zero ? "Dec 01  2024" : "Dec  1  2024", utc(2024, 12, 1),
             0, DIR_, nullptr},
            {nullptr, "latest", "rwxrwxrwx", "Dec 20 22:35", utc(2024, 12, 20, 22, 35), 9, LINK,
             "notes.txt"},
            {nullptr, "link2", "rwxrwxrwx", "Dec 20 22:35", utc(2024, 12, 20, 22, 35), 11, LINK,
             "release-2.1"},
            {nullptr, "notes.txt", "rw-r--r--", zero ? "Jan 05  2020" : "Jan  5  2020",
             utc(2020, 1, 5), 5, FILE_, nullptr},
            {nullptr, "sub dir", "rwxr-xr-x", "Dec 20 22:35", utc(2024, 12, 20, 22, 35), 0, DIR_,
             nullptr},
        };
        // Counts entries and not lines: the "." and ".." lines give none and must not move the
        // expected list on.
        size_t next = 0;
        for (const char *line : listing.lines) {
            if (line == nullptr)
                break;
            FTPFileEntry *entry = add(line, FTPPARSE_LONG);
            if (entry != nullptr) {
                SCOPED_TRACE(line);
                // Keeps a surplus entry from reading past the end of the list. It is still
                // counted, so the comparison after the loop reports it.
                if (next < std::size(want))
                    expectFields(entry, want[next]);
                next++;
            }
            LIB_FTPDeleteFileList(&base, &entry);
        }
        // Finds lines that were lost as well as surplus ones, neither of which the field checks
        // would notice by themselves.
        EXPECT_EQ(next, std::size(want));
    }
}

/* Names and link targets ending in '.' in each server's columns (proftpd leaves out the
 * links to '.' and '..'); the day is zero-padded or blank-padded. */
TEST_F(ListingParser, ServerListingsOfNamesEndingInADot) {
    struct Listed {
        const char *server;
        // Begins with the blanks that follow the permissions and ends with a blank, so the pieces
        // can be joined without further separators.
        const char *owner; /* the columns between the links count and the size */
        bool zeroPaddedDay;
    };
    const Listed servers[] = {
        {"vsftpd", "    1 1001     1001     ", true},
        {"pure-ftpd", "    1 1001       skifftest    ", false},
        {"pyftpdlib", "   1 skifftest skifftest ", true},
        {"proftpd", "   1 skifftest skifftest ", false},
    };
    struct Line {
        const char *perms;
        // Padded on the left as in a real column. The text goes into the line as it is and is also
        // the source of the expected number.
        const char *size;
        const char *listedName;
        const char *name;
        uint32_t type;
        const char *target;
    };
    const Line lines[] = {
        {"-rw-r--r--", "       4", "archive.", "archive.", FILE_, nullptr},
        {"lrwxrwxrwx", "       1", "here -> .", "here", LINK, "."},
        {"lrwxrwxrwx", "       9", "inside -> sub dir/.", "inside", LINK, "sub dir/."},
        {"drwxr-xr-x", "    4096", "sub dir", "sub dir", DIR_, nullptr},
        {"lrwxrwxrwx", "       2", "up -> ..", "up", LINK, ".."},
    };
    for (const Listed &server : servers) {
        SCOPED_TRACE(server.server);
        // Both forms are twelve characters long, so the date text is expected unchanged.
        const std::string date = server.zeroPaddedDay ? "Mar 05  2021" : "Mar  5  2021";
        for (const Line &line : lines) {
            const std::string text = std::string(line.perms) + server.owner + line.size + " " +
                                     date + " " + line.listedName + "\n";
            // atoi skips the padding, so "       9" gives 9. The 4096 of the directory has to come
            // out as 0.
            const int64_t size = line.type == DIR_ ? 0 : atoi(line.size);
            // One past the start of the permissions drops the type letter, which the entry shows
            // in its type instead.
            expectEntry({text.c_str(), line.name, line.perms + 1, date.c_str(), utc(2021, 3, 5),
                         size, line.type, line.target},
                        FTPPARSE_LONG);
        }
    }
}

TEST_F(ListingParser, NamesUpTo999CharactersAreKeptLongerLinesSkipped) {
    const std::string prefix = "-rw-r--r-- 1 u g 5 Jan 12 10:30 ";
    // Two lengths on each side of the limit's edge would not show a fixed buffer being overrun, so
    // a far longer name is tried as well.
    for (size_t length : {998, 999, 1000, 5000}) {
        SCOPED_TRACE(length);
        std::string name(length, 'n');
        const bool kept = length <= FTP_MAX_NAME_LENGTH;

        FTPFileEntry *entry = add(prefix + name + "\n", FTPPARSE_LONG);
        // Does not stop the test when it fails, so the name is read only after a check for null.
        EXPECT_EQ(entry != nullptr, kept);
        if (entry != nullptr) {
            EXPECT_EQ(entry->name, name);
        }
        LIB_FTPDeleteFileList(&base, &entry);

        // The same limit in names mode. The CR and LF do not count towards it, or the name of 999
        // characters would be refused.
        entry = add(name + "\r\n", FTPPARSE_NAMES);
        EXPECT_EQ(entry != nullptr, kept);
        if (entry != nullptr) {
            EXPECT_EQ(entry->name, name);
        }
        LIB_FTPDeleteFileList(&base, &entry);
    }
}

TEST_F(ListingParser, LinesAroundOneKilobyteGiveTheSameEntry) {
    const std::string prefix = "lrwxrwxrwx 1 u g 5 Jan 12 10:30 n -> ";
    // The lengths lie just below, on and above 1024, where a line buffer of that size would cut
    // the target or lose its end.
    for (size_t lineLength : {1023, 1024, 1025, 1032}) {
        SCOPED_TRACE(lineLength);
        // The prefix has 37 characters and the LF one more, so a line of 1024 leaves 986 for the
        // target. Even the longest line stays below the limit for names.
        std::string target(lineLength - prefix.size() - 1, 't');
        std::string line = prefix + target + "\n";
        ASSERT_EQ(line.size(), lineLength);
        expectEntry({line.c_str(), "n", "rwxrwxrwx", "Jan 12 10:30", utc(2024, 1, 12, 10, 30), 5,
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
        // Fewer than the allocations would mean that the parser uses temporary memory. In the rows
        // here both numbers are equal.
        uint32_t kept;           /* of those, still live with the entry */
        // Counted from 1 like the failures, so 0 matches no round and means that each refusal
        // loses the entry.
        uint32_t optionalTarget; /* the allocation whose failure still gives an entry, or 0 */
    };
    // An entry takes one allocation, and a link target a second one. A link without an arrow
    // therefore counts 1, like a file.
    const FailureCase cases[] = {
        {"-rw-r--r-- 1 u g 5 Jan 12 10:30 file\n", FTPPARSE_LONG, 1, 1, 0},
        {"lrwxrwxrwx 1 u g 5 Jan 12 10:30 a -> bc\n", FTPPARSE_LONG, 2, 2, 2},
        {"lrwxrwxrwx 1 u g 5 Jan 12 10:30 a -> b\n", FTPPARSE_LONG, 2, 2, 2},
        {"lrwxrwxrwx 1 u g 5 Jan 12 10:30 a\n", FTPPARSE_LONG, 1, 1, 0},
        /* a long line costs no allocation of its own */
        {longPrefix + std::string(1025 - longPrefix.size() - 1, 't') + "\n", FTPPARSE_LONG, 2, 2,
         2},
        {"readme.txt\n", FTPPARSE_NAMES, 1, 1, 0},
    };
    for (const FailureCase &c : cases) {
        // The extra round arms a failure just behind the last expected allocation. If the parser
        // made one more than the row says, that one would be refused and the round would notice.
        for (uint32_t nth = 1; nth <= c.allocations + 1; nth++) {
            SCOPED_TRACE(::testing::Message() << "allocation " << nth << " of the line of "
                                              << c.line.size() << " '" << c.line.substr(0, 40));
            const size_t live = HostLiveAllocations();
            HostFailAllocation(nth);
            FTPFileEntry *entry = add(c.line, c.mode);
            // Disarmed before the checks, so that nothing after the call can run into the refusal.
            HostFailAllocation(0);
            if (nth > c.allocations) {
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(HostLiveAllocations(), live + c.kept);
            } else if (nth == c.optionalTarget) {
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(entry->type, (uint32_t)FTPENTRY_LINK);
                // The link is still listed, with its type, and only its target is unknown. Losing
                // the whole entry over an optional part would be worse for the caller.
                EXPECT_EQ(entry->linkTarget, nullptr);
            } else {
                EXPECT_EQ(entry, nullptr);
            }
            LIB_FTPDeleteFileList(&base, &entry);
            // Compared with the count of this round and not of the whole test, so a leak is
            // reported with the allocation that caused it.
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
    // Points to the place where the next entry is to be hung in: first head itself, then the next
    // field of the entry just added. This keeps the order of the lines without a special case for
    // the first.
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
    // The parsed name lies inside the entry's own block, while this one is a block of its own. The
    // release has to tell the two apart, as freeing an inner name would be wrong and ignoring this
    // one would leak it.
    head->next->name = ownName;
    LIB_FTPDeleteFileList(&base, &head);
    // The caller's pointer is cleared as well, so it does not point to freed entries, and a second
    // call with it finds an empty list.
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(HostLiveAllocations(), liveBefore);
}

TEST_F(ListingParser, ADatePast2038KeepsItsFullTimeBesideTheClampedOne) {
    FTPFileEntry *entry =
        add("-rw-r--r--   1 ftp      ftp          42 Mar  1  2040 future.txt", FTPPARSE_LONG);
    ASSERT_NE(entry, nullptr);
    // 1 March 2040 is 2214172800 seconds, more than the 2147483647 that fit 32 signed bits. The
    // short field stays at that maximum instead of wrapping to a negative time, and the 64-bit
    // field has the exact one.
    EXPECT_EQ(entry->mtime, INT32_MAX);
    EXPECT_EQ(entry->mtime64, utc(2040, 3, 1));
    LIB_FTPDeleteFileList(&base, &entry);
}

} // namespace

// The listing families beside Unix: per family a table of lines, written from the formats'
// descriptions and from what real servers list, with the fields each should give; the lines
// around the entries; SYST's system types; a listing that mixes shapes; VMS entries over two
// lines and MVS members named alone.
#include "listing/families.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string.h>

#include <string>
#include <vector>

#include "skiff/host/dos.h"
#include "skiff/host/exec.h"
#include "skiff/host/testing.h"
#include "tests/listing/utc.h"

namespace {

// One listing line and the fields it must give. Tests that read the line themselves, or whose
// entry comes from two lines, leave line empty and use the rest with expectFields.
struct Expected {
    const char *line;
    const char *name;
    uint32_t type;
    int64_t size;
    int64_t mtime; /* 0: the line lists no date */
    // The date as it stands in the line. NetWare and Unix dates include the time or year ("Jan 16
    // 18:53"), the DOS text is the date alone ("01-02-27"). EPLF has a time but no date text, so
    // it expects an empty string beside a nonzero mtime.
    const char *dateText;
    // Nine rwx characters where the family's protection is translated (VMS, EPLF, Unix), otherwise
    // the listed text without its brackets or quotes, such as "R----F--" or "nnnn". Empty, not
    // null, when the line shows none.
    const char *perms;
};

// Runs single lines through the reader with a fixed clock, and checks after each test that the
// allocations are back at their starting count. A test therefore has to free the entries it
// receives, or TearDown fails.
class ListingFamilies : public ::testing::Test {
  protected:
    void SetUp() override {
        // Lines such as "Jan 16 18:53" carry no year and take it from the clock, so the expected
        // 2024 depends on this date.
        HostSetClock(utc(2024, 6, 15, 12));
        liveBefore = HostLiveAllocations();
    }
    void TearDown() override {
        // Clears an allocation failure armed by the test, so that one which was not used up cannot
        // hit the next test.
        HostFailAllocation(0);
        HostClearClock();
        EXPECT_EQ(HostLiveAllocations(), liveBefore);
    }

    /* One line through a listing's reader whose family SYST named (or Unknown). */
    FTPFileEntry *read(ListingReader &reader, const std::string &line, ListingLine *kind) {
        // A writable copy, because the reader takes a plain char pointer. It is gone when this
        // method returns, so neither an entry's strings nor a held VMS line may point into it; the
        // tests look at both afterwards.
        std::vector<char> text(line.begin(), line.end());
        text.push_back('\0');
        FTPFileEntry *entry = readListingLine(&base, &reader, text.data(), kind);
        EXPECT_EQ(std::string(text.data()), line) << "the line itself is left as it was";
        return entry;
    }

    // The checks shared by the tables and the single tests. Its ASSERT ends this helper alone, so
    // a caller goes on after a null entry and still reports its other checks.
    static void expectFields(const FTPFileEntry *entry, const Expected &want) {
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name, want.name);
        EXPECT_EQ(entry->type, want.type);
        EXPECT_EQ(entry->size, want.size);
        EXPECT_EQ(entry->mtime64, want.mtime);
        // Both times must agree, which holds as long as the dates fit in 32 bits. The latest one
        // in the tables is 31 December 2037, just inside that range.
        EXPECT_EQ(entry->mtime, want.mtime);
        EXPECT_STREQ(entry->dateText, want.dateText);
        EXPECT_STREQ(entry->perms, want.perms);
        // The lines here name no link, and an entry that was just read is not yet chained to
        // another.
        EXPECT_EQ(entry->linkTarget, nullptr);
        EXPECT_EQ(entry->next, nullptr);
    }

    /* Each line read alone (FTPAddFile, as the fallback finds its family), in a listing of
     * unknown family, and in one whose SYST named `family`: the same fields each time. */
    void expectTable(ListingFamily family, const std::vector<Expected> &table) {
        for (const Expected &want : table) {
            SCOPED_TRACE(::testing::Message() << "line '" << want.line << "'");
            // Starts from a value that no line of a table may give, so a reader that forgets to
            // set the kind fails the check.
            ListingLine kind = ListingLine::NoMemory;
            /* FTPAddFile alone tries Unix first, which takes NetWare lines too */
            if (family != ListingFamily::NetWare) {
                // The extra byte takes the terminating NUL along.
                std::vector<char> text(want.line, want.line + strlen(want.line) + 1);
                FTPFileEntry *alone = FTPAddFile(&base, text.data(), FTPPARSE_LONG, nullptr, &kind);
                expectFields(alone, want);
                EXPECT_EQ(kind, ListingLine::Entry);
                LIB_FTPDeleteFileList(&base, &alone);
            }
            // The first pass must find the family from the line's shape and store it in the
            // reader; the second starts with the family named and must leave it so. Both end in
            // the same check of reader.family.
            for (ListingFamily named : {ListingFamily::Unknown, family}) {
                // A fresh reader for each pass, so that a family found from one line cannot help
                // to read the next.
                ListingReader reader;
                reader.family = named;
                kind = ListingLine::NoMemory;
                FTPFileEntry *entry = read(reader, want.line, &kind);
                expectFields(entry, want);
                EXPECT_EQ(kind, ListingLine::Entry);
                EXPECT_EQ(reader.family, family) << "the family found from the line";
                LIB_FTPDeleteFileList(&base, &entry);
            }
        }
    }

    /* Lines that give no entry, each as `want` says, read alone and in a listing of `family`. */
    void expectNoEntries(ListingFamily family, const std::vector<const char *> &lines,
                         ListingLine want) {
        // Unlike expectTable, this does not try a reader of unknown family: the lines are read
        // alone and with their own family named.
        for (const char *line : lines) {
            SCOPED_TRACE(::testing::Message() << "line '" << line << "'");
            std::vector<char> text(line, line + strlen(line) + 1);
            // Preset to the opposite of what is wanted, so a kind left unset shows up as a
            // failure.
            ListingLine kind = ListingLine::Entry;
            if (family != ListingFamily::NetWare) {
                EXPECT_EQ(FTPAddFile(&base, text.data(), FTPPARSE_LONG, nullptr, &kind), nullptr);
                EXPECT_EQ(kind, want);
            }
            ListingReader reader;
            reader.family = family;
            kind = ListingLine::Entry;
            EXPECT_EQ(read(reader, line, &kind), nullptr);
            EXPECT_EQ(kind, want);
            // A refused line must not stay behind as a held VMS name, where it would be joined
            // with the next line or be reported a second time.
            EXPECT_EQ(takeUnreadHeldLine(&reader), nullptr);
        }
    }

    // Starts zeroed, as these tests need no session or open library around the reader.
    LibBase base = {};
    size_t liveBefore = 0;
};

constexpr uint32_t kFile = FTPENTRY_FILE;
constexpr uint32_t kDir = FTPENTRY_DIR;

// Dates are month first, so "01-02-27" is 2 January 2027. The AM or PM may touch the time, stand
// apart or be missing, in which case hours run to 24-hour values such as 22:30. Thousands
// separators are dropped: "1,234,567" and "1.234.567" both give 1234567. Blanks inside a name are
// kept.
TEST_F(ListingFamilies, DosLines) {
    expectTable(ListingFamily::Dos,
                {
                    {"01-02-27  10:30AM       <DIR>          name\r\n", "name", kDir, 0,
                     utc(2027, 1, 2, 10, 30), "01-02-27", ""},
                    {"12-20-24  10:35PM                 1234 notes.txt\n", "notes.txt", kFile, 1234,
                     utc(2024, 12, 20, 22, 35), "12-20-24", ""},
                    /* 12 AM is midnight, 12 PM noon */
                    {"12-20-24  12:05AM       5 midnight.txt\n", "midnight.txt", kFile, 5,
                     utc(2024, 12, 20, 0, 5), "12-20-24", ""},
                    {"12-20-24  12:05pm       5 noon.txt\n", "noon.txt", kFile, 5,
                     utc(2024, 12, 20, 12, 5), "12-20-24", ""},
                    {"01-02-2027  22:30    <DIR>          Program Files\n", "Program Files", kDir,
                     0, utc(2027, 1, 2, 22, 30), "01-02-2027", ""},
                    {"03-04-2025  09:15     1,234,567 big.iso\n", "big.iso", kFile, 1234567,
                     utc(2025, 3, 4, 9, 15), "03-04-2025", ""},
                    {"03-04-2025  09:15     1.234.567 dots.iso\n", "dots.iso", kFile, 1234567,
                     utc(2025, 3, 4, 9, 15), "03-04-2025", ""},
                    {"03-04-25  9:15 AM    42 marker apart.txt\n", "marker apart.txt", kFile, 42,
                     utc(2025, 3, 4, 9, 15), "03-04-25", ""},
                    /* two-digit years: 70 to 99 of the 1900s, 00 to 69 of the 2000s */
                    {"12-31-37  11:59PM   7 late.txt\n", "late.txt", kFile, 7,
                     utc(2037, 12, 31, 23, 59), "12-31-37", ""},
                    {"12-31-98  11:59PM   7 old.txt\n", "old.txt", kFile, 7,
                     utc(1998, 12, 31, 23, 59), "12-31-98", ""},
                    {"01-01-70  12:00AM   7 epoch.txt\n", "epoch.txt", kFile, 7,
                     utc(1970, 1, 1, 0, 0), "01-01-70", ""},
                });
    // Each line is a near miss in one field. Hour 13 is refused because it has a PM, though 22:30
    // without one is accepted above. Separators must split off groups of three and be of one kind.
    // The day is checked against its month, so February 30 is refused here, whereas parseFTPDate
    // lets a day run on into the next month.
    expectNoEntries(ListingFamily::Dos,
                    {
                        "13-01-24  10:30AM  <DIR>  month-13\n",
                        "02-30-24  10:30AM  <DIR>  february-30\n",
                        "01-02-24  13:30PM  5 hour-13-pm\n",
                        "01-02-24  10:61AM  5 minute-61\n",
                        "01-02-24  10:30AM  12,34 bad-groups\n",
                        "01-02-24  10:30AM  1,234.567 mixed-separators\n",
                        "01-02-24  10:30AM  <DIR>\n",
                        "01-02-243  10:30AM  5 three-digit-year\n",
                    },
                    ListingLine::NotUnderstood);
}

// The facts between the plus sign and the tab are separated by commas, and what follows the tab is
// the name, blanks included. A "/" makes a directory, "m" gives seconds since 1970, "s" the size,
// and "up644" becomes "rw-r--r--". An entry without "/" or "r" still counts as a file, and missing
// facts give zero or empty fields.
TEST_F(ListingFamilies, EplfLines) {
    expectTable(ListingFamily::Eplf,
                {
                    {"+i8388621.29609,m824255902,/,\tdev\r\n", "dev", kDir, 0, 824255902, "", ""},
                    {"+i8388621.44468,m839956783,r,s10376,\tRFCEPLF\n", "RFCEPLF", kFile, 10376,
                     839956783, "", ""},
                    {"+m1700000000,s42,up644,,\tperm and blank.txt\n", "perm and blank.txt", kFile,
                     42, 1700000000, "", "rw-r--r--"},
                    /* past 2038: the 64-bit time keeps it */
                    {"+r,\tnothing-known\n", "nothing-known", kFile, 0, 0, "", ""},
                });
    // A fact that is recognised but malformed spoils the whole line rather than being skipped:
    // "s12x" is no number, and the 9 in "up9" is no octal digit. The tab and a name after it are
    // both required.
    expectNoEntries(ListingFamily::Eplf,
                    {"+s12x,\tbad-size\n", "+r,s5 no tab\n", "+up9,\tbad-mode\n", "+r,\t\n"},
                    ListingLine::NotUnderstood);
}

// Sizes are blocks of 512 bytes, and of "2/4" the used count before the slash is taken: 2 * 512 =
// 1024. The version goes, a leading "[VMSSERV.FILES]" goes, and ".DIR" goes once it has made the
// entry a directory. The first of the four protection groups is passed over and the other three
// become rwx: "(RWED,RWED,,)" gives "rwx------". Hundredths of a second are cut off.
TEST_F(ListingFamilies, VmsLines) {
    expectTable(
        ListingFamily::Vms,
        {
            {"CORE.DIR;1          1  8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)\r\n", "CORE", kDir,
             0, utc(1996, 9, 8, 16, 9), "8-SEP-1996", "rwxr-xr-x"},
            {"00README.TXT;1      2 30-DEC-1996 17:44 [SYSTEM] (RWED,RWED,RE,RE)\n", "00README.TXT",
             kFile, 1024, utc(1996, 12, 30, 17, 44), "30-DEC-1996", "rwxr-xr-x"},
            {"CIM_ALL.MEM;5        2/4     21-APR-1998 11:01:17  [CIM,MIZOTE]\n", "CIM_ALL.MEM",
             kFile, 1024, utc(1998, 4, 21, 11, 1) + 17, "21-APR-1998", ""},
            {"[VMSSERV.FILES]ALARM.DIR;1 1/3 5-MAR-1993 18:09\n", "ALARM", kDir, 0,
             utc(1993, 3, 5, 18, 9), "5-MAR-1993", ""},
            {"FOO.BAR;1 4 5-MAR-1993 18:09:01.12\n", "FOO.BAR", kFile, 2048,
             utc(1993, 3, 5, 18, 9) + 1, "5-MAR-1993", ""},
            {"BIG.DAT;32767   123/129  31-Dec-1999 23:59:59.99  [OWNER]  (RWED,RWED,,)\n",
             "BIG.DAT", kFile, 123 * 512, utc(1999, 12, 31, 23, 59) + 59, "31-Dec-1999",
             "rwx------"},
        });
    // Lines a VMS server prints around its entries, among them a protection that wrapped onto a
    // line of its own. They count as understood, so they must give NoEntry and not raise the
    // unread count.
    expectNoEntries(ListingFamily::Vms,
                    {
                        "Directory DISK$USER:[ANONYMOUS]\n",
                        "Total of 3 files, 126/129 blocks.\n",
                        "Grand total of 2 directories, 5 files, 126/129 blocks.\n",
                        "(RWED,RWED,RE,)\n",
                    },
                    ListingLine::NoEntry);
    // These begin like an entry but have a bad day, version or size, or an error text where the
    // size belongs. They must not be mistaken for a name waiting for its second line, which is why
    // expectNoEntries also asks for a held line.
    expectNoEntries(ListingFamily::Vms,
                    {
                        "FILE.TXT;1   2  31-FEB-1999 10:00 [SYSTEM]\n",
                        "FILE.TXT;x   2  8-SEP-1996 16:09 [SYSTEM]\n",
                        "FILE.TXT;1   2a 8-SEP-1996 16:09 [SYSTEM]\n",
                        "FILE.TXT;1   %RMS-E-PRV, insufficient privilege or file protection\n",
                    },
                    ListingLine::NotUnderstood);
}

// Data set lines are told apart by their organisation: PO, PO-E, GDG and "Pseudo Directory" give
// directories, while PS, VSAM, migrated and tape data sets give files. Sizes stay 0, as tracks and
// record lengths give no byte count. "**NONE**" means no date. Of a member's two dates the second,
// the change, is used: 2004/12/23 and not 2004/12/22. Quotes around a name are dropped.
TEST_F(ListingFamilies, MvsLines) {
    expectTable(ListingFamily::Mvs,
                {
                    {"WYOSPT 3420   2003/03/18  1   15  FB      80  3120  PO  WYOSPT.SCHEDULE\r\n",
                     "WYOSPT.SCHEDULE", kDir, 0, utc(2003, 3, 18), "2003/03/18", ""},
                    {"PSMLB3 3390   2006/06/29  1   45  FB      80 27920  PS  IBMUSER.CLIST\n",
                     "IBMUSER.CLIST", kFile, 0, utc(2006, 6, 29), "2006/06/29", ""},
                    {"JXSIB1 3390   2000/12/27  1  810  FB     240 24000  PO-E  USER.PDSE\n",
                     "USER.PDSE", kDir, 0, utc(2000, 12, 27), "2000/12/27", ""},
                    {"JXSW01 3390   2000/12/27  1    5  VBA    240  3120  PS  'USER.QUOTED'\n",
                     "USER.QUOTED", kFile, 0, utc(2000, 12, 27), "2000/12/27", ""},
                    {"Migrated                                                SOME.DATASET\n",
                     "SOME.DATASET", kFile, 0, 0, "", ""},
                    {"B1N231 Tape                                             MDXB.BACKUP\n",
                     "MDXB.BACKUP", kFile, 0, 0, "", ""},
                    {"ARCIVE Not Direct Access Device                         KJ.IOP998.ERROR.PL\n",
                     "KJ.IOP998.ERROR.PL", kFile, 0, 0, "", ""},
                    {"VSM123 3390   **NONE**    1   45  ?        0     0 NONE NEW.VLOG.G0120V00\n",
                     "NEW.VLOG.G0120V00", kFile, 0, 0, "", ""},
                    {"                                                       GDG  NEW.VLOG\n",
                     "NEW.VLOG", kDir, 0, 0, "", ""},
                    {"VSM007 3390                                        VSAM MOON.DDIR.D\n",
                     "MOON.DDIR.D", kFile, 0, 0, "", ""},
                    {"                                        Pseudo Directory  USER1.PROJECT\n",
                     "USER1.PROJECT", kDir, 0, 0, "", ""},
                    {"IEFBR14   000008   00000A          01 FO RN RU            24    24\n",
                     "IEFBR14", kFile, 0, 0, "", ""},
                    {"ADDCACHE  01.01 2004/12/22 2004/12/23 14:53    28    28     0 IBMUSER\n",
                     "ADDCACHE", kFile, 0, utc(2004, 12, 23, 14, 53), "2004/12/23", ""},
                    {"$MEMBER   01.12 2019/01/02 2020/02/29 08:01:09  100   90     5 USER1\n",
                     "$MEMBER", kFile, 0, utc(2020, 2, 29, 8, 1) + 9, "2020/02/29", ""},
                });
    // Three headings, for data sets, for source members and for load modules. They are understood
    // and list nothing.
    expectNoEntries(ListingFamily::Mvs,
                    {
                        "Volume Unit    Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname\n",
                        " Name     VV.MM   Created       Changed      Size  Init   Mod   Id\n",
                        " Name      Size   TTR   Alias-of AC --------- Attributes --------- Amode "
                        "Rmode\n",
                    },
                    ListingLine::NoEntry);
    // A broken field refuses the line: month 13, a name that starts with a dot, and hour 25.
    expectNoEntries(ListingFamily::Mvs,
                    {
                        "WYOSPT 3420   2003/13/18  1   15  FB      80  3120  PO  BAD.MONTH\n",
                        "WYOSPT 3420   2003/03/18  1   15  FB      80  3120  PO  .LEADING.DOT\n",
                        "ADDCACHE  01.01 2004/12/22 2004/12/23 25:53  28  28  0 IBMUSER\n",
                    },
                    ListingLine::NotUnderstood);
}

// The word with the star decides the type: *DIR, *FLR and *LIB give directories, *STMF, *FILE and
// *MEM files. A slash at the end of the name is dropped, and a directory's listed size is replaced
// by 0. The date order varies: "02/23/21" is month first, "21/09/20" year first because 21 can be
// no month, and "23.02.2021" day first. A *MEM line may lack size and date.
TEST_F(ListingFamilies, Os400Lines) {
    expectTable(ListingFamily::Os400,
                {
                    {"QSYS            77824 02/23/21 15:09:55 *DIR       QSYS.LIB/\r\n", "QSYS.LIB",
                     kDir, 0, utc(2021, 2, 23, 15, 9) + 55, "02/23/21", ""},
                    {"QDOC            28672 01/15/21 20:43:24 *FLR       QDOC/\n", "QDOC", kDir, 0,
                     utc(2021, 1, 15, 20, 43) + 24, "01/15/21", ""},
                    {"QSYS                0 21/09/20 10:00:04 *LIB       QGPL.LIB\n", "QGPL.LIB",
                     kDir, 0, utc(2021, 9, 20, 10, 0) + 4, "21/09/20", ""},
                    {"PEP              4019 07/13/21 10:29:18 *STMF      read me.txt\n",
                     "read me.txt", kFile, 4019, utc(2021, 7, 13, 10, 29) + 18, "07/13/21", ""},
                    {"CFG             36864 23.02.2021 15:18:27 *FILE      QCFG.FILE\n",
                     "QCFG.FILE", kFile, 36864, utc(2021, 2, 23, 15, 18) + 27, "23.02.2021", ""},
                    {"CFG                                     *MEM       QCFG.FILE/QCFG.MBR\n",
                     "QCFG.FILE/QCFG.MBR", kFile, 0, 0, "", ""},
                });
    // A day that its month does not have, a missing name, and a type word without its star.
    expectNoEntries(ListingFamily::Os400,
                    {
                        "QSYS  77824 02/30/21 15:09:55 *DIR  BAD.DAY/\n",
                        "QSYS  77824 02/23/21 15:09:55 *DIR\n",
                        "QSYS  77824 02/23/21 15:09:55 DIR  NO.STAR/\n",
                    },
                    ListingLine::NotUnderstood);
}

// Attribute letters before the date become perms, and the word DIR makes a directory whose listed
// size, such as 512, is not kept. Dates are month first with a year of two or four digits.
TEST_F(ListingFamilies, Os2Lines) {
    expectTable(ListingFamily::Os2,
                {
                    {"           0           DIR   05-12-21   16:44  PSFONTS\r\n", "PSFONTS", kDir,
                     0, utc(2021, 5, 12, 16, 44), "05-12-21", ""},
                    {"       36611      A          05-23-21   14:17  README.TXT\n", "README.TXT",
                     kFile, 36611, utc(2021, 5, 23, 14, 17), "05-23-21", "A"},
                    {"         512      RH   DIR   12-09-2021   09:43  hidden dir\n", "hidden dir",
                     kDir, 0, utc(2021, 12, 9, 9, 43), "12-09-2021", "RH"},
                });
    // X is no known attribute letter, so it refuses the line instead of being skipped. The last
    // line ends before its name.
    expectNoEntries(ListingFamily::Os2,
                    {
                        "       36611      A          05-32-21   14:17  BAD.DAY\n",
                        "       36611      X          05-23-21   14:17  BAD.ATTRIBUTE\n",
                        "       36611      A          05-23-21   14:17\n",
                    },
                    ListingLine::NotUnderstood);
}

// The date has the Unix form. Without a year it takes the clock's, even if that lies ahead: "Oct
// 20 15:27" is expected in 2024 though the clock stands at June. Where a year is listed, the time
// is midnight.
TEST_F(ListingFamilies, NetWareLines) {
    expectTable(
        ListingFamily::NetWare,
        {
            {"d [R----F--] supervisor            512       Jan 16 18:53    login\r\n", "login",
             kDir, 0, utc(2024, 1, 16, 18, 53), "Jan 16 18:53", "R----F--"},
            {"- [RWCEAFMS] rhesus             214059       Oct 20 15:27    cx.exe\n", "cx.exe",
             kFile, 214059, utc(2024, 10, 20, 15, 27), "Oct 20 15:27", "RWCEAFMS"},
            {"- [RWCEAFMS] jrd                   512 Jul 26  2019 old file.txt\n", "old file.txt",
             kFile, 512, utc(2019, 7, 26), "Jul 26  2019", "RWCEAFMS"},
        });
    // An unknown month refuses the line here, whereas parseFTPDate on its own would take "Foo" for
    // December.
    expectNoEntries(ListingFamily::NetWare,
                    {
                        "d [R----F--] supervisor  512  Foo 16 18:53  bad-month\n",
                        "d [R----F--] supervisor  512  Jan 16 18:53\n",
                    },
                    ListingLine::NotUnderstood);
}

// The file code before the size may have a letter in front of it, as in "O  101", and the owner
// may hold a blank, as in "244, 10"; neither may shift the fields after it. The quoted security
// text becomes perms without its quotes.
TEST_F(ListingFamilies, NonStopLines) {
    expectTable(ListingFamily::NonStop,
                {
                    {"ALV           101             2522 27-Aug-02 13:57:10 155,106 \"nnnn\"\r\n",
                     "ALV", kFile, 2522, utc(2002, 8, 27, 13, 57) + 10, "27-Aug-02", "nnnn"},
                    {"TACLCSTM   O  101             101  4-Mar-01  23:50:06 255,255 \"oooo\"\n",
                     "TACLCSTM", kFile, 101, utc(2001, 3, 4, 23, 50) + 6, "4-Mar-01", "oooo"},
                    {"FILE4      101            16384 15-Aug-14 11:44:56 244, 10 \"nunu\"\n",
                     "FILE4", kFile, 16384, utc(2014, 8, 15, 11, 44) + 56, "15-Aug-14", "nunu"},
                });
    expectNoEntries(ListingFamily::NonStop,
                    {"File         Code             EOF  Last Modification    Owner  RWEP\n"},
                    ListingLine::NoEntry);
    // June has no 31st, the security text needs its quotes, and the two numbers of the owner need
    // their comma.
    expectNoEntries(ListingFamily::NonStop,
                    {
                        "ALV  101  2522 31-Jun-02 13:57:10 155,106 \"nnnn\"\n",
                        "ALV  101  2522 27-Aug-02 13:57:10 155,106 nnnn\n",
                        "ALV  101  2522 27-Aug-02 13:57:10 155 106 \"nnnn\"\n",
                    },
                    ListingLine::NotUnderstood);
}

// Name and type are joined by a dot. With fixed records (F) the size is length times count, 80 *
// 41 = 3280; with variable ones (V) the length is just an upper limit, so the size stays 0. A
// three-digit year counts from 1900: "1/03/102" is 3 January 2002. Directories have no type and
// show dashes for the numbers.
TEST_F(ListingFamilies, ZvmLines) {
    expectTable(
        ListingFamily::Zvm,
        {
            {"PROFILE  EXEC     V         75          8          1 1999-10-11 14:39:23 -\r\n",
             "PROFILE.EXEC", kFile, 0, utc(1999, 10, 11, 14, 39) + 23, "1999-10-11", ""},
            {"README   FILE     F         80         41          2 2000-03-14 10:22:05 TCP291\n",
             "README.FILE", kFile, 80 * 41, utc(2000, 3, 14, 10, 22) + 5, "2000-03-14", ""},
            {"AUTHORS           DIR        -          -          - 1999-09-20 10:31:11 -\n",
             "AUTHORS", kDir, 0, utc(1999, 9, 20, 10, 31) + 11, "1999-09-20", ""},
            /* older releases: the file mode, and dates month first */
            {"MAIL     PROFILE   A2 F      80     1      1       10/14/22  16:12:27\n",
             "MAIL.PROFILE", kFile, 80, utc(2022, 10, 14, 16, 12) + 27, "10/14/22", ""},
            {"BADY2K   TEXT      A0 V      1      1      1       1/03/102  10:11:12\n",
             "BADY2K.TEXT", kFile, 0, utc(2002, 1, 3, 10, 11) + 12, "1/03/102", ""},
            {"AUTHORS            A1 DIR    -      -      -       9/20/21   10:31:11\n", "AUTHORS",
             kDir, 0, utc(2021, 9, 20, 10, 31) + 11, "9/20/21", ""},
        });
    expectNoEntries(
        ListingFamily::Zvm,
        {
            "PROFILE  EXEC     V         75          8          1 1999-10-32 14:39:23\n",
            "PROFILE  EXEC     V         75          x          1 1999-10-11 14:39:23\n",
        },
        ListingLine::NotUnderstood);
}

// The names are matched without regard to case, as "unix" shows. An empty, unfamiliar or null
// system type gives Unknown, so a caller that has not asked SYST can pass what it has.
TEST_F(ListingFamilies, SystemTypesNameTheirFamilies) {
    const struct {
        const char *systemType;
        ListingFamily family;
    } cases[] = {
        {"UNIX", ListingFamily::Unix},       {"Windows_NT", ListingFamily::Dos},
        {"VMS", ListingFamily::Vms},         {"MVS", ListingFamily::Mvs},
        {"OS/400", ListingFamily::Os400},    {"OS/2", ListingFamily::Os2},
        {"NETWARE", ListingFamily::NetWare}, {"NONSTOP", ListingFamily::NonStop},
        {"z/VM", ListingFamily::Zvm},        {"unix", ListingFamily::Unix},
        {"", ListingFamily::Unknown},        {"Plan9", ListingFamily::Unknown},
        {nullptr, ListingFamily::Unknown},
    };
    // The message replaces a null name, because a null char pointer must not be streamed.
    for (const auto &c : cases)
        EXPECT_EQ(familyOfSystem(c.systemType), c.family) << (c.systemType ? c.systemType : "null");
}

/* One listing of many shapes: each line is read by its own family, whatever the first line's
 * family was. */
TEST_F(ListingFamilies, AMixedListingIsReadLineByLine) {
    // Parallel to names below: the line and the name at the same index belong together, and a null
    // name marks the line that must not be understood.
    const char *lines[] = {
        "01-02-27  10:30AM       <DIR>          windows\n",
        "-rw-r--r--   1 user group      512 Jan  5  2020 unix.txt\n",
        "CORE.DIR;1          1  8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)\n",
        "garbage that no family reads\n",
        "+m824255902,s7,\teplf\n",
        "d [R----F--] supervisor            512       Jan 16 18:53    netware\n",
        "README   FILE     F         80         41          2 2000-03-14 10:22:05 -\n",
    };
    const char *names[] = {"windows", "unix.txt", "CORE",       nullptr,
                           "eplf",    "netware",  "README.FILE"};
    // One reader for the whole loop, which is the point of the test: the family set by the first
    // line must not stop the later ones from being tried as others.
    ListingReader reader;
    for (size_t at = 0; at < sizeof lines / sizeof lines[0]; at++) {
        SCOPED_TRACE(lines[at]);
        ListingLine kind = ListingLine::NoMemory;
        FTPFileEntry *entry = read(reader, lines[at], &kind);
        if (names[at] == nullptr) {
            EXPECT_EQ(entry, nullptr);
            EXPECT_EQ(kind, ListingLine::NotUnderstood);
        } else {
            ASSERT_NE(entry, nullptr);
            EXPECT_STREQ(entry->name, names[at]);
            EXPECT_EQ(kind, ListingLine::Entry);
        }
        // Also reached after the line that was not understood, with a null list.
        LIB_FTPDeleteFileList(&base, &entry);
    }
    // Later lines of other families leave it alone, so reader.family says which family to try
    // first and not what the last line was.
    EXPECT_EQ(reader.family, ListingFamily::Dos) << "the first entry's family";
}

// A long VMS name stands on a line alone and its size, date and protection follow on the next. The
// reader keeps the name in between, so both lines must go through the same reader.
TEST_F(ListingFamilies, VmsEntriesOverTwoLines) {
    ListingReader reader;
    ListingLine kind = ListingLine::Entry;
    EXPECT_EQ(read(reader, "A_VERY_LONG_FILE_NAME_INDEED.TXT;12\r\n", &kind), nullptr);
    EXPECT_EQ(kind, ListingLine::NoEntry) << "held for the next line";
    FTPFileEntry *entry = read(
        reader, "                    9  8-SEP-1996 16:09:30 [SYSTEM] (RWED,RWED,RE,)\n", &kind);
    // The name comes from the first line and the rest from the second: 9 blocks give 4608 bytes,
    // and the empty last group of "(RWED,RWED,RE,)" gives "---" for the world.
    expectFields(entry, {"", "A_VERY_LONG_FILE_NAME_INDEED.TXT", kFile, 9 * 512,
                         utc(1996, 9, 8, 16, 9) + 30, "8-SEP-1996", "rwxr-x---"});
    EXPECT_EQ(kind, ListingLine::Entry);
    // The reader began as Unknown, so the held name together with its second line is enough to
    // settle the family.
    EXPECT_EQ(reader.family, ListingFamily::Vms);
    LIB_FTPDeleteFileList(&base, &entry);

    /* A held name that the next line does not complete is not understood, and the next line
     * is read for itself. */
    EXPECT_EQ(read(reader, "LONELY_NAME.DIR;1\n", &kind), nullptr);
    // This line has a name of its own, so it cannot complete the held one. One read thus settles
    // two lines: it returns this entry and sets the held name aside as unread.
    entry = read(reader, "SHORT.TXT;1   2  8-SEP-1996 16:09 [SYSTEM]\n", &kind);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, "SHORT.TXT");
    LIB_FTPDeleteFileList(&base, &entry);
    // Gives the whole line with its newline, as it was read. The text stays with the reader: the
    // test does not free it, and the allocation count in TearDown still has to match.
    EXPECT_STREQ(takeUnreadHeldLine(&reader), "LONELY_NAME.DIR;1\n");
    EXPECT_EQ(takeUnreadHeldLine(&reader), nullptr) << "given once";

    /* and so is one still held when the listing ends */
    EXPECT_EQ(read(reader, "LAST_NAME.TXT;3\n", &kind), nullptr);
    // Tells the reader that no further line will come. Without it the name would still be waiting
    // for its second line instead of counting as unread.
    finishListing(&reader);
    EXPECT_STREQ(takeUnreadHeldLine(&reader), "LAST_NAME.TXT;3\n");
}

/* A word alone is a member's name only in a listing known to be MVS: elsewhere it could be
 * anything. */
TEST_F(ListingFamilies, MvsMembersNamedAloneOnlyInAnMvsListing) {
    // The family is set from the system type before the first line, as a session does after SYST.
    // A name alone has no shape that could settle it.
    ListingReader mvs;
    mvs.family = familyOfSystem("MVS");
    ListingLine kind = ListingLine::NoMemory;
    FTPFileEntry *entry = read(mvs, "MEMBER1\r\n", &kind);
    expectFields(entry, {"", "MEMBER1", kFile, 0, 0, "", ""});
    LIB_FTPDeleteFileList(&base, &entry);

    ListingReader unknown;
    EXPECT_EQ(read(unknown, "MEMBER1\n", &kind), nullptr);
    EXPECT_EQ(kind, ListingLine::NotUnderstood);
    // Even in an MVS listing the word must be a possible member name, which has at most 8
    // characters; this one has 11.
    EXPECT_EQ(read(mvs, "TOOLONGNAME\n", &kind), nullptr);
    EXPECT_EQ(kind, ListingLine::NotUnderstood);
}

/* SYST names a family and the server lists in Unix shapes all the same: IIS can be set so,
 * and z/OS says MVS also in its Unix file system. */
TEST_F(ListingFamilies, TheNamedFamilyFallsBackToTheOthers) {
    // The named family is tried first, and a line it cannot read must still reach the Unix reader.
    // A new reader per name keeps the cases apart.
    for (const char *systemType : {"Windows_NT", "MVS", "VMS", "OS/400"}) {
        SCOPED_TRACE(systemType);
        ListingReader reader;
        reader.family = familyOfSystem(systemType);
        ListingLine kind = ListingLine::NoMemory;
        FTPFileEntry *entry =
            read(reader, "drwxr-xr-x   2 user group      512 Jan 12 10:30 src\n", &kind);
        expectFields(entry,
                     {"", "src", kDir, 0, utc(2024, 1, 12, 10, 30), "Jan 12 10:30", "rwxr-xr-x"});
        LIB_FTPDeleteFileList(&base, &entry);
        // The fallback holds for lines around the entries too: the Unix total is understood under
        // a foreign family and must not count as unread.
        EXPECT_EQ(read(reader, "total 8\n", &kind), nullptr);
        EXPECT_EQ(kind, ListingLine::NoEntry);
    }
}

// Running out of memory must stay distinct from a line that cannot be read, and must leave the
// reader fit for the next line.
TEST_F(ListingFamilies, AFailedAllocationCostsItsLineOnly) {
    ListingReader reader;
    ListingLine kind = ListingLine::Entry;
    // Makes the next allocation fail, and just that one: the second line below is read with no
    // reset in between.
    HostFailAllocation(1);
    EXPECT_EQ(read(reader, "01-02-27  10:30AM       <DIR>          first\n", &kind), nullptr);
    EXPECT_EQ(kind, ListingLine::NoMemory);
    // The same reader goes on. TearDown's count also shows that the failed line left nothing
    // allocated behind.
    FTPFileEntry *entry = read(reader, "01-02-27  10:30AM       <DIR>          second\n", &kind);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, "second");
    LIB_FTPDeleteFileList(&base, &entry);
}

} // namespace

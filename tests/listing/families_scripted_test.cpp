// Listings of the other families through the scripted server, the session having asked SYST
// first: each family's listing read whole, with its headings and totals listing nothing and
// counted as understood; a VMS entry over two lines; MVS members named alone; a listing whose
// SYST names no family read by its first lines. Every session checks that nothing leaked.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/host/dos.h"
#include "skiff/host/testing.h"
#include "skiff/skiff.h"
#include "tests/listing/retrieval_session.h"
#include "tests/listing/utc.h"

using controltest::Session;
using listingtest::kListingSession;

namespace {

// One scripted session: the raw SYST reply, the listing sent over the data connection, and what
// must come out of the two. The system type is the first word after the reply code, so "215 VMS
// system type." gives "VMS".
struct FamilyListing {
    const char *systReply;
    const char *systemType; /* as the handle keeps it */
    std::string listing;
    std::vector<std::string> entries; /* "name|type|size|mtime" */
    // Lines the client must report as not understood. Headings and totals do not count here, so
    // the VMS case with its "Directory" and "Total of" lines still expects 0.
    int32_t unread;
};

// Puts an entry's fields into one string, so that a whole listing is checked by a single vector
// comparison and a mismatch prints readably. The time is taken from mtime64; mtime is not looked
// at here.
std::string brief(const FTPFileEntry *entry) {
    return std::string(entry->name) + "|" + std::to_string(entry->type) + "|" +
           std::to_string(entry->size) + "|" + std::to_string(entry->mtime64);
}

// Builds the same string from expected values. Field order and separators must stay the same as in
// the overload above, or no case would compare equal.
std::string brief(const char *name, uint32_t type, int64_t size, int64_t mtime) {
    return std::string(name) + "|" + std::to_string(type) + "|" + std::to_string(size) + "|" +
           std::to_string(mtime);
}

// Fixes the clock at 15 June 2024, because a listed date may lack its year: the NetWare line's
// "Jan 16 18:53" can then be expected in 2024.
class FamilyRetrieval : public ::testing::Test {
  protected:
    void SetUp() override { HostSetClock(utc(2024, 6, 15, 12)); }
    void TearDown() override { HostClearClock(); }
};

// Expected sizes are in bytes, worked out from each family's units: 3 VMS blocks of 512 give 1536,
// and 41 z/VM records of fixed length 80 give 3280. The MVS lines give no size in bytes, so their
// entries expect 0. Seconds are added to the result of utc where the listing shows them.
TEST_F(FamilyRetrieval, EachFamilysListingAfterItsSyst) {
    const FamilyListing cases[] = {
        {"215 Windows_NT\r\n",
         "Windows_NT",
         "01-02-27  10:30AM       <DIR>          folder\r\n"
         "12-20-24  10:35PM                 1234 notes.txt\r\n",
         {brief("folder", FTPENTRY_DIR, 0, utc(2027, 1, 2, 10, 30)),
          brief("notes.txt", FTPENTRY_FILE, 1234, utc(2024, 12, 20, 22, 35))},
         0},
        {"215 VMS system type.\r\n",
         "VMS",
         "\r\nDirectory DISK$USER:[ANONYMOUS]\r\n\r\n"
         "CORE.DIR;1          1  8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)\r\n"
         "A_NAME_TOO_LONG_FOR_ITS_COLUMN.TXT;2\r\n"
         "                    3 30-DEC-1996 17:44:01 [SYSTEM] (RWED,RWED,RE,RE)\r\n"
         "\r\nTotal of 2 files, 4/8 blocks.\r\n",
         {brief("CORE", FTPENTRY_DIR, 0, utc(1996, 9, 8, 16, 9)),
          brief("A_NAME_TOO_LONG_FOR_ITS_COLUMN.TXT", FTPENTRY_FILE, 1536,
                utc(1996, 12, 30, 17, 44) + 1)},
         0},
        {"215 MVS is the operating system of this server. FTP Server is running on z/OS.\r\n",
         "MVS",
         " Name     VV.MM   Created       Changed      Size  Init   Mod   Id\r\n"
         "ADDCACHE  01.01 2004/12/22 2004/12/23 14:53    28    28     0 IBMUSER\r\n"
         "LOADMOD\r\n",
         {brief("ADDCACHE", FTPENTRY_FILE, 0, utc(2004, 12, 23, 14, 53)),
          brief("LOADMOD", FTPENTRY_FILE, 0, 0)},
         0},
        {"215 OS/400 is the remote operating system. The TCP/IP version is \"V7R1M0\".\r\n",
         "OS/400",
         "QSYS            77824 02/23/21 15:09:55 *DIR       QSYS.LIB/\r\n"
         "PEP              4019 07/13/21 10:29:18 *STMF      README.txt\r\n",
         {brief("QSYS.LIB", FTPENTRY_DIR, 0, utc(2021, 2, 23, 15, 9) + 55),
          brief("README.txt", FTPENTRY_FILE, 4019, utc(2021, 7, 13, 10, 29) + 18)},
         0},
        {"215 OS/2\r\n",
         "OS/2",
         "       36611      A          05-23-21   14:17  README.TXT\r\n",
         {brief("README.TXT", FTPENTRY_FILE, 36611, utc(2021, 5, 23, 14, 17))},
         0},
        {"215 NETWARE Type: L8\r\n",
         "NETWARE",
         "d [R----F--] supervisor            512       Jan 16 18:53    login\r\n",
         {brief("login", FTPENTRY_DIR, 0, utc(2024, 1, 16, 18, 53))},
         0},
        {"215 NONSTOP Type: L8\r\n",
         "NONSTOP",
         "File         Code             EOF  Last Modification    Owner  RWEP\r\n"
         "ALV           101             2522 27-Aug-02 13:57:10 155,106 \"nnnn\"\r\n",
         {brief("ALV", FTPENTRY_FILE, 2522, utc(2002, 8, 27, 13, 57) + 10)},
         0},
        {"215 z/VM is the operating system of this server.\r\n",
         "z/VM",
         "README   FILE     F         80         41          2 2000-03-14 10:22:05 TCP291\r\n",
         {brief("README.FILE", FTPENTRY_FILE, 3280, utc(2000, 3, 14, 10, 22) + 5)},
         0},
        /* no family named: the first lines tell, EPLF here */
        {"215 UNKNOWN\r\n",
         "UNKNOWN",
         "+i8388621.29609,m824255902,/,\tdev\r\n+m839956783,r,s10376,\tRFCEPLF\r\n",
         {brief("dev", FTPENTRY_DIR, 0, 824255902),
          brief("RFCEPLF", FTPENTRY_FILE, 10376, 839956783)},
         0},
        /* a VMS name whose second line never came is not understood */
        {"215 VMS\r\n",
         "VMS",
         "CORE.DIR;1          1  8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)\r\n"
         "LAST_NAME.TXT;3\r\n",
         {brief("CORE", FTPENTRY_DIR, 0, utc(1996, 9, 8, 16, 9))},
         1},
    };
    for (const FamilyListing &c : cases) {
        SCOPED_TRACE(c.systReply);
        // A new session per case, so that a system type or an unread count from one family cannot
        // reach the next.
        Session session(kListingSession);
        // The script is laid down before connecting, in the order the client must follow: SYST,
        // then TYPE A, then the passive connection and LIST.
        session.server().expect("SYST", c.systReply);
        session.server().expect("TYPE A", "200 Switching to ASCII mode\r\n");
        session.server().expectPassive();
        session.server()
            .expect("LIST", "150 Here comes the listing\r\n")
            .sendData(c.listing)
            .then("226 Directory send OK.\r\n");
        ASSERT_NE(session.connect(), nullptr);
        char systemType[64] = {0};
        // Has to come before the listing, because this is the call that sends SYST and leaves the
        // system type on the handle, where the next line checks it.
        ASSERT_EQ(LIB_FTPSysType(nullptr, session.handle, systemType, sizeof systemType), 1);
        EXPECT_STREQ(session.handle->systemType, c.systemType);
        FTPFileEntry *list = LIB_FTPDir(nullptr, session.handle, 0, nullptr);
        std::vector<std::string> entries;
        // Copies the entries into strings that outlive the list, so the list can be freed before
        // the comparison.
        for (const FTPFileEntry *entry = list; entry != nullptr; entry = entry->next)
            entries.push_back(brief(entry));
        LIB_FTPDeleteFileList(nullptr, &list);
        EXPECT_EQ(entries, c.entries);
        // The count is kept with the handle, so it can still be asked for after the list is gone.
        // The last case expects 1: "LAST_NAME.TXT;3" was still waiting for its second line when
        // the data ended.
        EXPECT_EQ(LIB_FTPListingUnread(nullptr, session.handle), c.unread);
        session.finish();
    }
}

/* Without SYST the same MVS member named alone is not read: a word alone could be anything. */
TEST_F(FamilyRetrieval, WithoutSystAMemberNamedAloneIsNotUnderstood) {
    // This script has no SYST, so the client has no family to go by when it meets "LOADMOD". In
    // the MVS case above the same line gives an entry.
    Session session(kListingSession);
    session.server().expect("TYPE A", "200 Switching to ASCII mode\r\n");
    session.server().expectPassive();
    session.server()
        .expect("LIST", "150 Here comes the listing\r\n")
        .sendData("LOADMOD\r\n")
        .then("226 Directory send OK.\r\n");
    ASSERT_NE(session.connect(), nullptr);
    // A listing without entries is a null list, so nothing has to be freed. The unread count below
    // is what tells this result from an empty directory.
    EXPECT_EQ(LIB_FTPDir(nullptr, session.handle, 0, nullptr), nullptr);
    EXPECT_EQ(LIB_FTPListingUnread(nullptr, session.handle), 1);
    session.finish();
}

} // namespace

// Listings against the scripted server: what goes on the wire, the entries in server order, the
// lines that give none, failed transfers, the abort flag set from another thread while a line
// is read, and whole-file transfers after a listing. Every session checks at its end that
// nothing leaked.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/host/dos.h"
#include "skiff/host/exec.h"
#include "skiff/host/testing.h"
#include "skiff/host/utility.h"
#include "skiff/skiff.h"
#include "tests/listing/retrieval_session.h"
#include "tests/listing/utc.h"

using controltest::Session;
using listingtest::describeAndRelease;
using listingtest::kListingSession;
using listingtest::namesAndRelease;
using skifftest::Passive;
using skifftest::ScriptedServer;
using skifftest::Step;

using controltest::Failure;
using controltest::lastFailure;

namespace {

// TYPE A, PASV and the listing command; the caller adds the data and the completion reply.
Step &expectListing(ScriptedServer &server, const std::string &command,
                    const char *reply = "150 Here comes the listing\r\n") {
    server.expect("TYPE A", "200 Switching to ASCII mode\r\n");
    server.expectPassive();
    return server.expect(command, reply);
}

std::string entry(const std::string &name, uint32_t type, int64_t size, const std::string &perms,
                  const std::string &dateText, int64_t mtime, const std::string &target = "-") {
    return name + "|" + std::to_string(type) + "|" + std::to_string(size) + "|" + perms + "|" +
           dateText + "|" + std::to_string(mtime) + "|" + target;
}

// Listed times without a year take the year of the clock.
class Listing : public ::testing::Test {
  protected:
    void SetUp() override { HostSetClock(utc(2024, 6, 15, 12)); }
    void TearDown() override {
        HostFailAllocation(0);
        HostClearClock();
    }
};

const std::string kLongListing = "total 12\r\n"
                                 "drwxr-xr-x   3 user group     4096 Jan 12 10:30 .\r\n"
                                 "drwxr-xr-x   9 user group     4096 Jan 12 10:30 ..\r\n"
                                 "drwxr-xr-x   2 user group      512 Jan 12 10:30 src\r\n"
                                 "-rw-r--r--   1 user group      512 Jan  5  2020 notes.txt\r\n"
                                 "lrwxrwxrwx   1 user group       11 Mar  3 09:15 latest -> "
                                 "release-2.1\r\n"
                                 "-rw-r--r--   1 user group     1234 Feb 29  2020 with space\r\n"
                                 "-rw-------   1 user group 5000000000 Dec 31 23:59 big.iso\r\n";

const std::vector<std::string> kLongEntries = {
    entry("src", FTPENTRY_DIR, 0, "rwxr-xr-x", "Jan 12 10:30", utc(2024, 1, 12, 10, 30)),
    entry("notes.txt", FTPENTRY_FILE, 512, "rw-r--r--", "Jan  5  2020", utc(2020, 1, 5)),
    entry("latest", FTPENTRY_LINK, 11, "rwxrwxrwx", "Mar  3 09:15", utc(2024, 3, 3, 9, 15),
          "release-2.1"),
    entry("with space", FTPENTRY_FILE, 1234, "rw-r--r--", "Feb 29  2020", utc(2020, 2, 29)),
    entry("big.iso", FTPENTRY_FILE, 5000000000, "rw-------", "Dec 31 23:59",
          utc(2024, 12, 31, 23, 59)),
};

TEST_F(Listing, DirGivesTheEntriesInServerOrderInBothModes) {
    for (uint32_t mode : {FTP_MODE_PASSIVE, FTP_MODE_ACTIVE}) {
        SCOPED_TRACE(mode == FTP_MODE_PASSIVE ? "passive" : "active");
        Session session(kListingSession);
        session.server().expect("TYPE A", "200 Switching to ASCII mode\r\n");
        if (mode == FTP_MODE_PASSIVE) {
            session.server().expectPassive();
        } else {
            session.server().expectActive();
        }
        session.server()
            .expect("LIST", "150 Here comes the listing\r\n")
            .sendData(kLongListing)
            .then("226 Directory send OK.\r\n");
        ASSERT_NE(session.connect(), nullptr);
        ASSERT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_CONNMODE, mode), 1);
        EXPECT_EQ(describeAndRelease(LIB_FTPDir(nullptr, session.handle, 0, nullptr)),
                  kLongEntries);
        EXPECT_EQ(session.handle->xferBuffer, nullptr);
        EXPECT_EQ(session.handle->dataConn, nullptr);
        EXPECT_STREQ(session.handle->response, "226 Directory send OK.\n");
        session.finish();
    }
}

// A NLST line is a name whatever it holds: '.', '..' and a blank line are entries, all of
// them of the directory type; a last line without its line end keeps its whole name.
TEST_F(Listing, ListKeepsEveryLineAsAName) {
    Session session(kListingSession);
    expectListing(session.server(), "NLST")
        .sendData(".\r\n..\r\nreadme.txt\r\nwith space\r\n\r\nlast-without-end")
        .then("226 Transfer complete\r\n");
    ASSERT_NE(session.connect(), nullptr);
    const std::vector<std::string> expected = {
        entry(".", FTPENTRY_DIR, 0, "", "", 0),
        entry("..", FTPENTRY_DIR, 0, "", "", 0),
        entry("readme.txt", FTPENTRY_DIR, 0, "", "", 0),
        entry("with space", FTPENTRY_DIR, 0, "", "", 0),
        entry("", FTPENTRY_DIR, 0, "", "", 0),
        entry("last-without-end", FTPENTRY_DIR, 0, "", "", 0),
    };
    EXPECT_EQ(describeAndRelease(LIB_FTPList(nullptr, session.handle, nullptr)), expected);
    EXPECT_EQ(session.handle->xferBuffer, nullptr);
    EXPECT_STREQ(session.handle->response, "226 Transfer complete\n");
    session.finish();
}

// A line longer than the buffer gives no entry, and neither does its tail, even where the tail
// reads like a line of its own; the lines around it stay whole.
TEST_F(Listing, LineLongerThanTheBufferIsSkippedWhole) {
    const size_t piece = FTP_RESPONSE_SIZE - 1; // the most one read gives
    const std::string longPrefix = "-rw-r--r-- 1 u g 5 Jan 12 10:30 ";
    const std::string phantomLine = "-rw-r--r-- 1 u g 7 Jan 12 10:30 phantom";
    Session session(kListingSession);
    expectListing(session.server(), "NLST")
        .sendData("a\r\n" + std::string(piece, 'x') + "tail\r\n" + std::string(piece - 1, 'y') +
                  "\r\nb\r\n" + std::string(3 * piece, 'z') + "\r\nc")
        .then("226 Transfer complete\r\n");
    expectListing(session.server(), "LIST")
        .sendData(longPrefix + std::string(piece - longPrefix.size(), 'n') + phantomLine +
                  "\r\n-rw-r--r-- 1 u g 9 Jan 12 10:30 real\r\n")
        .then("226 Directory send OK.\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(namesAndRelease(LIB_FTPList(nullptr, session.handle, nullptr)),
              (std::vector<std::string>{"a", "b", "c"}));
    // Each long line counts once; the one that fits the buffer has a name too long to keep.
    EXPECT_EQ(LIB_FTPListingUnread(nullptr, session.handle), 3);
    EXPECT_EQ(describeAndRelease(LIB_FTPDir(nullptr, session.handle, 0, nullptr)),
              std::vector<std::string>{entry("real", FTPENTRY_FILE, 9, "rw-r--r--", "Jan 12 10:30",
                                             utc(2024, 1, 12, 10, 30))});
    EXPECT_EQ(LIB_FTPListingUnread(nullptr, session.handle), 1);
    session.finish();
}

std::vector<std::string> *statusTexts(Hook *hook) {
    return static_cast<std::vector<std::string> *>(hook->data);
}

intptr_t keepStatusText(Hook *hook, void *, void *message) {
    statusTexts(hook)->emplace_back(static_cast<const char *>(message));
    return 0;
}

// The lines no shape reads are counted for the listing and each is shown as a status text;
// lines that list nothing are neither. The next listing counts afresh.
TEST_F(Listing, LinesNotUnderstoodAreCountedAndShown) {
    Session session(kListingSession);
    expectListing(session.server(), "LIST")
        .sendData("total 3\r\n"
                  "drwxr-xr-x 2 u g 4096 Jan 12 10:30 .\r\n"
                  "drwxr-xr-x 2 u g 4096 Jan 12 10:30 ..\r\n"
                  "\r\n"
                  "type=file;size=5; facts\r\n"
                  "-rw-r--r-- 1 u g 5 Jan 36 10:30 impossible\r\n"
                  "-rw-r--r-- 1 u g 7 Jan 12 10:30 kept\r\n")
        .then("226 Directory send OK.\r\n");
    expectListing(session.server(), "NLST").sendData("a\r\nb\r\n").then("226 Done\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(LIB_FTPListingUnread(nullptr, session.handle), 0) << "before any listing";

    std::vector<std::string> texts;
    Hook hook = {keepStatusText, &texts};
    ASSERT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_STATUSHOOK, (intptr_t)&hook), 1);
    FTPFileEntry *list = LIB_FTPDir(nullptr, session.handle, 0, nullptr);
    EXPECT_EQ(namesAndRelease(list), std::vector<std::string>{"kept"});
    EXPECT_EQ(LIB_FTPListingUnread(nullptr, session.handle), 2);
    std::vector<std::string> notUnderstood;
    for (const std::string &text : texts) {
        if (text.starts_with(FTP_TEXT_NOT_UNDERSTOOD)) {
            notUnderstood.push_back(text);
        }
    }
    EXPECT_EQ(notUnderstood, (std::vector<std::string>{
                                 "Not understood: type=file;size=5; facts",
                                 "Not understood: -rw-r--r-- 1 u g 5 Jan 36 10:30 impossible"}));
    EXPECT_STREQ(session.handle->response, "226 Directory send OK.\n");

    EXPECT_EQ(namesAndRelease(LIB_FTPList(nullptr, session.handle, nullptr)),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(LIB_FTPListingUnread(nullptr, session.handle), 0);
    ASSERT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_STATUSHOOK, 0), 1);
    session.finish();
}

// A status text shows at most 99 characters of a line, none of them a control character.
TEST_F(Listing, ANotUnderstoodLineIsShownCutAndWithoutControlCharacters) {
    const std::string line = "-rw-r--r-- 1 u g 5 Jan 36 10:30 \x1b[2J\tx" + std::string(120, 'n');
    Session session(kListingSession);
    expectListing(session.server(), "LIST").sendData(line + "\r\n").then("226 Done\r\n");
    ASSERT_NE(session.connect(), nullptr);
    std::vector<std::string> texts;
    Hook hook = {keepStatusText, &texts};
    ASSERT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_STATUSHOOK, (intptr_t)&hook), 1);
    EXPECT_EQ(LIB_FTPDir(nullptr, session.handle, 0, nullptr), nullptr);
    EXPECT_EQ(LIB_FTPListingUnread(nullptr, session.handle), 1);
    std::string shown = FTP_TEXT_NOT_UNDERSTOOD + line;
    shown = shown.substr(0, FTP_STATUS_TEXT - 1);
    std::replace(shown.begin(), shown.end(), '\x1b', '?');
    std::replace(shown.begin(), shown.end(), '\t', '?');
    EXPECT_EQ(std::count(texts.begin(), texts.end(), shown), 1) << shown;
    ASSERT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_STATUSHOOK, 0), 1);
    session.finish();
}

TEST(ListingUnread, IsMinusOneWithoutAControlHandle) {
    EXPECT_EQ(LIB_FTPListingUnread(nullptr, nullptr), -1);
    static FTPHandle data;
    data.kind = FTPKIND_READ;
    EXPECT_EQ(LIB_FTPListingUnread(nullptr, &data), -1);
}

// The last line of a long listing sent without its line end keeps its whole name.
TEST_F(Listing, DirLastLineWithoutLineEnd) {
    Session session(kListingSession);
    expectListing(session.server(), "LIST")
        .sendData("-rw-r--r-- 1 u g 9 Jan 12 10:30 first\r\n-rw-r--r-- 1 u g 7 Jan 12 10:30 last")
        .then("226 Directory send OK.\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(namesAndRelease(LIB_FTPDir(nullptr, session.handle, 0, nullptr)),
              (std::vector<std::string>{"first", "last"}));
    session.finish();
}

// A path goes out with the listing command; none, or an empty one, lists the current folder.
TEST_F(Listing, PathIsSentWhenGiven) {
    Session session(kListingSession);
    const struct {
        const char *path;
        const char *suffix;
    } cases[] = {{"/pub", " /pub"}, {"", ""}, {nullptr, ""}};
    for (const auto &c : cases) {
        expectListing(session.server(), std::string("LIST") + c.suffix)
            .sendData("-rw-r--r-- 1 u g 7 Jan  5  2020 here.txt\r\n")
            .then("226 ok\r\n");
        expectListing(session.server(), std::string("NLST") + c.suffix)
            .sendData("here.txt\r\n")
            .then("226 ok\r\n");
    }
    ASSERT_NE(session.connect(), nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path == nullptr ? "null path" : c.path);
        EXPECT_EQ(namesAndRelease(LIB_FTPDir(nullptr, session.handle, 0, c.path)),
                  std::vector<std::string>{"here.txt"});
        EXPECT_EQ(namesAndRelease(LIB_FTPList(nullptr, session.handle, c.path)),
                  std::vector<std::string>{"here.txt"});
    }
    session.finish();
}

// A listing that gives no entry is null, and the transfer is still completed.
TEST_F(Listing, NoEntryGivesNull) {
    const std::string listings[] = {
        "total 0\r\n",
        "",
        "drwxr-xr-x 2 u g 4096 Jan 12 10:30 .\r\ndrwxr-xr-x 2 u g 4096 Jan 12 10:30 ..\r\n",
        "\r\n \r\n",
        "not a listing line\r\n\r\n",
    };
    Session session(kListingSession);
    for (const std::string &listing : listings) {
        expectListing(session.server(), "LIST")
            .sendData(listing)
            .then("226 Directory send OK.\r\n");
    }
    ASSERT_NE(session.connect(), nullptr);
    for (const std::string &listing : listings) {
        SCOPED_TRACE(skifftest::escapeBytes(listing));
        strcpy(session.handle->response, "stale");
        EXPECT_EQ(LIB_FTPDir(nullptr, session.handle, 0, nullptr), nullptr);
        EXPECT_EQ(session.handle->xferBuffer, nullptr);
        EXPECT_STREQ(session.handle->response, "226 Directory send OK.\n");
        EXPECT_EQ(lastFailure(session.handle).kind, FTPFAIL_NONE) << "empty, not failed";
    }
    session.finish();
}

// A listing that goes on past its bound on entries or on bytes is abandoned with a text of its
// own and nothing kept; one that reaches a bound exactly is whole. Lines that give no entry
// count towards the bytes, so an endless stream of them ends too.
TEST_F(Listing, BoundsEndAListingThatGoesOn) {
    auto repeated = [](const std::string &line, size_t times) {
        std::string all;
        for (size_t i = 0; i < times; ++i) {
            all += line;
        }
        return all;
    };
    struct Case {
        const char *name;
        bool dir;
        uint32_t option;
        intptr_t bound;
        std::string data;
        size_t entries;       // when it is whole
        const char *response; // null: the completion reply
    } cases[] = {
        {"names past the entries", false, FTPOPT_LISTMAXENTRIES, 1000, repeated("name\r\n", 5000),
         0, "Listing too long: more than 1000 entries\n"},
        {"names up to the entries", false, FTPOPT_LISTMAXENTRIES, 1000, repeated("name\r\n", 1000),
         1000, nullptr},
        {"long entries past the entries", true, FTPOPT_LISTMAXENTRIES, 2,
         repeated("-rw-r--r-- 1 u g 7 Jan  5  2020 f\r\n", 3), 0,
         "Listing too long: more than 2 entries\n"},
        {"lines without entries past the bytes", true, FTPOPT_LISTMAXBYTES, 10000,
         repeated("not a listing line\r\n", 1000), 0, "Listing too long: more than 10000 bytes\n"},
        {"names up to the bytes", false, FTPOPT_LISTMAXBYTES, 10000, repeated("name\r\n", 2000),
         2000, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session(kListingSession);
        expectListing(session.server(), c.dir ? "LIST" : "NLST")
            .sendData(c.data)
            .then("226 Transfer complete\r\n");
        ASSERT_NE(session.connect(), nullptr);
        EXPECT_EQ(LIB_FTPOptions(nullptr, session.handle, c.option, c.bound), 1);
        FTPFileEntry *list = c.dir ? LIB_FTPDir(nullptr, session.handle, 0, nullptr)
                                   : LIB_FTPList(nullptr, session.handle, nullptr);
        EXPECT_EQ(namesAndRelease(list).size(), c.entries);
        EXPECT_STREQ(session.handle->response,
                     c.response != nullptr ? c.response : "226 Transfer complete\n");
        EXPECT_EQ(lastFailure(session.handle).kind,
                  c.response != nullptr ? FTPFAIL_PROTOCOL : FTPFAIL_NONE);
        EXPECT_EQ(session.handle->xferBuffer, nullptr);
        EXPECT_EQ(session.handle->dataConn, nullptr);
        session.finish();
    }
}

// A listing cut by a reset keeps the entries that came before it, and the failure, not the
// completion reply that follows, is what `response` says.
TEST_F(Listing, ACutListingKeepsWhatCameAndSaysWhy) {
    for (bool dir : {false, true}) {
        SCOPED_TRACE(dir ? "LIST" : "NLST");
        Session session(kListingSession);
        expectListing(session.server(), dir ? "LIST" : "NLST")
            .sendData(dir ? "-rw-r--r-- 1 u g 7 Jan  5  2020 a\r\n"
                            "-rw-r--r-- 1 u g 7 Jan  5  2020 b\r\n"
                          : "a\r\nb\r\n")
            .stallData(200)
            .resetData()
            .then("226 Transfer complete\r\n");
        ASSERT_NE(session.connect(), nullptr);
        FTPFileEntry *list = dir ? LIB_FTPDir(nullptr, session.handle, 0, nullptr)
                                 : LIB_FTPList(nullptr, session.handle, nullptr);
        EXPECT_EQ(namesAndRelease(list), (std::vector<std::string>{"a", "b"}));
        EXPECT_STREQ(session.handle->response,
                     "Data connection failed: Connection reset by peer\n");
        EXPECT_EQ(lastFailure(session.handle), (Failure{FTPFAIL_CLOSED, ECONNRESET}));
        EXPECT_EQ(session.handle->xferBuffer, nullptr);
        session.finish();
    }
}

// The bounds take a positive value; 0 gives back the default and a negative one is refused.
TEST_F(Listing, BoundOptions) {
    Session session(kListingSession);
    ASSERT_NE(session.connect(), nullptr);
    for (uint32_t option : {FTPOPT_LISTMAXENTRIES, FTPOPT_LISTMAXBYTES}) {
        int64_t &field = option == FTPOPT_LISTMAXENTRIES ? session.handle->listMaxEntries
                                                         : session.handle->listMaxBytes;
        EXPECT_EQ(field, 0);
        EXPECT_EQ(LIB_FTPOptions(nullptr, session.handle, option, 7), 1);
        EXPECT_EQ(field, 7);
        EXPECT_EQ(LIB_FTPOptions(nullptr, session.handle, option, -1), 0);
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, session.handle, nullptr), FTPFAIL_USAGE);
        EXPECT_EQ(field, 7);
        EXPECT_EQ(LIB_FTPOptions(nullptr, session.handle, option, 0), 1);
        EXPECT_EQ(field, 0);
    }
    session.finish();
}

// Without a handle there is nothing to list on and nowhere to put a reason: null, nothing held.
TEST(ListingWithoutHandle, GivesNull) {
    const controltest::Resources before = controltest::currentResources();
    EXPECT_EQ(LIB_FTPList(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(LIB_FTPDir(nullptr, nullptr, 0, "/pub"), nullptr);
    EXPECT_EQ(controltest::currentResources(), before);
}

// A transfer that cannot be opened gives null and leaves the reason in `response`.
TEST_F(Listing, FailedTransferGivesNull) {
    struct Case {
        const char *name;
        void (*script)(ScriptedServer &, const std::string &command);
        const char *response;
        Failure failure;
    };
    const Case cases[] = {
        {"TYPE refused",
         [](ScriptedServer &server, const std::string &) {
             server.expect("TYPE A", "504 Not in this mode\r\n");
         },
         "504 Not in this mode\n",
         {FTPFAIL_SERVER, 504}},
        {"data port closed",
         [](ScriptedServer &server, const std::string &) {
             server.expect("TYPE A", "200 ok\r\n");
             server.expectPassive(Passive{.listen = false});
         },
         "ACCESS: Cannot open port\n",
         {FTPFAIL_CONNECT, ECONNREFUSED}},
        {"command refused",
         [](ScriptedServer &server, const std::string &command) {
             expectListing(server, command, "550 No files\r\n");
         },
         "550 No files\n",
         {FTPFAIL_SERVER, 550}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool names : {false, true}) {
            SCOPED_TRACE(names ? "LIB_FTPList" : "LIB_FTPDir");
            Session session(kListingSession);
            c.script(session.server(), names ? "NLST" : "LIST");
            ASSERT_NE(session.connect(), nullptr);
            FTPFileEntry *list = names ? LIB_FTPList(nullptr, session.handle, nullptr)
                                       : LIB_FTPDir(nullptr, session.handle, 0, nullptr);
            EXPECT_EQ(list, nullptr);
            EXPECT_STREQ(session.handle->response, c.response);
            EXPECT_EQ(lastFailure(session.handle), c.failure);
            EXPECT_EQ(session.handle->xferBuffer, nullptr);
            EXPECT_EQ(session.handle->dataConn, nullptr);
            session.finish();
        }
    }
}

// Without its line buffer the listing closes the transfer, reading the completion reply, so the
// next listing on the connection works.
TEST_F(Listing, BufferNotAllocated) {
    Session session(kListingSession);
    expectListing(session.server(), "LIST")
        .sendData("-rw-r--r-- 1 u g 7 Jan  5  2020 lost.txt\r\n")
        .then("226 Directory send OK.\r\n");
    expectListing(session.server(), "LIST")
        .sendData("-rw-r--r-- 1 u g 7 Jan  5  2020 found.txt\r\n")
        .then("226 Directory send OK.\r\n");
    ASSERT_NE(session.connect(), nullptr);
    size_t before = HostLiveAllocations();
    HostFailAllocation(3); // the data handle, its line buffer, then the listing's buffer
    EXPECT_EQ(LIB_FTPDir(nullptr, session.handle, 0, nullptr), nullptr);
    HostFailAllocation(0);
    EXPECT_EQ(HostLiveAllocations(), before);
    EXPECT_EQ(session.handle->xferBuffer, nullptr);
    EXPECT_STREQ(session.handle->response, "226 Directory send OK.\n");
    EXPECT_EQ(lastFailure(session.handle).kind, FTPFAIL_MEMORY);
    EXPECT_EQ(namesAndRelease(LIB_FTPDir(nullptr, session.handle, 0, nullptr)),
              std::vector<std::string>{"found.txt"});
    session.finish();
}

// Thousands of lines over many receives, with lines that give no entry among them, come back in
// the order they were sent.
TEST_F(Listing, LongListingsKeepTheServerOrder) {
    std::string longListing;
    std::string nameList;
    std::vector<std::string> expected;
    for (int index = 0; index < 5000; ++index) {
        // Not sorted, so an order of the library's own would show.
        std::string name = "entry-" + std::to_string((index * 7919) % 5000);
        expected.push_back(name);
        longListing +=
            "-rw-r--r--   1 user group " + std::to_string(index) + " Jan  5  2020 " + name + "\r\n";
        if (index % 100 == 0) {
            longListing += "total 1\r\n";
        }
        nameList += name + "\r\n";
    }
    Session session(kListingSession);
    expectListing(session.server(), "LIST")
        .sendData(longListing)
        .inChunks(4000, 1)
        .then("226 ok\r\n");
    expectListing(session.server(), "NLST").sendData(nameList).inChunks(4000, 1).then("226 ok\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(namesAndRelease(LIB_FTPDir(nullptr, session.handle, 0, nullptr)), expected);
    EXPECT_EQ(namesAndRelease(LIB_FTPList(nullptr, session.handle, nullptr)), expected);
    session.finish();
}

// Sets `abortFlag` of a control handle from a thread of its own while the data handle waits for
// the rest of the line that follows `deliveredBytes` bytes. The data handle's idle callback
// runs in that wait: it asks the thread to write the flag and waits until it has.
class AbortFromAnotherThread {
  public:
    AbortFromAnotherThread(FTPHandle *control, uint32_t value, int32_t deliveredBytes)
        : control_(control), value_(value), deliveredBytes_(deliveredBytes),
          thread_([this] { run(); }) {
        control->idleCallback = &AbortFromAnotherThread::idle;
        LIB_FTPOptions(nullptr, control, FTPOPT_IDLEARG, reinterpret_cast<intptr_t>(this));
        LIB_FTPOptions(nullptr, control, FTPOPT_IDLETIME, 10);
    }
    ~AbortFromAnotherThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quitting_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    AbortFromAnotherThread(const AbortFromAnotherThread &) = delete;
    AbortFromAnotherThread &operator=(const AbortFromAnotherThread &) = delete;

    // True once the flag was written during the wait it was meant for.
    bool written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

  private:
    static int32_t idle(FTPHandle *, int32_t bytes, intptr_t arg) {
        auto *self = reinterpret_cast<AbortFromAnotherThread *>(arg);
        std::unique_lock<std::mutex> lock(self->mutex_);
        if (bytes == self->deliveredBytes_ && !self->requested_) {
            self->requested_ = true;
            self->changed_.notify_all();
            self->changed_.wait_for(lock, std::chrono::seconds(5),
                                    [self] { return self->written_; });
        }
        return 1;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return requested_ || quitting_; });
        if (!requested_) {
            return;
        }
        std::atomic_ref<uint32_t>(control_->abortFlag).store(value_, std::memory_order_relaxed);
        written_ = true;
        changed_.notify_all();
    }

    FTPHandle *control_;
    uint32_t value_;
    int32_t deliveredBytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    bool written_ = false;
    bool quitting_ = false;
    std::thread thread_;
};

// Five listing lines of one length, sent so that the third is cut in two with a pause between
// its halves: a client reading it waits with two lines delivered.
struct FiveLines {
    std::string wire;
    size_t lineLength; // on the wire, CR LF included
};
FiveLines fiveLines(bool longListing) {
    FiveLines lines;
    for (int index = 1; index <= 5; ++index) {
        std::string name = "file" + std::to_string(index);
        std::string line = longListing ? "-rw-r--r-- 1 u g 10 Jan  5  2020 " + name : name;
        lines.wire += line + "\r\n";
        lines.lineLength = line.size() + 2;
    }
    return lines;
}

TEST_F(Listing, AbortFlag) {
    struct Case {
        const char *name;
        bool dir;
        uint32_t before;      // the flag when the call begins
        uint32_t duringThird; // written while the third line is read, 0 for not at all
        size_t entries;
        uint32_t after;
    };
    const Case cases[] = {
        {"Dir stops after the line being read when 1 is set", true, 0, 1, 3, 1},
        {"Dir goes on when 2 is set", true, 0, 2, 5, 2},
        {"Dir clears a 1 left from before", true, 1, 0, 5, 0},
        {"List ignores a 1 set while it reads", false, 0, 1, 5, 1},
        {"List ignores a 1 set before and leaves it", false, 1, 0, 5, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FiveLines lines = fiveLines(c.dir);
        Session session(kListingSession);
        expectListing(session.server(), c.dir ? "LIST" : "NLST")
            .sendData(lines.wire)
            .inChunks(2 * lines.lineLength + lines.lineLength / 2, 300)
            .then("226 Transfer complete\r\n");
        ASSERT_NE(session.connect(), nullptr);
        {
            // Lines reach the client with LF alone.
            AbortFromAnotherThread abort(session.handle, c.duringThird,
                                         c.duringThird != 0 ? 2 * (int32_t)(lines.lineLength - 1)
                                                            : -1);
            session.handle->abortFlag = c.before;
            FTPFileEntry *list = c.dir ? LIB_FTPDir(nullptr, session.handle, 0, nullptr)
                                       : LIB_FTPList(nullptr, session.handle, nullptr);
            std::vector<std::string> names = namesAndRelease(list);
            EXPECT_EQ(names.size(), c.entries) << "first: " << (names.empty() ? "" : names[0]);
            for (size_t index = 0; index < names.size(); ++index) {
                EXPECT_EQ(names[index], "file" + std::to_string(index + 1));
            }
            if (c.duringThird != 0) {
                EXPECT_TRUE(abort.written())
                    << "the client never waited with two lines delivered; the halves of the "
                       "third line arrived together";
            }
            EXPECT_EQ(session.handle->abortFlag, c.after);
            EXPECT_STREQ(session.handle->response, "226 Transfer complete\n");
            EXPECT_EQ(lastFailure(session.handle).kind,
                      c.entries < 5 ? FTPFAIL_ABORTED : FTPFAIL_NONE);
        }
        session.handle->idleCallback = nullptr;
        session.finish();
    }
}

// After a listing, whole-file transfers still report success with `resultText`.
TEST_F(Listing, GetAndPutAfterDirStillSucceed) {
    std::string pattern = std::filesystem::temp_directory_path() / "skiff-listing-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    { std::ofstream(folder / "up.txt", std::ios::binary) << "uploaded"; }

    Session session(kListingSession);
    expectListing(session.server(), "LIST")
        .sendData("-rw-r--r-- 1 u g 10 Jan  5  2020 down.txt\r\n")
        .then("226 Directory send OK.\r\n");
    session.server().expect("TYPE I", "200 Switching to Binary mode\r\n");
    session.server().expectPassive();
    session.server()
        .expect("RETR down.txt", "150 Opening\r\n")
        .sendData("downloaded")
        .then("226 Transfer complete\r\n");
    session.server().expect("TYPE I", "200 Switching to Binary mode\r\n");
    session.server().expectPassive();
    session.server().expect("STOR up.txt", "150 Ok to send\r\n").receiveData().then("226 ok\r\n");
    ASSERT_NE(session.connect(), nullptr);
    char *resultText = session.handle->resultText;
    ASSERT_NE(resultText, nullptr);

    EXPECT_EQ(namesAndRelease(LIB_FTPDir(nullptr, session.handle, 0, nullptr)),
              std::vector<std::string>{"down.txt"});
    EXPECT_EQ(session.handle->resultText, resultText);
    const std::string down = folder / "down.txt";
    const std::string up = folder / "up.txt";
    EXPECT_EQ(LIB_FTPGet(nullptr, session.handle, down.c_str(), "down.txt", 'I', 0), resultText);
    EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, up.c_str(), "up.txt", 'I', 0), resultText);
    EXPECT_STREQ(resultText, "0");
    // The quit releases `resultText`; the session's check counts it.
    session.finish();

    std::ifstream in(down, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "downloaded");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace

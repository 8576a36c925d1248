// Machine listings and names in other charsets against the scripted server: MLSD and MLST on
// the wire, LIB_FTPDir's choice of MLSD, and names converted both ways, or kept as bytes.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/listing/retrieval_session.h"
#include "tests/listing/utc.h"

using controltest::Failure;
using controltest::lastFailure;
using controltest::Session;
using listingtest::kListingSession;
using listingtest::namesAndRelease;
using skifftest::ScriptedServer;
using skifftest::Step;

namespace {

// Scripts the steps of one listing in the order the client takes them: ASCII type, passive setup,
// then the command itself. It returns the command's step, so the caller chains the data and the
// closing reply on it. Nothing here ends the transfer, so a caller that expects success adds the
// 226 itself.
Step &expectListing(ScriptedServer &server, const std::string &command) {
    server.expect("TYPE A", "200 ok\r\n");
    server.expectPassive();
    return server.expect(command, "150 here\r\n");
}

// "name|type|size|mtime64|perms|unique|target"
std::string machineFields(const FTPFileEntry *entry) {
    // A null uniqueId or linkTarget prints as "-". The permissions are appended without such a
    // check, so they must not be null; an empty string leaves two bars side by side, as in
    // "ln|3|0|...||-|/srv/a".
    return std::string(entry->name) + "|" + std::to_string(entry->type) + "|" +
           std::to_string(entry->size) + "|" + std::to_string(entry->mtime64) + "|" + entry->perms +
           "|" + (entry->uniqueId != nullptr ? entry->uniqueId : "-") + "|" +
           (entry->linkTarget != nullptr ? entry->linkTarget : "-");
}

// Takes over the list: the fields are copied into strings first, then the whole list is released.
// The head is passed by value, so a caller's own pointer would be left dangling; pass the result
// of a listing call directly. A null head gives an empty vector.
std::vector<std::string> describeAndRelease(FTPFileEntry *head) {
    std::vector<std::string> entries;
    for (const FTPFileEntry *entry = head; entry != nullptr; entry = entry->next) {
        entries.push_back(machineFields(entry));
    }
    LIB_FTPDeleteFileList(nullptr, &head);
    return entries;
}

// Six lines from which three entries are expected: cdir, pdir and the line without facts are
// dropped. The third line mixes the case of its fact names and has a space and a semicolon in the
// file name, so the name must start after the first space and run to the end of the line. The 2039
// time does not fit a signed 32-bit time_t.
const char kMachineListing[] =
    "type=cdir;modify=20240615123045;perm=flcdmpe; /pub\r\n"
    "type=pdir;modify=20240615123045;perm=flcdmpe; ..\r\n"
    "Type=File;Size=5;Modify=20240615123045;Perm=adfrw;Unique=U1; a b;c.txt\r\n"
    "type=dir;sizd=4096;modify=20390101000000;UNIX.mode=0755; sub\r\n"
    "type=OS.unix=slink:/srv/a;modify=20240615123045; ln\r\n"
    "not a fact line\r\n";

// The times are built from utc() to the minute, with the 45 seconds of "20240615123045" added. For
// "sub", sizd is not taken as the size, which stays 0, and mode 0755 becomes rwxr-xr-x. "ln" takes
// its target from the type fact.
const std::vector<std::string> kMachineEntries = {
    "a b;c.txt|1|5|" + std::to_string(utc(2024, 6, 15, 12, 30) + 45) + "|adfrw|U1|-",
    "sub|2|0|" + std::to_string(utc(2039, 1, 1)) + "|rwxr-xr-x|-|-",
    "ln|3|0|" + std::to_string(utc(2024, 6, 15, 12, 30) + 45) + "||-|/srv/a",
};

TEST(MachineDir, ListsTheFolderWithExactTimesAndNoMarks) {
    Session session(kListingSession);
    expectListing(session.server(), "MLSD /pub").sendData(kMachineListing).then("226 done\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(describeAndRelease(LIB_FTPMachineDir(nullptr, session.handle, "/pub")),
              kMachineEntries);
    // The line without facts is skipped and does not turn the listing into a failure.
    EXPECT_EQ(lastFailure(session.handle), (Failure{FTPFAIL_NONE}));
    session.finish();
}

// The refusal comes only after the type and passive steps have succeeded. A null path sends the
// command with no argument.
TEST(MachineDir, ARefusalGivesNoListAndTheReply) {
    Session refused(kListingSession);
    refused.server().expect("TYPE A", "200 ok\r\n");
    refused.server().expectPassive();
    refused.server().expect("MLSD", "500 unknown command\r\n");
    ASSERT_NE(refused.connect(), nullptr);
    EXPECT_EQ(LIB_FTPMachineDir(nullptr, refused.handle, nullptr), nullptr);
    // The kept reply ends in a bare line feed, although the wire had CR LF.
    EXPECT_STREQ(refused.handle->response, "500 unknown command\n");
    EXPECT_EQ(lastFailure(refused.handle), (Failure{FTPFAIL_SERVER, 500}));
    refused.finish();
}

// LIB_FTPDir sends MLSD only when asked to and the server lists MLST.
TEST(MachineDir, DirUsesItWhenAskedAndListed) {
    struct Case {
        const char *name;
        intptr_t option;
        const char *features;
        const char *command;
    } cases[] = {
        {"asked and listed", 1, "211-F\r\n MLST type*;size*;modify*;\r\n211 E\r\n", "MLSD"},
        {"not asked", 0, "211-F\r\n MLST type*;size*;modify*;\r\n211 E\r\n", "LIST"},
        {"asked, not listed", 1, "211-F\r\n MDTM\r\n211 E\r\n", "LIST"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session(kListingSession);
        // A 230 to USER completes the login, so no PASS step is scripted although a password is
        // given.
        session.server().expect("USER anna", "230 in\r\n");
        session.server().expect("FEAT", c.features);
        // The data has to match the command's format. Both forms name the same file "f", so the
        // result is equal in each case and the scripted command is what tells them apart.
        expectListing(session.server(), c.command)
            .sendData(std::string(c.command) == "MLSD" ? "type=file;size=1; f\r\n"
                                                       : "-rw-r--r-- 1 u g 1 Jan 12 2020 f\r\n")
            .then("226 done\r\n");
        ASSERT_NE(session.connect(), nullptr);
        ASSERT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_DIRMLSD, c.option), 1);
        ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "anna", "x"), 1);
        EXPECT_EQ(namesAndRelease(LIB_FTPDir(nullptr, session.handle, 0, nullptr)),
                  std::vector<std::string>{"f"});
        session.finish();
    }
}

// The name is the one in the reply, "/d/a b.txt", not the "a b.txt" that was asked for. The fact
// line is the one that starts with a space, between the opening and closing 250 lines.
TEST(MachineEntry, ReadsTheFactLineOfTheMultiLineReply) {
    Session session(kListingSession);
    session.server().expect("MLST a b.txt",
                            "250-Listing a b.txt\r\n"
                            " type=file;size=42;modify=20240615123045; /d/a b.txt\r\n"
                            "250 End\r\n");
    session.server().expect("MLST", "250-Listing\r\n type=cdir;unique=7; /d\r\n250 End\r\n");
    ASSERT_NE(session.connect(), nullptr);
    FTPFileEntry *file = LIB_FTPMachineEntry(nullptr, session.handle, "a b.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(machineFields(file),
              "/d/a b.txt|1|42|" + std::to_string(utc(2024, 6, 15, 12, 30) + 45) + "||-|-");
    LIB_FTPDeleteFileList(nullptr, &file);
    // A cdir entry is dropped from a listing, but here it is the answer and comes back as type 2.
    // Facts that are absent leave size and time at 0.
    FTPFileEntry *folder = LIB_FTPMachineEntry(nullptr, session.handle, nullptr);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(machineFields(folder), "/d|2|0|0||7|-") << "the current folder is a folder here";
    LIB_FTPDeleteFileList(nullptr, &folder);
    session.finish();
}

// A refusal carries the server's code, while a 250 without usable facts counts as a protocol
// failure, whether it has one line, no inner line, or an inner line that holds no facts.
TEST(MachineEntry, RefusalsAndRepliesWithoutFacts) {
    struct Case {
        const char *reply;
        Failure failure;
    } cases[] = {
        {"550 No such file\r\n", {FTPFAIL_SERVER, 550}},
        {"250 Listed, but no facts\r\n", {FTPFAIL_PROTOCOL}},
        {"250-Listing\r\n250 End\r\n", {FTPFAIL_PROTOCOL}},
        {"250-Listing\r\n nofacts\r\n250 End\r\n", {FTPFAIL_PROTOCOL}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        Session session(kListingSession);
        session.server().expect("MLST x", c.reply);
        ASSERT_NE(session.connect(), nullptr);
        EXPECT_EQ(LIB_FTPMachineEntry(nullptr, session.handle, "x"), nullptr);
        EXPECT_EQ(lastFailure(session.handle), c.failure);
        session.finish();
    }
    // A line break inside the path would end the command and start a second one, so the call fails
    // as a usage error. No step is scripted for either command.
    Session session(kListingSession);
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(LIB_FTPMachineEntry(nullptr, session.handle, "x\r\nDELE y"), nullptr);
    EXPECT_EQ(lastFailure(session.handle), (Failure{FTPFAIL_USAGE}));
    session.finish();
}

// A name in UTF-8 and the bytes it has in the server's charset.
struct Encoded {
    const char *charset;
    const char *utf8;
    // Escapes keep the bytes independent of the source file's encoding. A byte cannot be converted
    // on its own: the second byte of 本 in SHIFT_JIS is 0x7b, which is "{" in ASCII.
    const char *server;
} const kCharsets[] = {
    {"CP1251", "\xd0\x96\xd1\x83\xd0\xba", "\xc6\xf3\xea"},        // Жук
    {"GBK", "\xe4\xb8\xad\xe6\x96\x87", "\xd6\xd0\xce\xc4"},       // 中文
    {"EUC-KR", "\xed\x95\x9c", "\xc7\xd1"},                        // 한
    {"SHIFT_JIS", "\xe6\x97\xa5\xe6\x9c\xac", "\x93\xfa\x96\x7b"}, // 日本
    {"ISO-8859-1", "caf\xc3\xa9", "caf\xe9"},                      // café
};

// The script holds only server bytes and the client side only UTF-8. Arguments are checked going
// out through MKD and MLSD, and names coming in through the PWD reply, the MLSD facts and the
// plain NLST lines.
TEST(Charset, NamesAreConvertedBothWays) {
    for (const Encoded &e : kCharsets) {
        SCOPED_TRACE(e.charset);
        Session session(kListingSession);
        session.server().expect(std::string("MKD ") + e.server, "257 made\r\n");
        session.server().expect("PWD", std::string("257 \"/") + e.server + "\" is here\r\n");
        expectListing(session.server(), std::string("MLSD ") + e.server)
            .sendData(std::string("type=file;size=1; ") + e.server + "\r\n")
            .then("226 done\r\n");
        expectListing(session.server(), "NLST")
            .sendData(std::string(e.server) + "\r\n")
            .then("226 done\r\n");
        ASSERT_NE(session.connect(), nullptr);
        // The charset is set on the client alone: no command is scripted for it.
        ASSERT_EQ(LIB_FTPSetCharset(nullptr, session.handle, e.charset), 1);
        EXPECT_EQ(LIB_FTPMakeDir(nullptr, session.handle, e.utf8), 1);
        // The longest path here takes 8 bytes: the slash, six bytes of UTF-8 and the terminator.
        char path[64];
        ASSERT_EQ(LIB_FTPGetPath(nullptr, session.handle, path, sizeof path), 1);
        EXPECT_EQ(std::string(path), std::string("/") + e.utf8);
        FTPFileEntry *listed = LIB_FTPMachineDir(nullptr, session.handle, e.utf8);
        ASSERT_NE(listed, nullptr);
        EXPECT_STREQ(listed->name, e.utf8);
        EXPECT_EQ(listed->nameUnconverted, 0u);
        LIB_FTPDeleteFileList(nullptr, &listed);
        EXPECT_EQ(namesAndRelease(LIB_FTPList(nullptr, session.handle, nullptr)),
                  std::vector<std::string>{e.utf8});
        session.finish();
    }
}

// 0x98 is no character of CP1251: the name stays the server's bytes, marked, and goes back as
// them, so it still names the same file. A link target is converted beside its name.
TEST(Charset, AnUnconvertibleNameIsKeptAsBytesAndMarked) {
    Session session(kListingSession);
    // The escape \x98 ends where it should only because "n" is not a hex digit; a letter from a to
    // f after it would be read as part of the escape.
    expectListing(session.server(), "MLSD")
        .sendData("type=file; bad\x98name\r\n"
                  "type=OS.unix=slink:/\xc6; \xc6\r\n")
        .then("226 done\r\n");
    session.server().expect("DELE bad\x98name", "250 gone\r\n");
    ASSERT_NE(session.connect(), nullptr);
    ASSERT_EQ(LIB_FTPSetCharset(nullptr, session.handle, "CP1251"), 1);
    FTPFileEntry *head = LIB_FTPMachineDir(nullptr, session.handle, nullptr);
    ASSERT_NE(head, nullptr);
    ASSERT_NE(head->next, nullptr);
    EXPECT_STREQ(head->name, "bad\x98name");
    // The mark belongs to the single entry: the second name, 0xC6, converts to Ж and stays
    // unmarked in the same listing.
    EXPECT_EQ(head->nameUnconverted, 1u);
    EXPECT_STREQ(head->next->name, "\xd0\x96");
    EXPECT_STREQ(head->next->linkTarget, "/\xd0\x96");
    EXPECT_EQ(head->next->nameUnconverted, 0u);
    // The name is still owned by the list, so the delete has to come before the release. A lone
    // 0x98 is not valid UTF-8 either, and the scripted DELE expects it unchanged.
    EXPECT_EQ(LIB_FTPDeleteFile(nullptr, session.handle, head->name), 1);
    LIB_FTPDeleteFileList(nullptr, &head);
    session.finish();
}

// UTF-16 and UCS-4 put zero bytes into plain ASCII text, which a line-based protocol cannot carry.
// The two MKD steps get the same UTF-8 argument, so the bytes sent show which setting is in force.
TEST(Charset, UnknownOrProtocolBreakingCharsetsAreRefusedAndBytesComeBack) {
    Session session(kListingSession);
    session.server().expect("MKD \xc6", "257 made\r\n");
    session.server().expect("MKD \xd0\x96", "257 made\r\n");
    ASSERT_NE(session.connect(), nullptr);
    for (const char *charset : {"NO-SUCH-CHARSET", "UTF-16", "UCS-4"}) {
        EXPECT_EQ(LIB_FTPSetCharset(nullptr, session.handle, charset), 0) << charset;
        EXPECT_EQ(lastFailure(session.handle), (Failure{FTPFAIL_USAGE})) << charset;
    }
    ASSERT_EQ(LIB_FTPSetCharset(nullptr, session.handle, "CP1251"), 1);
    // The refused change must leave CP1251 active, which the next MKD proves by sending Ж as the
    // single byte 0xC6.
    EXPECT_EQ(LIB_FTPSetCharset(nullptr, session.handle, "UTF-16"), 0) << "the setting stays";
    EXPECT_EQ(LIB_FTPMakeDir(nullptr, session.handle, "\xd0\x96"), 1);
    // From here the same name goes out as its own two bytes, 0xD0 0x96, with no conversion.
    ASSERT_EQ(LIB_FTPSetCharset(nullptr, session.handle, ""), 1);
    EXPECT_EQ(LIB_FTPMakeDir(nullptr, session.handle, "\xd0\x96"), 1);
    EXPECT_EQ(LIB_FTPSetCharset(nullptr, session.handle, nullptr), 1);
    session.finish();
}

} // namespace

// Server digests (LIB_FTPChecksum) and remote times (LIB_FTPSetModTime) against the scripted
// server: which command the features choose, every reply form in use, and replies that lie.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/control/session.h"

using controltest::Session;

namespace {

// Plays short FTP dialogues against a scripted server to pin down how a digest is asked for and
// read, and how a file's time is set. Two tables drive it: a row gives the features announced at
// login, the commands expected with their replies, and the outcome. The parameterised tests queue
// the login script, then the row's exchanges, and only then connect, log in and make the one call
// under test. Rows with no exchanges cover requests that must fail on the client's side with
// FTPFAIL_USAGE. A last test makes such calls without logging in at all.
const std::string kSha256 = "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447";
const std::string kSha1 = "22596363b3de40b06f981fb85d82312e8c0ed511";

// Lets a row send its digest in capitals while the expected result stays in lower case, which
// shows that the client normalises the digits.
std::string upper(std::string text) {
    for (char &c : text) {
        // toupper is undefined for negative values other than EOF, so the character goes through
        // unsigned char first.
        c = (char)toupper((unsigned char)c);
    }
    return text;
}

// Logs in with the features given as FEAT's lines (none: a refused FEAT).
void expectLogin(skifftest::ScriptedServer &server, const std::vector<std::string> &features) {
    server.expect("USER bob", "331 password\r\n");
    server.expect("PASS secret", "230 in\r\n");
    if (features.empty()) {
        server.expect("FEAT", "500 no FEAT here\r\n");
        return;
    }
    // A multi-line reply opens with "211-" and ends at the line with "211" and a space; the
    // feature lines between them are indented by one space. {"SIZE", "MDTM"} gives
    // "211-Features:", " SIZE", " MDTM", "211 End".
    std::string reply = "211-Features:\r\n";
    for (const std::string &feature : features) {
        reply += " " + feature + "\r\n";
    }
    server.expect("FEAT", reply + "211 End\r\n");
}

// One step of the dialogue. The command is written without its line ending, while the reply is
// sent as written and so carries its own CRLFs, which lets one string hold a reply of several
// lines.
struct Exchange {
    std::string command;
    std::string reply;
};

// One digest request and its outcome. The name becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores. A null algorithm leaves the choice to the
// client or the server, and 0 with -1 asks for the whole file.
struct Case {
    const char *name;
    std::vector<std::string> features;
    const char *algorithm;
    int64_t start, end;
    std::vector<Exchange> exchanges;
    std::string result; // empty: the call fails
    // Compared only when result is empty; rows that succeed carry FTPFAIL_NONE to fill the place.
    int32_t failure;
};

class Checksum : public testing::TestWithParam<Case> {};

TEST_P(Checksum, AsksTheChosenCommandAndReadsItsReply) {
    const Case &c = GetParam();
    Session session;
    expectLogin(session.server(), c.features);
    for (const Exchange &exchange : c.exchanges) {
        session.server().expect(exchange.command, exchange.reply);
    }
    ASSERT_NE(session.connect(), nullptr);
    ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "secret"), 1);
    // Filled beforehand so that a failing call must be seen to clear the buffer: text left over
    // from before would fail the check for an empty string.
    char result[200] = "untouched";
    int32_t got = LIB_FTPChecksum(nullptr, session.handle, "a.txt", c.algorithm, c.start, c.end,
                                  result, sizeof result);
    if (c.result.empty()) {
        EXPECT_EQ(got, 0);
        EXPECT_STREQ(result, "");
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, session.handle, nullptr), c.failure)
            << session.handle->response;
    } else {
        EXPECT_EQ(got, 1) << session.handle->response;
        EXPECT_EQ(result, c.result);
    }
    session.finish();
}

// The asterisk marks the algorithm HASH uses until OPTS HASH picks another, here SHA-1. XMD5
// stands beside it for the range row: HASH lists MD5 too, yet bytes 0 to 5 must be asked for with
// XMD5.
const std::vector<std::string> kHashSha1{"HASH CRC32;MD5;SHA-1*;SHA-256;SHA-512;", "XMD5"};
// No HASH here, so the client has to pick by strength: with no algorithm named, the row expects
// XSHA256.
const std::vector<std::string> kXOnly{"XCRC", "XMD5", "XSHA1", "XSHA256"};

// A CRC may lack leading zeros, so the seven digits AF83B2D become 0af83b2d, but a SHA-256 of 63
// digits is a protocol failure. So is a HASH reply that names SHA-1 after SHA-256 was agreed, or a
// range of 5-12 where the whole file was asked for. A reply with the digest alone takes its
// algorithm from the FEAT line. The range 5 to 5 is refused as empty.
INSTANTIATE_TEST_SUITE_P(
    Forms, Checksum,
    testing::Values(
        Case{"hash_the_servers_choice",
             kHashSha1,
             nullptr,
             0,
             -1,
             {{"HASH a.txt", "213-Computing\r\n213 SHA-1 0-12 " + kSha1 + " a.txt\r\n"}},
             "SHA-1 " + kSha1,
             FTPFAIL_NONE},
        Case{"hash_with_a_wish",
             kHashSha1,
             "sha-256",
             0,
             -1,
             {{"OPTS HASH SHA-256", "200 SHA-256\r\n"},
              {"HASH a.txt", "213 SHA-256 0-12 " + upper(kSha256) + " a.txt\r\n"}},
             "SHA-256 " + kSha256,
             FTPFAIL_NONE},
        Case{"hash_in_the_earliest_form",
             {"HASH SHA-256*"},
             nullptr,
             0,
             -1,
             {{"HASH a.txt", "213 " + kSha256 + " a.txt\r\n"}},
             "SHA-256 " + kSha256,
             FTPFAIL_NONE},
        Case{"strongest_x_command",
             kXOnly,
             nullptr,
             0,
             -1,
             {{"XSHA256 a.txt", "250 " + upper(kSha256) + "\r\n"}},
             "SHA-256 " + kSha256,
             FTPFAIL_NONE},
        Case{"crc_without_leading_zeros",
             kXOnly,
             "CRC32",
             0,
             -1,
             {{"XCRC a.txt", "250 AF83B2D\r\n"}},
             "CRC32 0af83b2d",
             FTPFAIL_NONE},
        Case{"md5_command",
             {"MD5"},
             nullptr,
             0,
             -1,
             {{"MD5 a.txt", "251 a.txt 6F5902AC237024BDD0C176CB93063DC4\r\n"}},
             "MD5 6f5902ac237024bdd0c176cb93063dc4",
             FTPFAIL_NONE},
        Case{"range_by_x_command",
             kHashSha1,
             "MD5",
             0,
             5,
             {{"XMD5 a.txt 0 5", "250 5D41402ABC4B2A76B9719D911017C592\r\n"}},
             "MD5 5d41402abc4b2a76b9719d911017c592",
             FTPFAIL_NONE},
        Case{"refused",
             kXOnly,
             nullptr,
             0,
             -1,
             {{"XSHA256 a.txt", "550 a.txt: no such file\r\n"}},
             "",
             FTPFAIL_SERVER},
        Case{"not_hex",
             kHashSha1,
             nullptr,
             0,
             -1,
             {{"HASH a.txt", "213 SHA-1 0-12 " + std::string(40, 'z') + " a.txt\r\n"}},
             "",
             FTPFAIL_PROTOCOL},
        Case{"another_algorithm_than_asked",
             kHashSha1,
             "SHA-256",
             0,
             -1,
             {{"OPTS HASH SHA-256", "200 ok\r\n"},
              {"HASH a.txt", "213 SHA-1 0-12 " + kSha1 + " a.txt\r\n"}},
             "",
             FTPFAIL_PROTOCOL},
        Case{"not_the_whole_file",
             kHashSha1,
             nullptr,
             0,
             -1,
             {{"HASH a.txt", "213 SHA-1 5-12 " + kSha1 + " a.txt\r\n"}},
             "",
             FTPFAIL_PROTOCOL},
        Case{"digest_one_digit_short",
             kXOnly,
             nullptr,
             0,
             -1,
             {{"XSHA256 a.txt", "250 " + kSha256.substr(1) + "\r\n"}},
             "",
             FTPFAIL_PROTOCOL},
        Case{"nothing_offered", {"SIZE", "MDTM"}, nullptr, 0, -1, {}, "", FTPFAIL_USAGE},
        Case{"no_range_by_hash", {"HASH SHA-256*"}, nullptr, 0, 100, {}, "", FTPFAIL_USAGE},
        Case{"unknown_algorithm", kHashSha1, "SHA-3", 0, -1, {}, "", FTPFAIL_USAGE},
        Case{"a_range_that_ends_before_it_starts", kXOnly, "MD5", 5, 5, {}, "", FTPFAIL_USAGE}),
    [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// One attempt to set a time; the exchanges list the forms in the order the client must try them,
// and result is the call's return value, 1 or 0.
struct TimeCase {
    const char *name;
    std::vector<std::string> features;
    std::vector<Exchange> exchanges;
    int32_t result;
};

class SetModTime : public testing::TestWithParam<TimeCase> {};

// The same instant is used for each row, so 1582982055 must appear in the commands as
// 20200229131415: UTC, and on a leap day.
TEST_P(SetModTime, TakesTheFirstFormTheServerAccepts) {
    const TimeCase &c = GetParam();
    Session session;
    expectLogin(session.server(), c.features);
    for (const Exchange &exchange : c.exchanges) {
        session.server().expect(exchange.command, exchange.reply);
    }
    ASSERT_NE(session.connect(), nullptr);
    ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "secret"), 1);
    // 2020-02-29 13:14:15 UTC
    EXPECT_EQ(LIB_FTPSetModTime(nullptr, session.handle, "a.txt", 1582982055), c.result)
        << session.handle->response;
    session.finish();
}

// An announced MFMT settles the matter: its 550 is final and no other form follows. Without it the
// client tries SITE UTIME with the time first, then SITE UTIME with three times and UTC, then MDTM
// with a time, moving on after a 500 or 501 and stopping at the first success.
INSTANTIATE_TEST_SUITE_P(
    Forms, SetModTime,
    testing::Values(
        TimeCase{"mfmt",
                 {"MFMT", "SIZE"},
                 {{"MFMT 20200229131415 a.txt", "213 Modify=20200229131415; a.txt\r\n"}},
                 1},
        TimeCase{"mfmt_refused_is_the_answer",
                 {"MFMT"},
                 {{"MFMT 20200229131415 a.txt", "550 not yours\r\n"}},
                 0},
        TimeCase{"site_utime", {"SIZE"}, {{"SITE UTIME 20200229131415 a.txt", "200 done\r\n"}}, 1},
        TimeCase{"site_utime_of_five_arguments",
                 {"SIZE"},
                 {{"SITE UTIME 20200229131415 a.txt", "501 syntax\r\n"},
                  {"SITE UTIME a.txt 20200229131415 20200229131415 20200229131415 UTC",
                   "250 UTIME OK\r\n"}},
                 1},
        TimeCase{"mdtm_with_two_arguments",
                 {"SIZE"},
                 {{"SITE UTIME 20200229131415 a.txt", "500 unknown SITE command\r\n"},
                  {"SITE UTIME a.txt 20200229131415 20200229131415 20200229131415 UTC",
                   "500 unknown SITE command\r\n"},
                  {"MDTM 20200229131415 a.txt", "213 20200229131415\r\n"}},
                 1},
        TimeCase{
            "none_taken",
            {"SIZE"},
            {{"SITE UTIME 20200229131415 a.txt", "500 no\r\n"},
             {"SITE UTIME a.txt 20200229131415 20200229131415 20200229131415 UTC", "500 no\r\n"},
             {"MDTM 20200229131415 a.txt", "550 no\r\n"}},
            0}),
    [](const testing::TestParamInfo<TimeCase> &info) { return info.param.name; });

// No login is scripted, so these calls have to fail on their arguments alone.
TEST(SetModTimeArguments, AreCheckedBeforeAnythingIsSent) {
    Session session;
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(LIB_FTPSetModTime(nullptr, session.handle, nullptr, 0), 0);
    EXPECT_EQ(LIB_FTPLastFailure(nullptr, session.handle, nullptr), FTPFAIL_USAGE);
    // 253402300800 is 10000-01-01 00:00:00 UTC, one second past the last time whose year fits the
    // four digits of the YYYYMMDDhhmmss form.
    EXPECT_EQ(LIB_FTPSetModTime(nullptr, session.handle, "a.txt", 253402300800), 0);
    EXPECT_EQ(LIB_FTPLastFailure(nullptr, session.handle, nullptr), FTPFAIL_USAGE);
    char small[8];
    // The buffer exists but its size is given as 0, which leaves no room even for the terminating
    // null.
    EXPECT_EQ(LIB_FTPChecksum(nullptr, session.handle, "a.txt", nullptr, 0, -1, small, 0), 0);
    EXPECT_EQ(LIB_FTPLastFailure(nullptr, session.handle, nullptr), FTPFAIL_USAGE);
    session.finish();
}

} // namespace

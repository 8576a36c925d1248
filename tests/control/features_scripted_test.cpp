// The feature set a login reads: FEAT's reply forms, LIB_FTPFeature's answers, OPTS UTF8, and
// the login's own reply kept over both.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "skiff/skiff.h"
#include "tests/control/session.h"

namespace {

using controltest::Failure;
using controltest::Session;

// What LIB_FTPFeature says of one name: its result and parameters.
std::pair<int32_t, std::string> feature(FTPHandle *handle, const char *name) {
    // The starting text shows up in the comparison if a call reports success without writing the
    // parameters.
    char params[128] = "untouched";
    int32_t result = LIB_FTPFeature(nullptr, handle, name, params, sizeof params);
    // The text counts only for a listed name; otherwise it is made empty, so that the tables need
    // not say what the buffer holds then.
    return {result, result == 1 ? params : ""};
}

// A login with a password, up to its accepting reply. That reply has two lines so that the tests
// can tell its last line from the whole. The FEAT step that follows is left to each test.
void loginSteps(Session &session) {
    session.server().expect("USER anna", "331 password\r\n");
    session.server().expect("PASS s3cret", "230-welcome\r\n230 in\r\n");
}

// Each pair holds the expected result, 1 for listed and 0 for not listed, and the parameters.
// "rest" and "Mdtm" show that case does not matter, "MDT" that a prefix of MDTM is no match, and
// "211" and "End" that the closing line is not taken for a feature.
TEST(Features, EveryReplyFormGivesItsSet) {
    struct Case {
        const char *name;
        const char *featReply;
        std::vector<std::pair<const char *, std::pair<int32_t, std::string>>> asked;
    } cases[] = {
        {"the usual form",
         "211-Features:\r\n MDTM\r\n MLST type*;size*;modify*;perm*;unique*;\r\n REST STREAM\r\n"
         " SIZE\r\n211 End\r\n",
         {{"MLST", {1, "type*;size*;modify*;perm*;unique*;"}},
          {"rest", {1, "STREAM"}},
          {"Mdtm", {1, ""}},
          {"MFMT", {0, ""}},
          {"MDT", {0, ""}},
          {"211", {0, ""}},
          {"End", {0, ""}}}},
        {"the code on every line, tabs and blanks around",
         "211-Extensions supported\r\n211-EPSV\r\n211-HASH\tSHA-256*;SHA-1;MD5\r\n  MFMT   \r\n"
         "HOST\r\n\r\n211 End.\r\n",
         {{"EPSV", {1, ""}},
          {"HASH", {1, "SHA-256*;SHA-1;MD5"}},
          {"MFMT", {1, ""}},
          {"HOST", {1, ""}},
          {"Extensions", {0, ""}}}},
        {"a single line lists nothing", "211 No features\r\n", {{"MDTM", {0, ""}}}},
        {"a refusal lists nothing", "500 FEAT not understood\r\n", {{"MDTM", {0, ""}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        loginSteps(session);
        session.server().expect("FEAT", c.featReply);
        ASSERT_NE(session.connect(), nullptr);
        // Before a set has been read the answer is -1, which differs from the 0 for a set that
        // lacks the name.
        EXPECT_EQ(LIB_FTPFeature(nullptr, session.handle, "MDTM", nullptr, 0), -1)
            << "no set before the login";
        ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "anna", "s3cret"), 1);
        for (const auto &[name, want] : c.asked) {
            EXPECT_EQ(feature(session.handle, name), want) << name;
        }
        // Neither an unlisted name nor a refused FEAT counts as a failure: the login has succeeded
        // and the handle must say so.
        EXPECT_EQ(controltest::lastFailure(session.handle), (Failure{FTPFAIL_NONE}));
        // What the caller reads after the login is the login's reply, not FEAT's.
        EXPECT_STREQ(LIB_FTPGetLastMessage(nullptr, session.handle), "230 in\n");
        char reply[64];
        // The last message is one line, whereas this call gives the whole reply. Both must still
        // come from PASS, although FEAT was answered later.
        LIB_FTPGetLastReply(nullptr, session.handle, reply, sizeof reply);
        EXPECT_STREQ(reply, "230-welcome\n230 in\n");
        session.finish();
    }
}

// Four cases over two conditions: OPTS goes out when the server lists UTF8 and the option is not
// turned off. The reply to it does not change the result of the login.
TEST(Features, Utf8IsAskedForWhereListedUnlessTurnedOff) {
    struct Case {
        const char *name;
        intptr_t option; // -1: left at its default
        bool listed;
        const char *optsReply; // null: OPTS must not be sent
    } cases[] = {
        {"listed and on by default", -1, true, "200 UTF8 set to on\r\n"},
        {"a refusal is no failure", 1, true, "501 no\r\n"},
        {"turned off", 0, true, nullptr},
        {"not listed", 1, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        loginSteps(session);
        session.server().expect("FEAT", c.listed ? "211-Features:\r\n UTF8\r\n211 End\r\n"
                                                 : "211-Features:\r\n SIZE\r\n211 End\r\n");
        // Without this step the script goes from FEAT straight on to QUIT, so an OPTS sent by
        // mistake would not match it.
        if (c.optsReply != nullptr) {
            session.server().expect("OPTS UTF8 ON", c.optsReply);
        }
        ASSERT_NE(session.connect(), nullptr);
        if (c.option != -1) {
            EXPECT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_UTF8, c.option), 1);
        }
        EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, "anna", "s3cret"), 1);
        EXPECT_STREQ(LIB_FTPGetLastMessage(nullptr, session.handle), "230 in\n");
        EXPECT_EQ(feature(session.handle, "UTF8").first, c.listed ? 1 : 0);
        session.finish();
    }
}

// A record that was never connected is enough here, since options can be set before the connect.
TEST(Features, OptionValuesOtherThanZeroAndOneAreRefused) {
    FTPHandle *blank = LIB_FTPInit(nullptr);
    ASSERT_NE(blank, nullptr);
    for (uint32_t code : {FTPOPT_UTF8, FTPOPT_DIRMLSD}) {
        for (intptr_t value : {intptr_t{2}, intptr_t{-1}}) {
            EXPECT_EQ(LIB_FTPOptions(nullptr, blank, code, value), 0);
            EXPECT_EQ(controltest::lastFailure(blank), (Failure{FTPFAIL_USAGE}));
        }
    }
    // A refused value must leave both fields at their defaults. The two have opposite senses:
    // utf8Off at 0 means that UTF8 is asked for, while dirMachine at 0 means that the option is
    // off.
    EXPECT_EQ(blank->utf8Off, 0u);
    EXPECT_EQ(blank->dirMachine, 0u);
    EXPECT_EQ(LIB_FTPOptions(nullptr, blank, FTPOPT_DIRMLSD, 1), 1);
    EXPECT_EQ(blank->dirMachine, 1u);
    LIB_FTPQuit(nullptr, blank);
}

TEST(Features, ParametersThatDoNotFitAreRefusedNotCut) {
    Session session;
    loginSteps(session);
    session.server().expect("FEAT", "211-Features:\r\n MLST type*;size*;\r\n211 End\r\n");
    ASSERT_NE(session.connect(), nullptr);
    ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "anna", "s3cret"), 1);
    // "type*;size*;" has 12 characters and needs 13 bytes with its null. A size of 12 is therefore
    // the largest that must be refused, and 13 the smallest that works.
    char params[13] = "untouched";
    EXPECT_EQ(LIB_FTPFeature(nullptr, session.handle, "MLST", params, 12), -1);
    // The refusal empties the buffer, so a caller who ignores the result does not read half a list
    // or old text.
    EXPECT_STREQ(params, "");
    EXPECT_EQ(controltest::lastFailure(session.handle), (Failure{FTPFAIL_USAGE}));
    EXPECT_EQ(LIB_FTPFeature(nullptr, session.handle, "MLST", params, 13), 1);
    EXPECT_STREQ(params, "type*;size*;");
    // A null buffer with size 0 asks just whether the name is listed, so parameters that could not
    // be stored are no error.
    EXPECT_EQ(LIB_FTPFeature(nullptr, session.handle, "MLST", nullptr, 0), 1);
    EXPECT_EQ(LIB_FTPFeature(nullptr, session.handle, nullptr, params, 12), -1);
    EXPECT_EQ(LIB_FTPFeature(nullptr, nullptr, "MLST", params, 12), -1);
    session.finish();
}

// FEAT before the login fills the set too; the login then reads it afresh.
TEST(Features, TheOneShotFeatFillsTheSetAndLoginRenewsIt) {
    // The steps stand in the order of the calls below: the single FEAT, the login, then the
    // login's own FEAT with a different list.
    Session session;
    session.server().expect("FEAT", "211-Features:\r\n HOST\r\n211 End\r\n");
    loginSteps(session);
    session.server().expect("FEAT", "211-Features:\r\n MDTM\r\n211 End\r\n");
    ASSERT_NE(session.connect(), nullptr);
    ASSERT_EQ(LIB_FTPFeat(nullptr, session.handle), 1);
    EXPECT_EQ(feature(session.handle, "HOST").first, 1);
    ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "anna", "s3cret"), 1);
    // HOST has gone, so the second reply replaces the set; adding to it would have kept both
    // names.
    EXPECT_EQ(feature(session.handle, "HOST").first, 0);
    EXPECT_EQ(feature(session.handle, "MDTM").first, 1);
    session.finish();
}

// USER and PASS are accepted, yet the login fails, because a connection that ends during FEAT is
// of no more use. A refused FEAT, by contrast, lets the login succeed.
TEST(Features, ALoginWhoseFeatGetsNoReplyFails) {
    // The server hangs up before a QUIT could reach it, so the script must not wait for one.
    Session session({.quitStep = false});
    loginSteps(session);
    session.server().expect("FEAT", "");
    session.server().closeControl();
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, "anna", "s3cret"), 0);
    EXPECT_EQ(controltest::lastFailure(session.handle), (Failure{FTPFAIL_CLOSED}));
    EXPECT_STREQ(LIB_FTPGetLastMessage(nullptr, session.handle), FTP_TEXT_REPLY_CLOSED);
    // The answer is -1 and not 0: after the failed login there is no set, rather than an empty
    // one.
    EXPECT_EQ(LIB_FTPFeature(nullptr, session.handle, "MDTM", nullptr, 0), -1);
    session.finish();
}

} // namespace

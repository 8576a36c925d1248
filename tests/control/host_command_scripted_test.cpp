// FTPOPT_HOST: what each mode sends before USER, a refused HOST, and the IPv6 literal's form.
#include <gtest/gtest.h>

#include <string>

#include "skiff/skiff.h"
#include "tests/control/session.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_server.h"

namespace {

using controltest::Failure;
using controltest::Session;

// Used for the FEAT before the login. The later FEAT is answered with kListsNoHost, so a test can
// see which of the two sets was kept.
constexpr const char *kListsHost = "211-Features:\r\n HOST\r\n MDTM\r\n211 End\r\n";
constexpr const char *kListsNoHost = "211-Features:\r\n MDTM\r\n211 End\r\n";

// wire is the whole text the server must have received. It fixes the order of the commands as well
// as their presence, and shows that the mode has no effect on the FEAT after the login.
TEST(HostCommand, EachModeSendsWhatItSays) {
    struct Case {
        const char *name;
        intptr_t mode;
        const char *preLoginFeat; // null: none expected
        bool host;
        const char *wire;
    } cases[] = {
        {"never, the default", -1, nullptr, false, "USER anna\r\nPASS s3cret\r\nFEAT\r\nQUIT\r\n"},
        {"never", FTP_HOST_NEVER, nullptr, false, "USER anna\r\nPASS s3cret\r\nFEAT\r\nQUIT\r\n"},
        {"listed and listing it", FTP_HOST_LISTED, kListsHost, true,
         "FEAT\r\nHOST 127.0.0.1\r\nUSER anna\r\nPASS s3cret\r\nFEAT\r\nQUIT\r\n"},
        {"listed but not listing it", FTP_HOST_LISTED, kListsNoHost, false,
         "FEAT\r\nUSER anna\r\nPASS s3cret\r\nFEAT\r\nQUIT\r\n"},
        {"listed, FEAT refused", FTP_HOST_LISTED, "500 FEAT not understood\r\n", false,
         "FEAT\r\nUSER anna\r\nPASS s3cret\r\nFEAT\r\nQUIT\r\n"},
        {"always", FTP_HOST_ALWAYS, nullptr, true,
         "HOST 127.0.0.1\r\nUSER anna\r\nPASS s3cret\r\nFEAT\r\nQUIT\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        // The steps are added in the order of the wire: FEAT if the mode needs it, then HOST, then
        // USER. A refused FEAT counts as not listing HOST and the login goes on.
        if (c.preLoginFeat != nullptr) {
            session.server().expect("FEAT", c.preLoginFeat);
        }
        if (c.host) {
            session.server().expect("HOST 127.0.0.1", "220 virtual host chosen\r\n");
        }
        session.server().expect("USER anna", "331 password\r\n");
        session.server().expect("PASS s3cret", "230 in\r\n");
        session.server().expect("FEAT", kListsNoHost);
        ASSERT_NE(session.connect(), nullptr);
        // Mode -1 leaves the option unset, so that case checks the default and not a value passed
        // in.
        if (c.mode >= 0) {
            ASSERT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_HOST, c.mode), 1);
        }
        ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "anna", "s3cret"), 1);
        EXPECT_STREQ(LIB_FTPGetLastMessage(nullptr, session.handle), "230 in\n");
        // The login's FEAT replaces the one before it.
        EXPECT_EQ(LIB_FTPFeature(nullptr, session.handle, "HOST", nullptr, 0), 0);
        session.finish();
        // Compared after finish(), since the expected text includes the QUIT.
        EXPECT_EQ(session.controlReceived(), c.wire);
    }
}

// No USER may follow a refused HOST, as the login would then go to a host other than the one
// named. The connection itself stays usable, which the QUIT at the end shows.
TEST(HostCommand, ARefusedHostFailsTheLoginBeforeUser) {
    Session session;
    session.server().expect("HOST 127.0.0.1", "504 Unknown virtual host\r\n");
    ASSERT_NE(session.connect(), nullptr);
    ASSERT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_HOST, FTP_HOST_ALWAYS), 1);
    EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, "anna", "s3cret"), 0);
    EXPECT_STREQ(LIB_FTPGetLastMessage(nullptr, session.handle), "504 Unknown virtual host\n");
    // The second value is the code of the reply that caused the failure.
    EXPECT_EQ(controltest::lastFailure(session.handle), (Failure{FTPFAIL_SERVER, 504}));
    session.finish();
    EXPECT_EQ(session.controlReceived(), "HOST 127.0.0.1\r\nQUIT\r\n");
}

// Differs from the refused FEAT above: a 500 is an answer and the login continues, while a closed
// connection ends it before HOST or USER.
TEST(HostCommand, APreLoginFeatWithoutReplyFailsTheLogin) {
    Session session({.quitStep = false});
    session.server().expect("FEAT", "");
    session.server().closeControl();
    ASSERT_NE(session.connect(), nullptr);
    ASSERT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_HOST, FTP_HOST_LISTED), 1);
    EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, "anna", "s3cret"), 0);
    EXPECT_EQ(controltest::lastFailure(session.handle), (Failure{FTPFAIL_CLOSED}));
    session.finish();
}

TEST(HostCommand, OtherValuesAreRefused) {
    Session session;
    ASSERT_NE(session.connect(), nullptr);
    // A valid value is set first, so that a refused one which still changed the field would be
    // noticed at the end.
    ASSERT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_HOST, FTP_HOST_ALWAYS), 1);
    // The low 32 bits of 0x100000002 are just 2. A check made after the value had been cut to the
    // 32-bit field would see that small number and not the one passed in.
    for (intptr_t value : {intptr_t{-1}, intptr_t{3}, intptr_t{0x100000002}}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_HOST, value), 0);
        EXPECT_EQ(controltest::lastFailure(session.handle), (Failure{FTPFAIL_USAGE}));
    }
    EXPECT_EQ(session.handle->hostCommand, (uint32_t)FTP_HOST_ALWAYS);
    session.finish();
}

TEST(HostCommand, AnIPv6LiteralGoesInBrackets) {
    if (std::string why = skifftest::ipv6LoopbackMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // A server of its own, because this test needs one that listens on ::1. Its steps must
    // therefore include the greeting and QUIT.
    skifftest::ScriptedServer server("::1");
    server.greet("220 ready\r\n");
    // The literal is passed to the connect without brackets, so they have to be added when the
    // command is built.
    server.expect("HOST [::1]", "220 ok\r\n");
    // USER is answered with 230 at once, so no PASS is sent and FEAT is the next command.
    server.expect("USER anna", "230 in\r\n");
    server.expect("FEAT", "211 none\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    FTPHandle *handle = LIB_FTPConnect(nullptr, "::1", server.port(), 30, nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_HOST, FTP_HOST_ALWAYS), 1);
    EXPECT_EQ(LIB_FTPLogin(nullptr, handle, "anna", "s3cret"), 1);
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
    EXPECT_TRUE(server.wait()) << server.failure();
}

} // namespace

// TLS against the scripted server: the exact commands of explicit and implicit TLS, data
// connections that resume the control connection's session in both modes and under TLS 1.2
// and 1.3, verification failures after which nothing reaches the wire, refusals, stalls, and
// data connections that fail or end without their close. Every session checks that nothing
// leaked.
#include <fcntl.h>
#include <stdint.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "skiff/host/testing.h"
#include "skiff/skiff.h"
#include "tests/commands/local_files.h"
#include "tests/control/session.h"
#include "tests/support/fixtures.h"

using commandstest::LocalFiles;
using commandstest::randomBytes;
using controltest::Session;
using controltest::SessionOptions;
using skifftest::ScriptedServer;
using skifftest::Step;
using skifftest::testCaFile;
using skifftest::testCertificate;

namespace {

intptr_t collectTexts(Hook *hook, void *, void *message) {
    static_cast<std::vector<std::string> *>(hook->data)
        ->emplace_back(static_cast<const char *>(message));
    return 0;
}

// Matches a part of a text, not the whole, so callers can look for a fixed beginning such as "TLS
// TLSv1.2, " whatever follows it.
bool contains(const std::vector<std::string> &texts, const std::string &text) {
    for (const std::string &each : texts) {
        if (each.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// AUTH TLS with its handshake, PBSZ and PROT, then the login.
void expectExplicitLogin(ScriptedServer &server, const char *prot = "PROT P") {
    server.expect("AUTH TLS", "234 go ahead\r\n").startTls();
    server.expect("PBSZ 0", "200 PBSZ=0\r\n");
    server.expect(prot, "200 protection set\r\n").protectData(std::string(prot) == "PROT P");
    server.expect("USER bob", "331 password\r\n");
    server.expect("PASS secret", "230 in\r\n");
    server.expect("FEAT", "211 no features\r\n");
}

// Queues the exchanges of one transfer and returns the last step, to which the caller chains the
// data and the completion reply. TYPE is expected before every transfer, even when the previous
// one used the same type, as with the RETR and STOR in ProtectedTransfers.
Step &expectTransfer(ScriptedServer &server, char type, const std::string &command, bool active) {
    server.expect(std::string("TYPE ") + type, "200 type set\r\n");
    if (active) {
        server.expectActive();
    } else {
        server.expectPassive();
    }
    return server.expect(command, "150 opening\r\n");
}

// Trusts the test CA only.
FTPTLSOptions testOptions() {
    // Static because the options carry only a raw pointer into this string, which must stay valid
    // after the function has returned.
    static const std::string caFile = testCaFile();
    FTPTLSOptions options = {};
    options.caFile = caFile.c_str();
    return options;
}

// False covers both refused settings and a failed start; when the settings are refused,
// LIB_FTPStartTLS is not called at all. The options are a copy, so a test can change its own and
// pass them again.
bool startTls(FTPHandle *handle, FTPTLSOptions options = testOptions()) {
    return LIB_FTPSetTLS(nullptr, handle, &options) == 1 && LIB_FTPStartTLS(nullptr, handle) == 1;
}

struct Mode {
    const char *name;
    // As in TlsServerOptions, 0 leaves the library's highest version, which the tests below expect
    // to be TLS 1.3.
    int maxVersion;
    bool active;
};

class ProtectedTransfers : public testing::TestWithParam<Mode> {};

// Makes four transfers over one control connection: a download, an upload, a listing and the first
// download again. The repeat shows that resumption still works after other data connections have
// used the session.
TEST_P(ProtectedTransfers, DownloadsUploadsAndListingsResumeTheControlSession) {
    const Mode mode = GetParam();
    const std::string download = randomBytes(3 * 16284 + 99);
    const std::string upload = randomBytes(40000, 7);
    LocalFiles local;
    local.write("up.bin", upload);
    Session session;
    ScriptedServer &server = session.server();
    skifftest::TlsServerOptions certificate = testCertificate("server");
    certificate.maxVersion = mode.maxVersion;
    server.useTls(certificate);
    expectExplicitLogin(server);
    expectTransfer(server, 'I', "RETR a.bin", mode.active).sendData(download).then("226 ok\r\n");
    expectTransfer(server, 'I', "STOR b.bin", mode.active).receiveData().then("226 ok\r\n");
    expectTransfer(server, 'A', "LIST", mode.active)
        .sendData("-rw-r--r-- 1 u g 5 Jan  1  2020 x.txt\r\n")
        .then("226 ok\r\n");
    expectTransfer(server, 'I', "RETR a.bin", mode.active).sendData(download).then("226 ok\r\n");
    ASSERT_NE(session.connect(), nullptr);
    if (mode.active) {
        LIB_FTPOptions(nullptr, session.handle, FTPOPT_CONNMODE, FTP_MODE_ACTIVE);
    }
    ASSERT_TRUE(startTls(session.handle)) << session.handle->response;
    ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "secret"), 1);
    const std::string got = local.path("got.bin");
    EXPECT_NE(LIB_FTPGet(nullptr, session.handle, got.c_str(), "a.bin", 'I', 0), nullptr);
    EXPECT_EQ(local.read("got.bin"), download);
    EXPECT_NE(LIB_FTPPut(nullptr, session.handle, local.path("up.bin").c_str(), "b.bin", 'I', 0),
              nullptr);
    FTPFileEntry *entries = LIB_FTPDir(nullptr, session.handle, 0, nullptr);
    ASSERT_NE(entries, nullptr);
    EXPECT_STREQ(entries->name, "x.txt");
    LIB_FTPDeleteFileList(nullptr, &entries);
    EXPECT_NE(LIB_FTPGet(nullptr, session.handle, got.c_str(), "a.bin", 'I', 0), nullptr);
    EXPECT_EQ(local.read("got.bin"), download);

    char facts[512];
    ASSERT_EQ(LIB_FTPTLSInfo(nullptr, session.handle, facts, sizeof facts), 1);
    EXPECT_NE(std::string(facts).find(mode.maxVersion == TLS1_2_VERSION ? "protocol TLSv1.2\n"
                                                                        : "protocol TLSv1.3\n"),
              std::string::npos)
        << facts;
    EXPECT_NE(std::string(facts).find("subject /CN=127.0.0.1\nverification ok\n"),
              std::string::npos)
        << facts;
    // The protocol line alone takes 17 characters and the subject comes on top, so 20 bytes cannot
    // hold the facts. The call must then leave an empty string, not a truncated one.
    EXPECT_EQ(LIB_FTPTLSInfo(nullptr, session.handle, facts, 20), 0) << "too small";
    EXPECT_STREQ(facts, "");
    // Each data connection took the control connection's session and ended with our close.
    for (size_t index = 0; index < 4; ++index) {
        EXPECT_TRUE(server.dataResumed(index)) << index;
        EXPECT_TRUE(server.dataClosedWithAlert(index)) << index;
    }
    session.finish();

    // There is one entry for each data connection in order, the downloads included, so the STOR is
    // index 1. Asserting the size first keeps that index in range.
    ASSERT_EQ(session.dataReceived().size(), 4u);
    EXPECT_EQ(session.dataReceived()[1], upload);
    std::vector<std::string> posts = session.listener.texts();
    EXPECT_TRUE(contains(posts, "Starting TLS..."));
    EXPECT_TRUE(
        contains(posts, mode.maxVersion == TLS1_2_VERSION ? "TLS TLSv1.2, " : "TLS TLSv1.3, "));
    EXPECT_TRUE(contains(posts, "TLS data connection: session resumed"));
    // The check above is satisfied by a single resumed connection; this one rules out that any of
    // the others began a new session.
    EXPECT_FALSE(contains(posts, "TLS data connection: new session"));
    EXPECT_FALSE(contains(posts, "TLS close missing"));
}

// The last argument turns the name field into the suffix of the test's name, so the names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tls, ProtectedTransfers,
                         testing::Values(Mode{"tls13_passive", 0, false},
                                         Mode{"tls12_passive", TLS1_2_VERSION, false},
                                         Mode{"tls13_active", 0, true},
                                         Mode{"tls12_active", TLS1_2_VERSION, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The control connection runs under TLS while the data connection does not: the server sends the
// five bytes of "plain" as they are, without a handshake. The second read returns 0 for the end of
// the data.
TEST(Tls, ClearDataChannelSendsProtCAndMovesDataInTheClear) {
    Session session;
    ScriptedServer &server = session.server();
    server.useTls(testCertificate("server"));
    expectExplicitLogin(server, "PROT C");
    expectTransfer(server, 'I', "RETR a.bin", false).sendData("plain").then("226 ok\r\n");
    ASSERT_NE(session.connect(), nullptr);
    FTPTLSOptions options = testOptions();
    options.clearData = 1;
    ASSERT_TRUE(startTls(session.handle, options)) << session.handle->response;
    ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "secret"), 1);
    FTPHandle *data = nullptr;
    ASSERT_EQ(LIB_FTPAccess(nullptr, session.handle, &data, "a.bin", FTPACCESS_RETR, 'I', 0), 1);
    char bytes[16];
    EXPECT_EQ(LIB_FTPRead(nullptr, data, bytes, sizeof bytes), 5);
    EXPECT_EQ(LIB_FTPRead(nullptr, data, bytes, sizeof bytes), 0);
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
    session.finish();
}

// The server's certificate fails verification: StartTLS gives 0 with the reason, and neither
// the login nor the quit puts anything on the wire after the handshake.
struct VerificationCase {
    const char *name;
    const char *certificate;
    const char *host;
    // Compared word for word with the text between the fixed prefix and the newline. The wording
    // is OpenSSL's own, so a change there would show up here.
    const char *reason;
};

class FailedVerification : public testing::TestWithParam<VerificationCase> {};

// Drives the server directly because this script is meant to break off: wait() must return false,
// with the handshake named as the cause. The inner block ends before the resources are compared,
// so the server is gone by then, and wire is declared outside it to outlast the server.
TEST_P(FailedVerification, NothingMoreReachesTheWire) {
    const VerificationCase tried = GetParam();
    controltest::Resources before = controltest::currentResources();
    std::string wire;
    {
        ScriptedServer server;
        server.useTls(testCertificate(tried.certificate));
        server.greet("220 ready\r\n");
        server.expect("AUTH TLS", "234 go ahead\r\n").startTls();
        server.start();
        FTPHandle *handle = LIB_FTPConnect(nullptr, tried.host, server.port(), 5, nullptr);
        ASSERT_NE(handle, nullptr);
        EXPECT_FALSE(startTls(handle));
        EXPECT_EQ(std::string(handle->response),
                  std::string("TLS certificate not verified: ") + tried.reason + "\n");
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, handle, nullptr), FTPFAIL_TLS);
        // The handle remains valid after the failed start, but the login must be refused locally.
        // The quit still returns 1 and releases the handle, although it sends nothing.
        EXPECT_EQ(LIB_FTPLogin(nullptr, handle, "bob", "secret"), 0);
        char facts[512];
        EXPECT_EQ(LIB_FTPTLSInfo(nullptr, handle, facts, sizeof facts), 0);
        EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
        EXPECT_FALSE(server.wait());
        EXPECT_NE(server.failure().find("TLS handshake"), std::string::npos) << server.failure();
        // rfind with position 0 matches only at the very start, so this asks whether the received
        // text begins with the AUTH command.
        EXPECT_EQ(server.controlReceived().rfind("AUTH TLS\r\n", 0), 0u);
        wire = server.wireReceived();
    }
    // These searches would catch a client that fell back to clear text after the failed handshake
    // and sent its login or its QUIT that way.
    EXPECT_EQ(wire.find("USER"), std::string::npos);
    EXPECT_EQ(wire.find("bob"), std::string::npos);
    EXPECT_EQ(wire.find("PASS"), std::string::npos);
    EXPECT_EQ(wire.find("secret"), std::string::npos);
    EXPECT_EQ(wire.find("QUIT"), std::string::npos);
    controltest::expectResourcesBack(before);
}

INSTANTIATE_TEST_SUITE_P(Tls, FailedVerification,
                         testing::Values(VerificationCase{"untrusted_ca", "untrusted", "127.0.0.1",
                                                          "unable to get local issuer certificate"},
                                         VerificationCase{"address_not_in_certificate",
                                                          "wrong-name", "127.0.0.1",
                                                          "IP address mismatch"},
                                         VerificationCase{"name_not_in_certificate", "wrong-name",
                                                          "localhost", "hostname mismatch"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Text in the clear behind the AUTH reply would pass for the server's first words under TLS
// (an injection before the handshake): the start fails and nothing more is sent.
TEST(Tls, BytesAfterTheAuthReplyAreRefused) {
    controltest::Resources before = controltest::currentResources();
    std::string wire;
    {
        ScriptedServer server;
        server.useTls(testCertificate("server"));
        server.greet("220 ready\r\n");
        // Both lines are sent as one reply, so the second already lies behind the 234 when the
        // client is about to begin its handshake.
        server.expect("AUTH TLS", "234 go ahead\r\n230 injected\r\n").startTls();
        server.start();
        FTPHandle *handle = LIB_FTPConnect(nullptr, "127.0.0.1", server.port(), 5, nullptr);
        ASSERT_NE(handle, nullptr);
        EXPECT_FALSE(startTls(handle));
        EXPECT_STREQ(handle->response,
                     "TLS handshake failed: the server sent more after its reply\n");
        EXPECT_EQ(LIB_FTPLogin(nullptr, handle, "bob", "secret"), 0);
        EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
        // The result is not judged: the server is left waiting for a handshake that the client
        // does not begin.
        server.wait();
        wire = server.wireReceived();
    }
    // Compared as a whole, not searched: the client must stop before the first byte of its
    // handshake, so nothing may follow the AUTH line.
    EXPECT_EQ(wire, "AUTH TLS\r\n");
    controltest::expectResourcesBack(before);
}

// Uses the same certificate that FailedVerification sees refused, and names no CA file. The facts
// must say that verification was off, so that a caller can tell this session from a verified one.
// PBSZ and PROT are sent by LIB_FTPStartTLS itself, which is why the script needs no login.
TEST(Tls, WithoutVerificationAnUntrustedServerIsAccepted) {
    Session session;
    session.server().useTls(testCertificate("untrusted"));
    session.server().expect("AUTH TLS", "234 go ahead\r\n").startTls();
    session.server().expect("PBSZ 0", "200 ok\r\n");
    session.server().expect("PROT P", "200 ok\r\n");
    ASSERT_NE(session.connect(), nullptr);
    FTPTLSOptions options = {};
    options.insecure = 1;
    ASSERT_TRUE(startTls(session.handle, options)) << session.handle->response;
    char facts[512];
    ASSERT_EQ(LIB_FTPTLSInfo(nullptr, session.handle, facts, sizeof facts), 1);
    EXPECT_NE(std::string(facts).find("verification off\n"), std::string::npos) << facts;
    session.finish();
}

TEST(Tls, RefusedAuthLeavesTheReplyAndAClearConnection) {
    Session session;
    session.server().expect("AUTH TLS", "502 not here\r\n");
    session.server().expect("USER bob", "230 in\r\n");
    session.server().expect("FEAT", "211 no features\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_FALSE(startTls(session.handle));
    EXPECT_STREQ(session.handle->response, "502 not here\n");
    char facts[64];
    EXPECT_EQ(LIB_FTPTLSInfo(nullptr, session.handle, facts, sizeof facts), 0);
    EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "x"), 1);
    session.finish();
}

TEST(Tls, SettingsAreCheckedAndFixedOnceStarted) {
    Session session;
    session.server().useTls(testCertificate("server"));
    session.server().expect("AUTH TLS", "234 go ahead\r\n").startTls();
    session.server().expect("PBSZ 0", "200 ok\r\n");
    session.server().expect("PROT P", "200 ok\r\n");
    ASSERT_NE(session.connect(), nullptr);
    FTPTLSOptions options = testOptions();
    options.minVersion = 0x0302;
    EXPECT_EQ(LIB_FTPSetTLS(nullptr, session.handle, &options), 0);
    // The refused value is echoed in hexadecimal without padding, so 0x0302 appears as 0x302.
    // Nothing has been sent yet, and the same options work once the version is a known one.
    EXPECT_STREQ(session.handle->response, "Unknown TLS version 0x302\n");
    options.minVersion = FTPTLS_VERSION_1_3;
    ASSERT_TRUE(startTls(session.handle, options)) << session.handle->response;
    // The very options that were accepted before are refused now, because it is the started state
    // that counts and not their content. The second start below must fail without sending
    // anything, as the script holds only one AUTH TLS.
    EXPECT_EQ(LIB_FTPSetTLS(nullptr, session.handle, &options), 0);
    EXPECT_STREQ(session.handle->response, "TLS already started\n");
    EXPECT_EQ(LIB_FTPStartTLS(nullptr, session.handle), 0);
    session.finish();
}

TEST(Tls, AHandshakeThatStallsEndsWithTheSocketTimeOut) {
    // Has to be set before the connection is made and is put back right after it. The connection
    // keeps its one second, so restoring the default does not lengthen the handshake's wait.
    SocketSetDefaultTimeout(1);
    SessionOptions options;
    options.quitStep = false;
    Session session(options);
    // The server agrees to TLS but has no startTls() step, and then stays silent for 4000 ms, well
    // past the client's one second. The client's opening message therefore gets no answer.
    session.server().expect("AUTH TLS", "234 go ahead\r\n");
    session.server().stall(4000);
    ASSERT_NE(session.connect(), nullptr);
    SocketSetDefaultTimeout(SKIFF_SOCKET_DEFAULT_TIMEOUT);
    EXPECT_FALSE(startTls(session.handle));
    EXPECT_STREQ(session.handle->response,
                 "TLS handshake failed: the connection ended or timed out\n");
    // The script cannot reach an orderly end after the time-out, so the session is abandoned
    // instead of finished.
    session.abandon();
}

// A handshake that trickles in (a record announced at its full size, a byte of it every 50 ms)
// never lets one receive run out of time; the reply deadline bounds it as it bounds a reply.
TEST(Tls, AHandshakeThatTricklesEndsWithTheReplyDeadline) {
    SessionOptions options;
    options.quitStep = false;
    Session session(options);
    session.server().expect("AUTH TLS", "234 go ahead\r\n");
    // Apart from the reply, which the start would take for bytes sent in the clear after it.
    session.server().stall(100);
    session.server().send(
        skifftest::endlessly(std::string("\x16\x03\x03\x40\x00", 5), std::string(1, '\0'), 50));
    ASSERT_NE(session.connect(), nullptr);
    ASSERT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_REPLYDEADLINE, 400), 1);
    EXPECT_FALSE(startTls(session.handle));
    EXPECT_STREQ(session.handle->response, "TLS handshake not complete within 400 ms\n");
    EXPECT_EQ(LIB_FTPLastFailure(nullptr, session.handle, nullptr), FTPFAIL_TLS);
    session.abandon();
}

TEST(Tls, ImplicitTlsShakesHandsBeforeTheGreeting) {
    SessionOptions options;
    options.greeting = "220 secure ready\r\n";
    Session session(options);
    // The second argument makes the server shake hands as soon as the client connects, so the
    // script has no AUTH TLS step.
    session.server().useTls(testCertificate("server"), true);
    session.server().expect("PBSZ 0", "200 ok\r\n");
    session.server().expect("PROT P", "200 ok\r\n").protectData();
    expectTransfer(session.server(), 'I', "RETR a.bin", false).sendData("xyz").then("226 ok\r\n");
    // Only the server is started here; LIB_FTPConnectTLS makes the connection itself and stores
    // the handle in the session by hand.
    session.start();
    FTPTLSOptions tls = testOptions();
    // Begins with a text of its own so that the empty string checked later proves that a
    // successful call clears the buffer.
    char why[200] = "untouched";
    session.handle = LIB_FTPConnectTLS(nullptr, "127.0.0.1", session.server().port(), 5,
                                       session.listener.port(), &tls, why, sizeof why);
    ASSERT_NE(session.handle, nullptr) << why;
    EXPECT_STREQ(why, "");
    // This is the reply to PROT, the last command the call sends, and no longer the greeting; the
    // greeting is looked for among the posted messages instead.
    EXPECT_STREQ(session.handle->response, "200 ok\n");
    FTPHandle *data = nullptr;
    ASSERT_EQ(LIB_FTPAccess(nullptr, session.handle, &data, "a.bin", FTPACCESS_RETR, 'I', 0), 1);
    char bytes[16];
    EXPECT_EQ(LIB_FTPRead(nullptr, data, bytes, sizeof bytes), 3);
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
    session.finish();
    std::vector<std::string> posts = session.listener.texts();
    // Guards the two indexes below. Their order is the point: TLS starts at message 3 and the
    // greeting arrives only at message 5.
    ASSERT_GE(posts.size(), 6u);
    EXPECT_EQ(posts[3], "Starting TLS...");
    EXPECT_EQ(posts[5], "220 secure ready\n");
}

TEST(Tls, ImplicitTlsWithAnUntrustedServerGivesNullAndTheReason) {
    controltest::Resources before = controltest::currentResources();
    std::string wire;
    {
        ScriptedServer server;
        server.useTls(testCertificate("untrusted"), true);
        server.greet("220 ready\r\n");
        server.start();
        FTPTLSOptions tls = testOptions();
        // With no handle returned there is no response field to read, so this buffer is the only
        // place where the caller finds the reason.
        char why[200];
        EXPECT_EQ(LIB_FTPConnectTLS(nullptr, "127.0.0.1", server.port(), 5, nullptr, &tls, why,
                                    sizeof why),
                  nullptr);
        EXPECT_STREQ(why, "TLS certificate not verified: unable to get local issuer certificate\n");
        server.wait();
        wire = server.wireReceived();
    }
    EXPECT_EQ(wire.find("PBSZ"), std::string::npos);
    controltest::expectResourcesBack(before);
}

// Implicit TLS into a blank record: the hook set before hears the connect and the handshake,
// and a failure keeps its kind and reason in the record, which is blank and reusable again.
TEST(Tls, ImplicitTlsIntoABlankRecordKeepsItsOptionsAndItsFailure) {
    controltest::Resources before = controltest::currentResources();
    {
        ScriptedServer untrusted;
        untrusted.useTls(testCertificate("untrusted"), true);
        untrusted.greet("220 ready\r\n");
        untrusted.start();
        std::vector<std::string> trace;
        Hook hook = {collectTexts, &trace};
        FTPHandle *handle = LIB_FTPInit(nullptr);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_STATUSHOOK, (intptr_t)&hook), 1);
        FTPTLSOptions tls = testOptions();
        EXPECT_EQ(LIB_FTPConnectHandleTLS(nullptr, handle, "127.0.0.1", untrusted.port(), 5,
                                          nullptr, &tls),
                  0);
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, handle, nullptr), FTPFAIL_TLS);
        EXPECT_STREQ(handle->response,
                     "TLS certificate not verified: unable to get local issuer certificate\n");
        EXPECT_EQ(handle->socketBase, nullptr) << "blank again";
        untrusted.wait();
        ASSERT_GE(trace.size(), 3u);
        EXPECT_EQ(trace[0], "Connecting....");
        EXPECT_TRUE(contains(trace, "Starting TLS..."));

        ScriptedServer trusted;
        trusted.useTls(testCertificate("server"), true);
        trusted.greet("220 secure ready\r\n");
        trusted.expect("PBSZ 0", "200 ok\r\n");
        trusted.expect("PROT P", "200 ok\r\n");
        trusted.expect("QUIT", "221 bye\r\n");
        trusted.start();
        ASSERT_EQ(
            LIB_FTPConnectHandleTLS(nullptr, handle, "127.0.0.1", trusted.port(), 5, nullptr, &tls),
            1)
            << handle->response;
        EXPECT_TRUE(contains(trace, "220 secure ready"));
        EXPECT_EQ(
            LIB_FTPConnectHandleTLS(nullptr, handle, "127.0.0.1", trusted.port(), 5, nullptr, &tls),
            0)
            << "already connected";
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, handle, nullptr), FTPFAIL_USAGE);
        EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
        EXPECT_TRUE(trusted.wait()) << trusted.failure();
    }
    controltest::expectResourcesBack(before);
}

// A data connection's handshake that fails: the access fails with our reason and the
// server's reply, and the control connection goes on.
// A server that asks for a client certificate gets the one the options name, with its key in
// the clear or under a passphrase; the certificate fields count only where the record says
// it has them.
TEST(Tls, AClientCertificateIsShownWhereTheRecordHasOne) {
    const std::string certificate = skifftest::testCertificateFile("client.pem");
    const std::string plainKey = skifftest::testCertificateFile("client.key");
    const std::string encryptedKey = skifftest::testCertificateFile("client-encrypted.key");
    struct Case {
        const char *name;
        const char *key;
        const char *passphrase;
    };
    const Case cases[] = {
        {"key in the clear", plainKey.c_str(), nullptr},
        {"key under a passphrase", encryptedKey.c_str(), skifftest::kTestKeyPassphrase},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        skifftest::TlsServerOptions server = testCertificate("server");
        server.clientCa = testCaFile();
        session.server().useTls(server);
        expectExplicitLogin(session.server());
        ASSERT_NE(session.connect(), nullptr);
        FTPTLSOptions options = testOptions();
        options.minVersion = FTPTLS_WITH_CLIENT_CERTIFICATE;
        options.certFile = certificate.c_str();
        options.keyFile = c.key;
        options.keyPassphrase = c.passphrase;
        ASSERT_TRUE(startTls(session.handle, options)) << session.handle->response;
        EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "secret"), 1);
        session.finish();
        // The passphrase is the library's secret: no status text carries it.
        if (c.passphrase != nullptr) {
            EXPECT_FALSE(contains(session.listener.texts(), c.passphrase));
        }
    }
}

// A server that asks for a client certificate and ends the session when none comes: a TLS
// failure that says so, whether its alert ends the handshake (TLS 1.2) or comes with the
// first reply after it (1.3); and nothing more goes out.
TEST(Tls, ASessionEndedForWantOfAClientCertificateSaysSo) {
    for (int maxVersion : {TLS1_2_VERSION, 0}) {
        SCOPED_TRACE(maxVersion == 0 ? "TLS 1.3" : "TLS 1.2");
        SessionOptions options;
        options.quitStep = false;
        Session session(options);
        skifftest::TlsServerOptions asking = testCertificate("server");
        asking.maxVersion = maxVersion;
        asking.clientCa = testCaFile();
        session.server().useTls(asking);
        session.server().expect("AUTH TLS", "234 go ahead\r\n").startTls();
        ASSERT_NE(session.connect(), nullptr);
        EXPECT_FALSE(startTls(session.handle));
        EXPECT_STREQ(session.handle->response,
                     "TLS handshake failed: the server asked for a client certificate and none "
                     "was given\n");
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, session.handle, nullptr), FTPFAIL_TLS);
        EXPECT_EQ(LIB_FTPNoop(nullptr, session.handle), 0);
        session.abandon();
    }
}

TEST(Tls, ClientCertificateSettingsThatCannotWorkAreRefusedBeforeTheWire) {
    const std::string certificate = skifftest::testCertificateFile("client.pem");
    const std::string encryptedKey = skifftest::testCertificateFile("client-encrypted.key");
    struct Case {
        const char *name;
        const char *certificate;
        const char *key;
        const char *passphrase;
        const char *why;
    };
    const Case cases[] = {
        {"a key without its certificate", nullptr, encryptedKey.c_str(), nullptr,
         "A TLS client key needs its certificate\n"},
        {"a wrong passphrase", certificate.c_str(), encryptedKey.c_str(), "not it",
         "TLS client key not loaded from "},
        {"no passphrase for an encrypted key", certificate.c_str(), encryptedKey.c_str(), nullptr,
         "TLS client key not loaded from "},
        {"a missing certificate file", "no-such-client.pem", nullptr, nullptr,
         "TLS client certificate not loaded from no-such-client.pem\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        session.server().useTls(testCertificate("server"));
        bool refusedAtOnce = c.certificate == nullptr;
        if (!refusedAtOnce) {
            // The settings are taken; the certificate is loaded when TLS starts, before a byte
            // of the handshake, and the connection is then closed for good.
            session.server().expect("AUTH TLS", "234 go ahead\r\n");
        }
        ASSERT_NE(session.connect(), nullptr);
        FTPTLSOptions options = testOptions();
        options.minVersion = FTPTLS_WITH_CLIENT_CERTIFICATE;
        options.certFile = c.certificate;
        options.keyFile = c.key;
        options.keyPassphrase = c.passphrase;
        if (refusedAtOnce) {
            EXPECT_EQ(LIB_FTPSetTLS(nullptr, session.handle, &options), 0);
            EXPECT_EQ(LIB_FTPLastFailure(nullptr, session.handle, nullptr), FTPFAIL_USAGE);
        } else {
            EXPECT_FALSE(startTls(session.handle, options));
            EXPECT_EQ(LIB_FTPLastFailure(nullptr, session.handle, nullptr), FTPFAIL_TLS);
        }
        EXPECT_EQ(std::string(session.handle->response).rfind(c.why, 0), 0u)
            << session.handle->response;
        if (refusedAtOnce) {
            session.finish();
        } else {
            LIB_FTPQuit(nullptr, session.handle);
            session.handle = nullptr;
            session.server().wait();
            const std::string wire = session.server().wireReceived();
            EXPECT_EQ(wire.rfind("AUTH TLS\r\n", 0), 0u) << wire;
            EXPECT_EQ(wire.find("\x16\x03"), std::string::npos) << "no handshake began";
            session.abandon();
        }
    }
}

// Without the flag in minVersion a record is read as version 51 had it: its certificate
// fields are not looked at, so a 51 client's shorter record is never read past.
TEST(Tls, CertificateFieldsWithoutTheFlagAreNotRead) {
    Session session;
    session.server().useTls(testCertificate("server"));
    expectExplicitLogin(session.server());
    ASSERT_NE(session.connect(), nullptr);
    FTPTLSOptions options = testOptions();
    options.certFile = "no-such-client.pem";
    options.keyPassphrase = "never read";
    ASSERT_TRUE(startTls(session.handle, options)) << session.handle->response;
    EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "secret"), 1);
    session.finish();
}

// A data connection whose server shows another certificate than the control connection's is
// refused even without verification: it is the one check left that tells a peer that took
// over the data connection from the server.
TEST(Tls, ADataConnectionWithAnotherCertificateIsRefused) {
    Session session;
    session.server().useTls(testCertificate("untrusted"));
    session.server().useDataTls(testCertificate("server"));
    expectExplicitLogin(session.server());
    expectTransfer(session.server(), 'I', "RETR a.bin", false)
        .sendData("not from the server")
        .then("226 ok\r\n");
    session.server().expect("NOOP", "200 still here\r\n");
    ASSERT_NE(session.connect(), nullptr);
    FTPTLSOptions options = {};
    options.insecure = 1;
    ASSERT_TRUE(startTls(session.handle, options)) << session.handle->response;
    ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "secret"), 1);
    LocalFiles local;
    const std::string got = local.path("got.bin");
    EXPECT_EQ(LIB_FTPGet(nullptr, session.handle, got.c_str(), "a.bin", 'I', 0), nullptr);
    EXPECT_EQ(LIB_FTPLastFailure(nullptr, session.handle, nullptr), FTPFAIL_TLS);
    EXPECT_NE(std::string(session.handle->response)
                  .find("TLS certificate of the data connection is not the control connection's"),
              std::string::npos)
        << session.handle->response;
    EXPECT_NE(local.read("got.bin"), "not from the server");
    EXPECT_EQ(LIB_FTPNoop(nullptr, session.handle), 1);
    session.finish();
}

// A data connection's handshake that fails: the access fails with our reason and the
// server's reply, and the control connection goes on.
TEST(Tls, FailedDataHandshakeGivesBothReasons) {
    Session session;
    session.server().useTls(testCertificate("server"));
    expectExplicitLogin(session.server());
    expectTransfer(session.server(), 'I', "RETR a.bin", false)
        .sendData("never sent")
        .failDataTls()
        .then("425 TLS negotiation failed\r\n");
    // Shows that the 425 was consumed by the failed access: had it been left unread, the NOOP
    // would be given that reply instead of its own.
    session.server().expect("NOOP", "200 still here\r\n");
    ASSERT_NE(session.connect(), nullptr);
    ASSERT_TRUE(startTls(session.handle)) << session.handle->response;
    ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "secret"), 1);
    // A deliberately invalid pointer, never followed, so that the null checked below proves that
    // the failed access wrote to it.
    FTPHandle *data = reinterpret_cast<FTPHandle *>(1);
    EXPECT_EQ(LIB_FTPAccess(nullptr, session.handle, &data, "a.bin", FTPACCESS_RETR, 'I', 0), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(session.handle->dataConn, nullptr);
    EXPECT_STREQ(session.handle->response,
                 "TLS handshake failed: the connection ended or timed out; the server replied: "
                 "425 TLS negotiation failed\n");
    EXPECT_EQ(LIB_FTPLastFailure(nullptr, session.handle, nullptr), FTPFAIL_TLS);
    EXPECT_EQ(LIB_FTPNoop(nullptr, session.handle), 1);
    session.finish();
}

// A server that ends the data connection without its close alert: the completion reply
// decides, and a status message tells.
struct MissingCloseCase {
    const char *name;
    const char *completion;
    bool succeeds;
};

class MissingClose : public testing::TestWithParam<MissingCloseCase> {};

TEST_P(MissingClose, TheCompletionReplyJudges) {
    const MissingCloseCase tried = GetParam();
    const std::string bytes = randomBytes(20000);
    LocalFiles local;
    Session session;
    session.server().useTls(testCertificate("server"));
    expectExplicitLogin(session.server());
    expectTransfer(session.server(), 'I', "RETR a.bin", false)
        .sendData(bytes)
        .withoutTlsClose()
        .then(tried.completion);
    ASSERT_NE(session.connect(), nullptr);
    ASSERT_TRUE(startTls(session.handle)) << session.handle->response;
    ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "secret"), 1);
    // The returned pointer is not the verdict: it is non-null in both cases. The first digit of
    // the reply is what decides, so "226 done" counts as success and "426 aborted" does not, and
    // the file is compared only after a success.
    ASSERT_NE(LIB_FTPGet(nullptr, session.handle, local.path("a.bin").c_str(), "a.bin", 'I', 0),
              nullptr);
    EXPECT_EQ(session.handle->response[0] == '2', tried.succeeds) << session.handle->response;
    if (tried.succeeds) {
        EXPECT_EQ(local.read("a.bin"), bytes);
    }
    session.finish();
    // Expected in both cases, because the message reports how the data connection ended and not
    // whether the transfer succeeded.
    EXPECT_TRUE(contains(session.listener.texts(), "TLS close missing on data connection"));
}

INSTANTIATE_TEST_SUITE_P(Tls, MissingClose,
                         testing::Values(MissingCloseCase{"then_226", "226 done\r\n", true},
                                         MissingCloseCase{"then_426", "426 aborted\r\n", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Reads wait through the idle callback under TLS too, and bytes the session already holds
// are served without waiting for the socket.
TEST(Tls, IdleCallbackRunsWhileAProtectedDownloadWaits) {
    const std::string bytes = randomBytes(5 * 1000);
    Session session;
    session.server().useTls(testCertificate("server"));
    expectExplicitLogin(session.server());
    expectTransfer(session.server(), 'A', "RETR a.txt", false)
        .sendData("one\r\ntwo\r\nthree\r\n")
        .inChunks(5, 150)
        .then("226 ok\r\n");
    ASSERT_NE(session.connect(), nullptr);
    int32_t calls = 0;
    // The lambda captures nothing, so it converts to a plain function pointer; the counter reaches
    // it through the argument set with FTPOPT_IDLEARG. With 1 returned the reads go on to the end
    // of the data.
    session.handle->idleCallback = [](FTPHandle *, int32_t, intptr_t arg) -> int32_t {
        ++*reinterpret_cast<int32_t *>(arg);
        return 1;
    };
    LIB_FTPOptions(nullptr, session.handle, FTPOPT_IDLEARG, reinterpret_cast<intptr_t>(&calls));
    LIB_FTPOptions(nullptr, session.handle, FTPOPT_IDLETIME, 20);
    ASSERT_TRUE(startTls(session.handle)) << session.handle->response;
    ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "secret"), 1);
    FTPHandle *data = nullptr;
    ASSERT_EQ(LIB_FTPAccess(nullptr, session.handle, &data, "a.txt", FTPACCESS_RETR, 'A', 0), 1);
    std::string lines;
    char line[64];
    // A positive result is the number of bytes to append; zero or a negative value ends the loop.
    // In type A each CR LF arrives as a single newline, so the 17 bytes sent become 14.
    for (int32_t n; (n = LIB_FTPRead(nullptr, data, line, sizeof line)) > 0;) {
        lines.append(line, n);
    }
    EXPECT_EQ(lines, "one\ntwo\nthree\n");
    EXPECT_GT(calls, 0);
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
    session.finish();
}

// A control connection on a descriptor above the 1023 of a set on the stack: the handshake,
// the replies' waits and the close alert all go through the socket service with it.
TEST(Tls, ADescriptorAbove1023) {
    constexpr int kHigh = 1500;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GT(limit.rlim_max, (rlim_t)kHigh) << "the hard descriptor limit is too low";
    // Descriptor numbers run below the soft limit, so using 1500 takes a limit of at least 1501. A
    // soft limit that is already higher is kept, and the hard limit is unchanged.
    const rlimit raised = {std::max(limit.rlim_cur, (rlim_t)kHigh + 1), limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    {
        Session session;
        session.server().useTls(testCertificate("server"));
        expectExplicitLogin(session.server());
        session.server().expect("NOOP", "200 ok\r\n");
        ASSERT_NE(session.connect(), nullptr);
        // Moves the connected socket to the high number before TLS starts: duplicate it, close the
        // original, then point the handle at the copy. The quit then closes the copy, which the
        // fcntl call confirms.
        ASSERT_EQ(dup2(session.handle->sock, kHigh), kHigh);
        close(session.handle->sock);
        session.handle->sock = kHigh;
        ASSERT_TRUE(startTls(session.handle)) << session.handle->response;
        EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "secret"), 1);
        EXPECT_EQ(LIB_FTPNoop(nullptr, session.handle), 1);
        session.finish();
        EXPECT_EQ(fcntl(kHigh, F_GETFD), -1) << "closed by the quit";
    }
    // Restored only after the block above has ended and the session with the high descriptor is
    // gone.
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A protected upload from a regular file goes out in runs of 64 blocks as in the clear: across
// the runs' edges the hook keeps its cadence and sees the blocks before it and its own, an
// abort set by a hook sends the block that saw the flag and none after it, a restart sends the
// file's rest, and the session is resumed and closed with our alert. 150 blocks and 7 bytes.
TEST(Tls, ProtectedUploadInRunsKeepsCadenceAbortAndRestart) {
    constexpr int64_t kBlock = 16284;
    const std::string bytes = randomBytes(150 * kBlock + 7, 17);
    struct Case {
        const char *what;
        int32_t interval;
        size_t abortAtCall; // 0: no abort
        int64_t offset;
        size_t calls;
        int64_t sent;
    };
    const Case cases[] = {
        {"every tenth block", 10, 0, 0, 16, (int64_t)bytes.size()},
        {"abort from hook 70, in the second run", 1, 70, 0, 71, 71 * kBlock},
        {"abort from hook 64: the second run is one block", 1, 64, 0, 65, 65 * kBlock},
        {"restart within the second run", 1, 0, 100 * kBlock + 3, 51,
         (int64_t)bytes.size() - (100 * kBlock + 3)},
    };
    LocalFiles local;
    local.write("runs.bin", bytes);
    const std::string path = local.path("runs.bin");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Session session;
        session.server().useTls(testCertificate("server"));
        expectExplicitLogin(session.server());
        expectTransfer(session.server(), 'I', c.offset != 0 ? "APPE runs.bin" : "STOR runs.bin",
                       false)
            .receiveData()
            .then("226 ok\r\n");
        ASSERT_NE(session.connect(), nullptr);
        ASSERT_TRUE(startTls(session.handle)) << session.handle->response;
        ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "secret"), 1);
        commandstest::ProgressRecorder progress([&](FTPHandle *handle, size_t call) {
            if (call == c.abortAtCall) {
                handle->abortFlag = 1;
            }
        });
        progress.install(session.handle, c.interval);
        EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, path.c_str(), "runs.bin", 'I', c.offset),
                  session.handle->resultText);
        ASSERT_EQ(progress.fileBytesAtCalls().size(), c.calls);
        for (size_t call = 0; call < c.calls; ++call) {
            int64_t expected = (int64_t)(call * (size_t)c.interval + 1) * kBlock;
            EXPECT_EQ(progress.fileBytesAtCalls()[call], std::min(expected, c.sent))
                << "call " << call + 1;
        }
        EXPECT_EQ(session.handle->fileBytes, c.sent);
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, session.handle, nullptr),
                  c.abortAtCall != 0 ? FTPFAIL_ABORTED : FTPFAIL_NONE);
        EXPECT_TRUE(session.server().dataResumed(0));
        EXPECT_TRUE(session.server().dataClosedWithAlert(0));
        session.finish();
        ASSERT_EQ(session.dataReceived().size(), 1u);
        EXPECT_EQ(session.dataReceived()[0], bytes.substr((size_t)c.offset, (size_t)c.sent));
    }
}

// A protected upload cut part-way through a run fails, even where the server's reply says all
// is well, and counts the records that went out, not only the runs before the cut.
TEST(Tls, ProtectedUploadCutMidRunFailsAndCountsWhatWentOut) {
    constexpr int64_t kBlock = 16284;
    constexpr int64_t kRun = 64 * kBlock; // 63 records of 16 KiB and one of 9,984 bytes
    const std::string bytes = randomBytes(2000 * kBlock, 19);
    LocalFiles local;
    local.write("up.bin", bytes);
    auto start = [&](Session &session, Step &transfer) {
        transfer.then("226 ok\r\n");
        ASSERT_NE(session.connect(), nullptr);
        ASSERT_TRUE(startTls(session.handle)) << session.handle->response;
        ASSERT_EQ(LIB_FTPLogin(nullptr, session.handle, "bob", "secret"), 1);
    };
    auto put = [&](Session &session) {
        EXPECT_EQ(
            LIB_FTPPut(nullptr, session.handle, local.path("up.bin").c_str(), "up.bin", 'I', 0),
            session.handle->resultText);
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, session.handle, nullptr), FTPFAIL_CLOSED);
        return session.handle->fileBytes;
    };
    {
        SCOPED_TRACE("reset by the server in the second run");
        Session session;
        session.server().useTls(testCertificate("server"));
        expectExplicitLogin(session.server());
        start(session, expectTransfer(session.server(), 'I', "STOR up.bin", false)
                           .resetDataAfter(70 * kBlock + 100));
        const int64_t counted = put(session);
        session.finish();
        ASSERT_EQ(session.dataReceived().size(), 1u);
        const std::string &arrived = session.dataReceived()[0];
        EXPECT_EQ(arrived, bytes.substr(0, arrived.size()));
        // What reached the server went out; more may have been in the sockets' buffers.
        EXPECT_GE(counted, (int64_t)arrived.size());
        EXPECT_LT(counted, (int64_t)bytes.size());
    }
    {
        SCOPED_TRACE("a send that fails in the second run");
        controltest::FaultySockets sockets;
        Session session;
        session.server().useTls(testCertificate("server"));
        expectExplicitLogin(session.server());
        start(session, expectTransfer(session.server(), 'I', "STOR up.bin", false).receiveData());
        // Three commands and the data handshake's two flights, then a send a record: the 71st
        // send is the second run's third record.
        sockets.faults.failAtSend = 3 + 2 + 66;
        const int64_t counted = put(session);
        // The broken data connection closes over unread records of the server's, which resets
        // it: the server may lose what it had not read, so only the count is judged.
        session.abandon();
        EXPECT_GT(counted, kRun);
        EXPECT_EQ((counted - kRun) % 16384, 0) << counted;
        EXPECT_LT(counted, 2 * kRun);
    }
}

// Every allocation of a protected session may fail; none leaves anything behind.
TEST(Tls, EveryAllocationFailureOfAProtectedDownloadLeavesNothing) {
    bool done = false;
    // Tries a later allocation each time and stops at the first run that delivers the whole file.
    // If no run up to the sixteenth does, done stays false and the test fails.
    for (uint32_t nth = 1; !done && nth <= 16; ++nth) {
        SCOPED_TRACE(nth);
        LocalFiles local;
        Session session;
        session.server().useTls(testCertificate("server"));
        expectExplicitLogin(session.server());
        expectTransfer(session.server(), 'I', "RETR a.bin", false)
            .sendData("abc")
            .then("226 ok\r\n");
        ASSERT_NE(session.connect(), nullptr);
        FTPTLSOptions options = testOptions();
        // Armed after the connect, so the count begins with LIB_FTPSetTLS and the allocations of
        // the connection itself are not covered here.
        HostFailAllocation(nth);
        bool started = LIB_FTPSetTLS(nullptr, session.handle, &options) == 1 &&
                       LIB_FTPStartTLS(nullptr, session.handle) == 1 &&
                       LIB_FTPLogin(nullptr, session.handle, "bob", "secret") == 1 &&
                       LIB_FTPGet(nullptr, session.handle, local.path("a").c_str(), "a.bin", 'I',
                                  0) != nullptr;
        // Disarmed before the file is read and the session is closed, so that a countdown still
        // pending cannot hit the clean-up or the next round.
        HostFailAllocation(0);
        // A non-null result from LIB_FTPGet is not enough, so the content is compared too.
        // Otherwise the script may be unfinished, and the session is abandoned.
        if (started && local.read("a") == "abc") {
            done = true;
            session.finish();
        } else {
            session.abandon();
        }
    }
    EXPECT_TRUE(done);
}

} // namespace

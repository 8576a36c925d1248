// The extended data commands against the scripted server: EPSV replies of every shape, the
// fallback to PASV after a refusal (and that it is remembered), EPRT on either family, and
// IPv6 sessions, whose passive and active modes use EPSV and EPRT.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/data/fixtures.h"
#include "tests/support/loopback.h"

using namespace datatest;

namespace {

// Checks the commands that set up data connections, by running the client library against a server
// that follows a fixed script. Each test first lays down the commands it expects with their
// replies, because connectTo starts that script, then opens a session, selects a mode where it
// needs one and tries its transfers. The closing quit call checks that the script ran to its end,
// so a command left out or added counts as a failure. DataTest compares resources around each
// test.
constexpr const char *kGreeting = "220 ready\r\n";

class Extended : public DataTest {};

// Reads a data handle to its end.
std::string readAll(FTPHandle *data) {
    std::string bytes;
    char block[4096];
    int32_t n;
    // Both 0 at the end and -1 after a failed receive stop the loop, so a cut transfer simply
    // looks short here. The caller finds out from the content and from the close.
    while ((n = LIB_FTPRead(nullptr, data, block, sizeof block)) > 0) {
        bytes.append(block, (size_t)n);
    }
    return bytes;
}

// One download over a session in `mode`; true when it delivered `content` and completed.
bool download(FTPHandle *control, const std::string &content) {
    FTPHandle *data = nullptr;
    if (LIB_FTPAccess(nullptr, control, &data, "f", FTPACCESS_RETR, 'I', 0) != 1) {
        ADD_FAILURE() << control->response;
        return false;
    }
    bool same = readAll(data) == content;
    // The close stands before the comparison so that it runs even when the bytes differ. The other
    // way round, && would skip it and leave the data handle open.
    return LIB_FTPClose(nullptr, data) == 1 && same;
}

skifftest::Active extendedActive(const char *reply = "200 EPRT command successful\r\n") {
    skifftest::Active active;
    active.command = "EPRT";
    active.reply = reply;
    return active;
}

// The control text with the address and port of every "EPRT" line dropped.
std::string withoutExtendedAddresses(std::string received) {
    for (size_t at = received.find("EPRT |"); at != std::string::npos;
         at = received.find("EPRT |", at + 1)) {
        size_t family = at + 6, end = received.find("\r\n", at);
        received.erase(family + 2, end - (family + 2));
    }
    return received;
}

} // namespace

TEST_F(Extended, EveryDelimiterTheRfcAllowsNamesThePort) {
    // The delimiters include '!' and '~', the first and last printable ASCII characters after the
    // space, and ')' itself. In the fourth shape a parser that stops at the first closing
    // parenthesis would find no port. The last shape has text behind the reply's parenthesis.
    for (const char *shape : {"(|||{port}|)", "(!!!{port}!)", "(~~~{port}~)", "())){port}))",
                              "(###{port}#) and then some"}) {
        SCOPED_TRACE(shape);
        ScriptedServer server;
        server.greet(kGreeting);
        server.expect("TYPE I", "200 ok\r\n");
        server.expectPassive(skifftest::extendedPassive(
            "127.0.0.1", std::string("229 Entering Extended Passive Mode ") + shape + "\r\n"));
        server.expect("RETR f", "150 go\r\n").sendData("bytes").then("226 done\r\n");
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = connectTo(server);
        ASSERT_NE(control, nullptr);
        ASSERT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_CONNMODE, FTP_MODE_EXTPASSIVE), 1);
        EXPECT_TRUE(download(control, "bytes"));
        quit(control, server);
    }
}

// A reply that does not name a port is a failed access with our text; nothing is connected
// (the server sees QUIT next) and nothing stays open.
TEST_F(Extended, MalformedRepliesFailTheAccess) {
    const char *shapes[] = {
        "229 Entering Extended Passive Mode",    // text only
        "229 Entering Extended Passive Mode ()", // nothing inside
        "229 (||{port}|)",                       // a delimiter missing
        "229 (|!|{port}|)",                      // delimiters unlike
        "229 (|||{port}!)",                      // closing delimiter unlike
        "229 (||||)",                            // no port
        "229 (|||abc|)",                         // no digits
        "229 (|||0|)",                           // port 0
        "229 (|||65536|)",                       // above 65535
        "229 (|||99999999999999999999|)",        // far above
        "229 (|||{port})",                       // closing delimiter missing
        "229 (|||{port}|",                       // no closing parenthesis
        "229 (111{port}1)",                      // a digit cannot delimit
        "229 (   {port} )",                      // nor a space
        "229 (|2|::1|{port}|)",                  // an address is not ours to follow
    };
    for (const char *shape : shapes) {
        SCOPED_TRACE(shape);
        ScriptedServer server;
        server.greet(kGreeting);
        server.expect("TYPE I", "200 ok\r\n");
        // Where a shape holds {port}, a data listener stands behind the number, so a parser that
        // is too lenient would get its connection and go on to RETR. The script expects QUIT there
        // and would fail.
        server.expectPassive(skifftest::extendedPassive("127.0.0.1", std::string(shape) + "\r\n"));
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = connectTo(server);
        ASSERT_NE(control, nullptr);
        ASSERT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_CONNMODE, FTP_MODE_EXTPASSIVE), 1);
        Holdings before = holdings();
        FTPHandle *data = nullptr;
        EXPECT_EQ(LIB_FTPAccess(nullptr, control, &data, "f", FTPACCESS_RETR, 'I', 0), 0);
        EXPECT_EQ(data, nullptr);
        EXPECT_STREQ(control->response, "ACCESS: Cannot open port\n");
        EXPECT_EQ(control->dataConn, nullptr);
        // A 229 that cannot be parsed is not a refusal. The flag stays clear, and with it the
        // fallback to PASV stays unused.
        EXPECT_EQ(control->extPassiveRefused, 0u);
        EXPECT_EQ(holdings(), before);
        quit(control, server);
    }
}

TEST_F(Extended, RefusedEpsvFallsBackToPasvOnceAndRemembersIt) {
    for (const char *refusal : {"500 unknown command", "501 syntax", "502 not implemented"}) {
        SCOPED_TRACE(refusal);
        ScriptedServer server;
        server.greet(kGreeting);
        server.expect("TYPE I", "200 ok\r\n");
        // EPSV stands in the script once, though two downloads follow. The second must go from
        // TYPE straight to PASV, and a repeated EPSV would meet a step that expects something
        // else.
        server.expect("EPSV", std::string(refusal) + "\r\n");
        server.expectPassive();
        server.expect("RETR f", "150 go\r\n").sendData("first").then("226 done\r\n");
        server.expect("TYPE I", "200 ok\r\n");
        server.expectPassive();
        server.expect("RETR f", "150 go\r\n").sendData("second").then("226 done\r\n");
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = connectTo(server);
        ASSERT_NE(control, nullptr);
        ASSERT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_CONNMODE, FTP_MODE_EXTPASSIVE), 1);
        EXPECT_TRUE(download(control, "first"));
        // The mark lives on the control handle, so it lasts for this session; the next round
        // connects anew and has to be refused again.
        EXPECT_EQ(control->extPassiveRefused, 1u);
        EXPECT_TRUE(download(control, "second"));
        quit(control, server);
    }
}

// Only the codes that say "not known here" lead to PASV; any other refusal fails the access.
TEST_F(Extended, OtherRefusalsOfEpsvFailWithoutPasv) {
    // The last reply has four digits and begins with 502, one of the codes that do lead to PASV.
    // Comparing only the first three characters would take it for that code.
    for (const char *refusal : {"522 use another family", "421 closing", "5020 odd"}) {
        SCOPED_TRACE(refusal);
        ScriptedServer server;
        server.greet(kGreeting);
        server.expect("TYPE I", "200 ok\r\n");
        server.expect("EPSV", std::string(refusal) + "\r\n");
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = connectTo(server);
        ASSERT_NE(control, nullptr);
        ASSERT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_CONNMODE, FTP_MODE_EXTPASSIVE), 1);
        FTPHandle *data = nullptr;
        EXPECT_EQ(LIB_FTPAccess(nullptr, control, &data, "f", FTPACCESS_RETR, 'I', 0), 0);
        EXPECT_STREQ(control->response, "ACCESS: Cannot open port\n");
        EXPECT_EQ(control->extPassiveRefused, 0u);
        quit(control, server);
    }
}

TEST_F(Extended, ExtendedActiveNamesTheIPv4AddressWithFamilyOne) {
    ScriptedServer server;
    server.greet(kGreeting);
    server.expect("TYPE I", "200 ok\r\n");
    server.expectActive(extendedActive());
    server.expect("RETR f", "150 go\r\n").sendData("active bytes").then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_CONNMODE, FTP_MODE_EXTACTIVE), 1);
    EXPECT_TRUE(download(control, "active bytes"));
    quit(control, server);
    // Read after quit has waited for the server, so the text is complete. The address is checked
    // on its own first, because the comparison of the whole sequence removes it along with the
    // changing port.
    std::string received = server.controlReceived();
    EXPECT_NE(received.find("EPRT |1|127.0.0.1|"), std::string::npos) << received;
    EXPECT_EQ(withoutExtendedAddresses(received), "TYPE I\r\nEPRT |1|\r\nRETR f\r\nQUIT\r\n");
}

TEST_F(Extended, RefusedEprtFailsTheAccessWithNothingLeft) {
    ScriptedServer server;
    server.greet(kGreeting);
    server.expect("TYPE I", "200 ok\r\n");
    // The client must already have a listening socket when it sends EPRT, since the command names
    // its port. The refusal therefore has to release that socket, which the holdings below show,
    // and QUIT as the next step shows that PORT is not tried instead.
    server.expectActive(extendedActive("500 EPRT not understood\r\n"));
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_CONNMODE, FTP_MODE_EXTACTIVE), 1);
    Holdings before = holdings();
    FTPHandle *data = nullptr;
    EXPECT_EQ(LIB_FTPAccess(nullptr, control, &data, "f", FTPACCESS_RETR, 'I', 0), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_STREQ(control->response, "ACCESS: Cannot open port\n");
    EXPECT_EQ(holdings(), before);
    quit(control, server);
}

TEST_F(Extended, IPv6SessionsUseEpsvAndEprtInThePlainModes) {
    if (std::string why = skifftest::ipv6LoopbackMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ScriptedServer server("::1");
    server.greet(kGreeting);
    server.expect("TYPE I", "200 ok\r\n");
    // No mode is selected before the first download, so EPSV here comes from the default mode and
    // the address family of the session.
    server.expectPassive(skifftest::extendedPassive("::1"));
    server.expect("RETR f", "150 go\r\n").sendData("passive six").then("226 done\r\n");
    server.expect("TYPE I", "200 ok\r\n");
    server.expectActive(extendedActive());
    server.expect("STOR g", "150 go\r\n").receiveData().then("226 stored\r\n");
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr) << "IPv6 loopback (::1) is needed";
    EXPECT_EQ(control->serverAddr, 0u);
    EXPECT_EQ(control->peerAddress.sa.sa_family, SKIFF_AF_INET6);
    EXPECT_TRUE(download(control, "passive six"));

    ASSERT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_CONNMODE, FTP_MODE_ACTIVE), 1);
    FTPHandle *data = nullptr;
    ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "g", FTPACCESS_STOR, 'I', 0), 1)
        << control->response;
    EXPECT_EQ(LIB_FTPWrite(nullptr, data, "upload six", 10), 10);
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
    quit(control, server);
    std::string received = server.controlReceived();
    EXPECT_NE(received.find("EPRT |2|::1|"), std::string::npos) << received;
    EXPECT_EQ(withoutExtendedAddresses(received),
              "TYPE I\r\nEPSV\r\nRETR f\r\nTYPE I\r\nEPRT |2|\r\nSTOR g\r\nQUIT\r\n");
    EXPECT_EQ(server.dataReceived(1), "upload six");
}

// PASV cannot name an IPv6 address, but its port is all the client takes: the data connection
// goes to the control connection's peer.
TEST_F(Extended, IPv6FallbackTakesOnlyThePortOfThePasvReply) {
    if (std::string why = skifftest::ipv6LoopbackMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ScriptedServer server("::1");
    server.greet(kGreeting);
    server.expect("TYPE I", "200 ok\r\n");
    server.expect("EPSV", "502 not here\r\n");
    skifftest::Passive passive;
    passive.listenAddress = "::1";
    passive.reply = "227 Entering Passive Mode (127,0,0,1,{p1},{p2})\r\n";
    server.expectPassive(passive);
    server.expect("RETR f", "150 go\r\n").sendData("through pasv").then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(download(control, "through pasv"));
    EXPECT_EQ(control->extPassiveRefused, 1u);
    quit(control, server);
}

// TLS through the C++ interface against the scripted server: explicit TLS with its facts,
// implicit TLS that keeps the options set before it, ftps:// URLs, and verification failures
// as errc::tls with nothing more sent.
#include "skiff/skiff.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/host/testing.h"
#include "tests/support/scripted_server.h"

using skifftest::ScriptedServer;
using skifftest::testCaFile;
using skifftest::testCertificate;

namespace {

skiff::tls_options trustingTheTestCa() {
    skiff::tls_options options;
    options.ca_file = testCaFile();
    return options;
}

std::string textOf(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

void expectProtectedDownload(ScriptedServer &server, const std::string &name) {
    server.expect("PBSZ 0", "200 PBSZ=0\r\n");
    server.expect("PROT P", "200 protection set\r\n").protectData();
    server.expect("USER bob", "331 password\r\n");
    server.expect("PASS secret", "230 in\r\n");
    server.expect("FEAT", "211 no features\r\n");
    server.expect("TYPE I", "200 type set\r\n");
    server.expectPassive();
    server.expect("RETR " + name, "150 opening\r\n").sendData("secret bytes").then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
}

std::string download(skiff::session &ftp, const std::string &name) {
    std::string received;
    ftp.get(name, [&](std::span<const std::byte> piece) { received += textOf(piece); });
    return received;
}

TEST(CppTls, ExplicitTlsGivesItsFacts) {
    skiff::library library;
    ScriptedServer server;
    server.useTls(testCertificate("server"));
    server.greet("220 ready\r\n");
    server.expect("AUTH TLS", "234 go ahead\r\n").startTls();
    expectProtectedDownload(server, "a.bin");
    server.start();
    {
        skiff::session ftp(library, "127.0.0.1", server.port());
        EXPECT_FALSE(ftp.tls_info()) << "in the clear";
        ftp.start_tls(trustingTheTestCa());
        std::optional<skiff::tls_info> facts = ftp.tls_info();
        ASSERT_TRUE(facts);
        EXPECT_TRUE(facts->protocol.starts_with("TLSv1.")) << facts->protocol;
        EXPECT_FALSE(facts->cipher.empty());
        EXPECT_NE(facts->subject.find("CN="), std::string::npos) << facts->subject;
        EXPECT_EQ(facts->verification, "ok");
        ftp.login("bob", "secret");
        EXPECT_EQ(download(ftp, "a.bin"), "secret bytes");
    }
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(server.wireReceived().find("secret"), std::string::npos) << "nothing in the clear";
}

TEST(CppTls, ImplicitTlsKeepsTheOptionsSetBefore) {
    skiff::library library;
    ScriptedServer server;
    server.useTls(testCertificate("server"), true);
    server.greet("220 secure ready\r\n");
    expectProtectedDownload(server, "b.bin");
    server.start();
    std::vector<std::string> trace;
    const int32_t instances = HostOpenSocketInstances();
    {
        skiff::session ftp(library);
        ftp.on_status([&](std::string_view text) { trace.emplace_back(text); });
        ftp.set_reply_deadline(std::chrono::milliseconds(4321));
        ftp.connect_tls("127.0.0.1", server.port(), trustingTheTestCa());
        EXPECT_EQ(HostOpenSocketInstances(), instances + 1) << "the blank record's went with it";
        EXPECT_EQ(ftp.native_handle()->replyDeadline, 4321);
        ASSERT_TRUE(ftp.tls_info());
        ftp.login("bob", "secret");
        EXPECT_EQ(download(ftp, "b.bin"), "secret bytes");
        EXPECT_EQ(skiff::attempt([&] { ftp.connect_tls("127.0.0.1", server.port()); }).error().kind,
                  skiff::errc::usage);
    }
    EXPECT_TRUE(server.wait()) << server.failure();
    bool sawUser = false;
    for (const std::string &text : trace) {
        sawUser = sawUser || text.find("USER bob") != std::string::npos;
    }
    EXPECT_TRUE(sawUser) << "the status hook moved to the new connection";
}

TEST(CppTls, AnFtpsUrlIsImplicitTls) {
    skiff::library library;
    ScriptedServer server;
    server.useTls(testCertificate("server"), true);
    server.greet("220 secure ready\r\n");
    expectProtectedDownload(server, "c.bin");
    server.start();
    {
        skiff::session ftp(library);
        ftp.open_url("ftps://bob:secret@127.0.0.1:" + std::to_string(server.port()),
                     {.tls = trustingTheTestCa()});
        EXPECT_EQ(download(ftp, "c.bin"), "secret bytes");
    }
    EXPECT_TRUE(server.wait()) << server.failure();
}

TEST(CppTls, AnFtpUrlWithTlsOptionsStartsTlsBeforeTheLogin) {
    skiff::library library;
    ScriptedServer server;
    server.useTls(testCertificate("server"));
    server.greet("220 ready\r\n");
    server.expect("AUTH TLS", "234 go ahead\r\n").startTls();
    expectProtectedDownload(server, "d.bin");
    server.start();
    {
        skiff::session ftp(library);
        ftp.open_url("ftp://bob:secret@127.0.0.1:" + std::to_string(server.port()),
                     {.tls = trustingTheTestCa()});
        EXPECT_EQ(download(ftp, "d.bin"), "secret bytes");
    }
    EXPECT_TRUE(server.wait()) << server.failure();
}

// An untrusted server: the failure is errc::tls, explicit or implicit, no login follows, and
// the session gives back all it held.
TEST(CppTls, AnUntrustedServerIsATlsFailure) {
    skiff::library library;
    for (bool implicit : {false, true}) {
        SCOPED_TRACE(implicit ? "implicit" : "explicit");
        const std::size_t allocations = HostLiveAllocations();
        const int32_t instances = HostOpenSocketInstances();
        ScriptedServer server;
        server.useTls(testCertificate("untrusted"), implicit);
        server.greet("220 ready\r\n");
        if (!implicit) {
            server.expect("AUTH TLS", "234 go ahead\r\n").startTls();
        }
        server.start();
        skiff::session ftp(library);
        auto started = skiff::attempt([&] {
            if (implicit) {
                ftp.connect_tls("127.0.0.1", server.port(), trustingTheTestCa());
            } else {
                ftp.connect("127.0.0.1", server.port());
                ftp.start_tls(trustingTheTestCa());
            }
        });
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind, skiff::errc::tls);
        EXPECT_NE(started.error().text.find("not verified"), std::string::npos)
            << started.error().text;
        ftp.quit();
        EXPECT_EQ(HostLiveAllocations(), allocations);
        EXPECT_EQ(HostOpenSocketInstances(), instances);
        server.wait();
        EXPECT_EQ(server.wireReceived().find("USER"), std::string::npos);
    }
}

// Without a handle to ask, an implicit-TLS connect still tells a refused connection, a
// server's refusal and a greeting that never came apart.
TEST(CppTls, AFailedImplicitConnectKeepsItsKind) {
    skiff::library library;
    int port = 0;
    {
        ScriptedServer closed; // listens only while it lives
        port = closed.port();
    }
    skiff::session ftp(library);
    auto refused = skiff::attempt([&] { ftp.connect_tls("127.0.0.1", port); });
    EXPECT_EQ(refused.error().kind, skiff::errc::connect);
    EXPECT_EQ(refused.error().detail, ECONNREFUSED);

    ScriptedServer server;
    server.useTls(testCertificate("server"), true);
    server.greet("421 too many connections\r\n");
    server.start();
    auto busy =
        skiff::attempt([&] { ftp.connect_tls("127.0.0.1", server.port(), trustingTheTestCa()); });
    EXPECT_EQ(busy.error().kind, skiff::errc::refused);
    EXPECT_EQ(busy.error().detail, 421);
    EXPECT_EQ(busy.error().text, "421 too many connections");
    server.wait();
}

// A server that asks for a client certificate gets the one the options name, on the control
// connection and on the data connection, with its key in the clear or under a passphrase;
// without one the session fails before the login.
TEST(CppTls, AClientCertificateIsShownToAServerThatAsksForOne) {
    skiff::library library;
    struct Case {
        const char *name;
        const char *key;
        const char *passphrase;
    };
    const Case cases[] = {
        {"key in the clear", "client.key", nullptr},
        {"key under a passphrase", "client-encrypted.key", skifftest::kTestKeyPassphrase},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        skifftest::TlsServerOptions asking = testCertificate("server");
        asking.clientCa = testCaFile();
        server.useTls(asking);
        server.greet("220 ready\r\n");
        server.expect("AUTH TLS", "234 go ahead\r\n").startTls();
        expectProtectedDownload(server, "a.bin");
        server.start();
        skiff::tls_options options = trustingTheTestCa();
        options.cert_file = skifftest::testCertificateFile("client.pem");
        options.key_file = skifftest::testCertificateFile(c.key);
        options.key_passphrase = c.passphrase;
        {
            skiff::session ftp(library, "127.0.0.1", server.port());
            ftp.start_tls(options);
            ftp.login("bob", "secret");
            EXPECT_EQ(download(ftp, "a.bin"), "secret bytes");
        }
        EXPECT_TRUE(server.wait()) << server.failure();
    }

    ScriptedServer server;
    skifftest::TlsServerOptions asking = testCertificate("server");
    asking.clientCa = testCaFile();
    server.useTls(asking);
    server.greet("220 ready\r\n");
    server.expect("AUTH TLS", "234 go ahead\r\n").startTls();
    server.start();
    skiff::session ftp(library, "127.0.0.1", server.port());
    EXPECT_FALSE(skiff::attempt([&] { ftp.start_tls(trustingTheTestCa()); }));
    ftp.quit();
    server.wait();
    EXPECT_NE(server.failure().find("TLS handshake"), std::string::npos) << server.failure();
}

// Certificate settings that cannot work fail with the reason before a byte of a handshake: a
// file that cannot be loaded as errc::tls, a key without its certificate as errc::usage
// before anything is sent.
TEST(CppTls, ClientCertificateSettingsThatCannotWorkFailClearly) {
    skiff::library library;
    const std::string certificate = skifftest::testCertificateFile("client.pem");
    const std::string key = skifftest::testCertificateFile("client.key");
    struct Case {
        const char *name;
        std::string certificate;
        std::string key;
        skiff::errc kind;
        std::string why;
    };
    const Case cases[] = {
        {"a missing certificate file", "no-such-client.pem", key, skiff::errc::tls,
         "TLS client certificate not loaded from no-such-client.pem"},
        {"a missing key file", certificate, "no-such-client.key", skiff::errc::tls,
         "TLS client key not loaded from no-such-client.key"},
        {"a key without its certificate", "", key, skiff::errc::usage,
         "A TLS client key needs its certificate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t allocations = HostLiveAllocations();
        ScriptedServer server;
        server.useTls(testCertificate("server"));
        server.greet("220 ready\r\n");
        const bool refusedAtOnce = c.kind == skiff::errc::usage;
        server.expect(refusedAtOnce ? "QUIT" : "AUTH TLS",
                      refusedAtOnce ? "221 bye\r\n" : "234 go ahead\r\n");
        server.start();
        skiff::tls_options options = trustingTheTestCa();
        options.cert_file = c.certificate;
        options.key_file = c.key;
        {
            skiff::session ftp(library, "127.0.0.1", server.port());
            auto started = skiff::attempt([&] { ftp.start_tls(options); });
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().kind, c.kind);
            EXPECT_EQ(started.error().text.rfind(c.why, 0), 0u) << started.error().text;
        }
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_EQ(server.wireReceived().find("\x16\x03"), std::string::npos) << "no handshake";
        EXPECT_EQ(HostLiveAllocations(), allocations);
    }
}

// A passphrase is a secret: copies are equal and wiped storage of their own, a moved-from one
// is empty, and nothing prints it.
template <typename T>
concept printable = requires(std::ostream &out, const T &value) {
    out << value;
};
static_assert(!printable<skiff::secret>);
static_assert(!std::is_convertible_v<skiff::secret, std::string_view>);

TEST(CppTlsOptions, APassphraseIsKeptAsASecret) {
    skiff::secret passphrase = std::string("open sesame");
    skiff::secret copy = passphrase;
    EXPECT_EQ(copy, passphrase);
    EXPECT_NE(copy.c_str(), passphrase.c_str());
    EXPECT_STREQ(copy.c_str(), "open sesame");
    skiff::secret moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.c_str(), nullptr);
    EXPECT_EQ(moved, passphrase);
    moved = "";
    EXPECT_EQ(moved.c_str(), nullptr) << "an empty passphrase is none";
    skiff::tls_options with = {.key_passphrase = "x"}, without = {};
    EXPECT_FALSE(with == without);
}

} // namespace

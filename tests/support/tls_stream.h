#pragma once
// The server side of TLS for the scripted server: a context from a certificate and key, and a
// stream over a non-blocking socket whose records pass through memory, so that every byte on
// the wire can be recorded and every wait keeps its deadline and stop signal.

#include "tests/support/loopback.h"

#include <functional>
#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace skifftest {

struct TlsServerOptions {
    std::string certificate; // PEM file
    std::string key;         // PEM file
    // Highest protocol version offered, e.g. TLS1_2_VERSION; 0: the library's highest.
    int maxVersion = 0;
    // A PEM file of CAs: the client must show a certificate from one of them; empty: none asked.
    std::string clientCa = {};
};

// The certificates of scripts/make-test-certs, found through SKIFF_TEST_CERTS: `name` is
// "server", "wrong-name", "untrusted" or "client"; caFile() is the trusted test CA, which
// signed "client" too; testCertificateFile("client-encrypted.key") is the client's key under
// the passphrase kTestKeyPassphrase.
std::string testCertificateFile(const std::string &file);
constexpr const char *kTestKeyPassphrase = "test passphrase";
TlsServerOptions testCertificate(const std::string &name);
std::string testCaFile();

class TlsContext {
  public:
    explicit TlsContext(const TlsServerOptions &options);
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;
    // Empty when the context is usable.
    const std::string &error() const { return error_; }
    SSL_CTX *get() const { return context_; }

  private:
    SSL_CTX *context_ = nullptr;
    std::string error_;
};

class TlsStream {
  public:
    // `wire` receives every byte that arrives on fd, as it arrives.
    TlsStream(const TlsContext &context, int fd, std::function<void(const std::string &)> wire);
    ~TlsStream();
    TlsStream(const TlsStream &) = delete;
    TlsStream &operator=(const TlsStream &) = delete;

    // The server's handshake; on `failed`, error() says why.
    Outcome accept(Deadline deadline, const StopSignal &stop);
    Outcome sendAll(const std::string &bytes, Deadline deadline, const StopSignal &stop);
    // Appends what arrives; `closed` at the peer's close alert or the end of the stream
    // (closedWithAlert() tells which).
    Outcome receiveSome(std::string &into, Deadline deadline, const StopSignal &stop);
    // Sends the close alert.
    Outcome close(Deadline deadline, const StopSignal &stop);

    bool resumed() const;
    bool closedWithAlert() const { return closedWithAlert_; }
    const std::string &error() const { return error_; }

  private:
    Outcome flush(Deadline deadline, const StopSignal &stop);
    Outcome pull(Deadline deadline, const StopSignal &stop);
    void noteError(const char *what);

    SSL *ssl_ = nullptr;
    BIO *in_ = nullptr;  // owned by ssl_
    BIO *out_ = nullptr; // owned by ssl_
    int fd_;
    std::function<void(const std::string &)> wire_;
    bool closedWithAlert_ = false;
    std::string error_;
};

} // namespace skifftest

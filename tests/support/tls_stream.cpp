/*
 * Runs the server side of TLS on a socket while OpenSSL itself only sees two memory buffers.
 * pull() moves received records into one, flush() sends what OpenSSL left in the other, and the
 * public calls alternate between them until OpenSSL has what it needs. All socket waits thus go
 * through the loopback helpers with their deadline and stop signal. accept() comes first, then
 * data in either direction, then close().
 */
#include "tests/support/tls_stream.h"

#include <cstdlib>

#include <openssl/err.h>

namespace skifftest {

namespace {

// With the variable unset the folder is empty and paths start at "/", so loading fails later with
// a message that names the variable.
std::string certificateFolder() {
    const char *folder = std::getenv("SKIFF_TEST_CERTS");
    return folder != nullptr ? folder : "";
}

std::string openSslError() {
    // Takes the oldest queued error, usually the cause, and drops the rest so that they cannot be
    // blamed on a later call.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "no reason given";
}

} // namespace

TlsServerOptions testCertificate(const std::string &name) {
    std::string folder = certificateFolder();
    return {folder + "/" + name + ".pem", folder + "/" + name + ".key", 0};
}

std::string testCertificateFile(const std::string &file) {
    return certificateFolder() + "/" + file;
}

std::string testCaFile() {
    return certificateFolder() + "/ca.pem";
}

// Does not throw: a failure is left as text in error_.
TlsContext::TlsContext(const TlsServerOptions &options) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr) {
        error_ = "no context";
        return;
    }
    static const unsigned char sessionContext[] = "skiff scripted server";
    // OpenSSL needs this id to resume sessions when client certificates are verified. The - 1
    // leaves out the terminating NUL.
    SSL_CTX_set_session_id_context(context_, sessionContext, sizeof sessionContext - 1);
    if (options.maxVersion != 0)
        SSL_CTX_set_max_proto_version(context_, options.maxVersion);
    if (SSL_CTX_use_certificate_chain_file(context_, options.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, options.key.c_str(), SSL_FILETYPE_PEM) != 1)
        error_ = "cannot load " + options.certificate + " (SKIFF_TEST_CERTS): " + openSslError();
    if (!options.clientCa.empty()) {
        // The second flag makes the handshake fail when the client sends no certificate;
        // SSL_VERIFY_PEER alone would accept that.
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        if (SSL_CTX_load_verify_locations(context_, options.clientCa.c_str(), nullptr) != 1)
            error_ = "cannot load " + options.clientCa + ": " + openSslError();
    }
}

TlsContext::~TlsContext() {
    SSL_CTX_free(context_);
}

TlsStream::TlsStream(const TlsContext &context, int fd,
                     std::function<void(const std::string &)> wire)
    : fd_(fd), wire_(std::move(wire)) {
    ssl_ = SSL_new(context.get());
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty input buffer must read as "try again" and not as end of stream; that is what yields
    // SSL_ERROR_WANT_READ, on which the loops below rely.
    BIO_set_mem_eof_return(in_, -1);
    // Hands both buffers over to ssl_, so SSL_free in the destructor releases them too.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

void TlsStream::noteError(const char *what) {
    // The first error is kept, as later ones tend to be consequences of it.
    if (error_.empty())
        error_ = std::string(what) + ": " + openSslError();
    ERR_clear_error();
}

Outcome TlsStream::flush(Deadline deadline, const StopSignal &stop) {
    char block[16384];
    for (;;) {
        int pending = BIO_read(out_, block, sizeof block);
        if (pending <= 0)
            return Outcome::ok;
        // The qualified name is needed because the member sendAll() hides the free function.
        Outcome sent = skifftest::sendAll(fd_, std::string_view(block, pending), deadline, stop);
        if (sent != Outcome::ok)
            return sent;
    }
}

Outcome TlsStream::pull(Deadline deadline, const StopSignal &stop) {
    std::string raw;
    Outcome read = skifftest::receiveSome(fd_, raw, deadline, stop);
    if (read != Outcome::ok)
        return read;
    // Sees the records as they came from the socket, before decryption.
    if (wire_)
        wire_(raw);
    BIO_write(in_, raw.data(), static_cast<int>(raw.size()));
    return Outcome::ok;
}

Outcome TlsStream::accept(Deadline deadline, const StopSignal &stop) {
    for (;;) {
        ERR_clear_error();
        int result = SSL_do_handshake(ssl_);
        // Sent before the result is looked at, so the last handshake messages go out on success
        // and the alert reaches the client on failure.
        Outcome sent = flush(deadline, stop);
        if (result == 1)
            return sent;
        if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) {
            noteError("handshake");
            return Outcome::failed;
        }
        if (sent != Outcome::ok)
            return sent;
        Outcome read = pull(deadline, stop);
        if (read != Outcome::ok) {
            if (error_.empty())
                error_ = read == Outcome::closed ? "handshake: the client closed the connection"
                                                 : "handshake: nothing more came";
            return read;
        }
    }
}

Outcome TlsStream::sendAll(const std::string &bytes, Deadline deadline, const StopSignal &stop) {
    // Encrypting goes to memory and does not wait for the client; only flush() does. Empty text
    // skips SSL_write but still sends anything pending.
    if (!bytes.empty() && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
        noteError("write");
        return Outcome::failed;
    }
    return flush(deadline, stop);
}

Outcome TlsStream::receiveSome(std::string &into, Deadline deadline, const StopSignal &stop) {
    for (;;) {
        char block[16384];
        // SSL_get_error also looks at the thread's error queue, so a stale entry could turn a
        // plain wait for data into a failure.
        ERR_clear_error();
        int got = SSL_read(ssl_, block, sizeof block);
        if (got > 0) {
            into.append(block, got);
            return Outcome::ok;
        }
        int kind = SSL_get_error(ssl_, got);
        // Reported only for the client's close alert. A connection that ends without one comes
        // back as closed from pull() below, leaving closedWithAlert_ unset.
        if (kind == SSL_ERROR_ZERO_RETURN) {
            closedWithAlert_ = true;
            return Outcome::closed;
        }
        if (kind != SSL_ERROR_WANT_READ) {
            noteError("read");
            return Outcome::failed;
        }
        // Tickets or a key update may have to go out before anything comes in.
        Outcome sent = flush(deadline, stop);
        if (sent != Outcome::ok)
            return sent;
        Outcome read = pull(deadline, stop);
        if (read != Outcome::ok)
            return read;
    }
}

Outcome TlsStream::close(Deadline deadline, const StopSignal &stop) {
    // Called once, so it queues the server's own close alert without waiting for the client's. The
    // socket stays open.
    SSL_shutdown(ssl_);
    ERR_clear_error();
    return flush(deadline, stop);
}

bool TlsStream::resumed() const {
    return SSL_session_reused(ssl_) == 1;
}

} // namespace skifftest

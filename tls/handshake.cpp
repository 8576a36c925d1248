#include "tls/handshake.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <string.h>

#include "tls/bio.h"
#include "tls/clock.h"
#include "tls/state.h"

namespace {

bool isAddress(const char *host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// The reason of the failed handshake: its deadline, else the verification's, else OpenSSL's,
// else the socket's.
void describeFailure(const FTPTLS *tls, int32_t deadline, int result, char *why, size_t capacity) {
    long verified = SSL_get_verify_result(tls->ssl);
    int kind = SSL_get_error(tls->ssl, result);
    unsigned long error = ERR_peek_last_error();
    if (tls->handshakeTooSlow) {
        snprintf(why, capacity, "TLS handshake not complete within %d ms\n", (int)deadline);
    } else if (verified != X509_V_OK) {
        snprintf(why, capacity, "TLS certificate not verified: %s\n",
                 X509_verify_cert_error_string(verified));
    } else if (tlsCertificateWanted(tls, error)) {
        snprintf(why, capacity, "%s", kTlsCertificateWanted);
    } else if (error != 0 && ERR_reason_error_string(error) != nullptr) {
        snprintf(why, capacity, "TLS handshake failed: %s\n", ERR_reason_error_string(error));
    } else if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) {
        snprintf(why, capacity, "TLS handshake failed: the connection ended or timed out\n");
    } else {
        snprintf(why, capacity, "TLS handshake failed\n");
    }
    ERR_clear_error();
}

void noMemory(char *why, size_t capacity) {
    snprintf(why, capacity, "No memory for TLS\n");
    ERR_clear_error();
}

// Verification of the name or address; SNI for names only (an address is no server name).
bool setPeer(SSL *ssl, const char *host, bool verify) {
    if (host == nullptr) {
        // Without a name there is nothing to verify the certificate against, so this succeeds only
        // when verification is off.
        return !verify;
    }
    // An IPv6 literal may come in brackets.
    char literal[64];
    size_t length = strlen(host);
    // For "[::1]", of length 5, the three characters from index 1 are copied and the terminator
    // goes to index 3.
    if (length > 2 && length < sizeof literal && host[0] == '[' && host[length - 1] == ']') {
        memcpy(literal, host + 1, length - 2);
        literal[length - 2] = '\0';
        host = literal;
    }
    if (isAddress(host)) {
        return !verify || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    }
    if (SSL_set_tlsext_host_name(ssl, host) != 1) {
        return false;
    }
    if (!verify) {
        return true;
    }
    // A wildcard must fill a whole label: "*" can match, "w*" can't.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host) == 1;
}

// Hands OpenSSL the key's passphrase; `data` is the settings record.
int givePassphrase(char *buffer, int size, int, void *data) {
    const char *passphrase = static_cast<const FTPTLS *>(data)->keyPassphrase;
    if (passphrase == nullptr) {
        return 0;
    }
    size_t length = strlen(passphrase);
    if (length > (size_t)size) {
        return 0;
    }
    memcpy(buffer, passphrase, length);
    return (int)length;
}

// The client's certificate and key into `context`; false with the reason in `why`.
bool loadClientCertificate(SSL_CTX *context, const FTPTLS *tls, char *why, size_t capacity) {
    const char *keyFile = tls->keyFile != nullptr ? tls->keyFile : tls->certFile;
    // Without a passphrase an encrypted key fails here instead of asking on a terminal.
    SSL_CTX_set_default_passwd_cb(context, givePassphrase);
    SSL_CTX_set_default_passwd_cb_userdata(context, const_cast<FTPTLS *>(tls));
    bool loaded = SSL_CTX_use_certificate_chain_file(context, tls->certFile) == 1;
    if (!loaded) {
        snprintf(why, capacity, "TLS client certificate not loaded from %s\n", tls->certFile);
    } else if (SSL_CTX_use_PrivateKey_file(context, keyFile, SSL_FILETYPE_PEM) != 1) {
        snprintf(why, capacity, "TLS client key not loaded from %s (or a wrong passphrase)\n",
                 keyFile);
        loaded = false;
    } else if (SSL_CTX_check_private_key(context) != 1) {
        snprintf(why, capacity, "TLS client key in %s does not match the certificate\n", keyFile);
        loaded = false;
    }
    SSL_CTX_set_default_passwd_cb(context, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
    ERR_clear_error();
    return loaded;
}

SSL_CTX *makeContext(const FTPTLS *tls, char *why, size_t capacity) {
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        noMemory(why, capacity);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, tls->minVersion);
    // Records are read ahead in one receive where they are there; the wait asks for them.
    SSL_CTX_set_read_ahead(context, 1);
    if (!tls->insecure) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        bool own = tls->caFile != nullptr || tls->caPath != nullptr;
        int loaded = own ? SSL_CTX_load_verify_locations(context, tls->caFile, tls->caPath)
                         : SSL_CTX_set_default_verify_paths(context);
        if (loaded != 1) {
            snprintf(why, capacity, "TLS certificates not loaded from %s\n",
                     tls->caFile != nullptr ? tls->caFile : tls->caPath);
            ERR_clear_error();
            SSL_CTX_free(context);
            return nullptr;
        }
    }
    if (tls->certFile == nullptr) {
        // Only to tell a server that ends the session for want of one why it did.
        SSL_CTX_set_client_cert_cb(context, tlsNoteCertificateAsked);
    } else if (!loadClientCertificate(context, tls, why, capacity)) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// Whether the data connection's server showed the control connection's certificate: another
// one, even a valid one, is a peer that took over the data connection.
bool sameServerCertificate(SSL *control, SSL *data) {
    X509 *controlCertificate = SSL_get0_peer_certificate(control);
    X509 *dataCertificate = SSL_get0_peer_certificate(data);
    return controlCertificate != nullptr && dataCertificate != nullptr &&
           X509_cmp(controlCertificate, dataCertificate) == 0;
}

// A new SSL object for the handle over its socket, in `context`.
SSL *makeSsl(SSL_CTX *context, BIO_METHOD *method, FTPHandle *handle) {
    SSL *ssl = SSL_new(context);
    if (ssl == nullptr) {
        return nullptr;
    }
    BIO *bio = makeSocketBio(method, handle);
    if (bio == nullptr) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, handle->tls);
    return ssl;
}

// The handshake, bounded as a reply is by `deadline` milliseconds (0: only by the socket
// service's time-out of each receive).
bool connectSsl(FTPTLS *tls, int32_t deadline, char *why, size_t capacity) {
    ERR_clear_error();
    tls->handshakeDeadline = deadline > 0 ? steadyMilliseconds() + deadline : 0;
    tls->handshakeTooSlow = false;
    int result = SSL_connect(tls->ssl);
    tls->handshakeDeadline = 0;
    if (result == 1) {
        return true;
    }
    describeFailure(tls, deadline, result, why, capacity);
    tls->broken = true;
    return false;
}

} // namespace

bool tlsStartControl(FTPHandle *control, const char *host, char *why, size_t capacity) {
    FTPTLS *tls = tlsRecord(control);
    if (tls == nullptr) {
        noMemory(why, capacity);
        return false;
    }
    if (tls->context == nullptr) {
        tls->context = makeContext(tls, why, capacity);
        if (tls->context == nullptr) {
            return false;
        }
    }
    if (tls->method == nullptr) {
        tls->method = makeSocketMethod();
        if (tls->method == nullptr) {
            noMemory(why, capacity);
            return false;
        }
    }
    tls->ssl = makeSsl(tls->context, tls->method, control);
    if (tls->ssl == nullptr || !setPeer(tls->ssl, host, !tls->insecure)) {
        if (tls->ssl == nullptr) {
            noMemory(why, capacity);
        } else {
            snprintf(why, capacity, "TLS cannot check the server's name %s\n",
                     host != nullptr ? host : "(none)");
            ERR_clear_error();
        }
        SSL_free(tls->ssl);
        tls->ssl = nullptr;
        return false;
    }
    return connectSsl(tls, control->replyDeadline, why, capacity);
}

bool tlsStartData(FTPHandle *data, FTPHandle *control, char *why, size_t capacity, bool *resumed) {
    *resumed = false;
    FTPTLS *owner = control->tls;
    FTPTLS *tls = tlsRecord(data);
    if (tls == nullptr) {
        noMemory(why, capacity);
        return false;
    }
    // The control connection's session as it stands now: under TLS 1.3 its tickets came
    // after the handshake, with the replies read since.
    SSL_SESSION *session = SSL_get1_session(owner->ssl);
    tls->ssl = makeSsl(owner->context, owner->method, data);
    bool ready = tls->ssl != nullptr && setPeer(tls->ssl, control->hostName, !owner->insecure) &&
                 (session == nullptr || SSL_set_session(tls->ssl, session) == 1);
    SSL_SESSION_free(session);
    if (!ready) {
        noMemory(why, capacity);
        tls->broken = true;
        return false;
    }
    // A send of many records returns after each, so a connection cut part-way through a run
    // counts the records that went out instead of none of the run.
    SSL_set_mode(tls->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    if (!connectSsl(tls, control->replyDeadline, why, capacity)) {
        return false;
    }
    if (!sameServerCertificate(owner->ssl, tls->ssl)) {
        snprintf(why, capacity,
                 "TLS certificate of the data connection is not the control connection's\n");
        tls->broken = true;
        return false;
    }
    *resumed = SSL_session_reused(tls->ssl) == 1;
    return true;
}

/* A connection's TLS record: the settings a control handle starts TLS with and the OpenSSL
 * objects of its session. A control handle owns its context and BIO method, which its data
 * handles borrow; every handle owns its own SSL object. */
#ifndef SKIFF_TLS_STATE_H
#define SKIFF_TLS_STATE_H

#include <openssl/ssl.h>
#include <stddef.h>
#include <stdint.h>

#include "skiff/skiff.h"

struct FTPTLS {
    // Settings (control handles), copied from FTPTLSOptions.
    char *caFile;
    char *caPath;
    bool insecure;
    int32_t minVersion;
    bool clearData;
    // The client's certificate, key and the key's passphrase; null: none.
    char *certFile;
    char *keyFile;
    char *keyPassphrase;
    // Control handles: data connections are protected (PROT P was accepted).
    bool protectData;
    SSL_CTX *context;
    BIO_METHOD *method;
    SSL *ssl;
    // A fatal error or failed verification: nothing more goes out, not even a close alert.
    bool broken;
    // Data handles: the peer's close alert came, or the stream ended without one.
    bool peerClosed;
    bool closeMissing;
    // The socket service's receive gave the end of the stream.
    bool streamEnded;
    // While a handshake runs: when it must be over (steady clock, milliseconds; 0: no bound),
    // and whether a receive found that time passed.
    int64_t handshakeDeadline;
    bool handshakeTooSlow;
    // The server asked for a client certificate (CertificateRequest) when this session had
    // none to give, so none went; and then ended the session with the alert that says so.
    bool certificateAsked;
    bool certificateWanted;
};

/* The library's text for a session the server ended for want of a client certificate it had
 * asked for and was not given. */
constexpr char kTlsCertificateWanted[] =
    "TLS handshake failed: the server asked for a client certificate and none was given\n";

/* Whether OpenSSL's `error` is the server's alert that ends a handshake for want of a client
 * certificate (handshake failure; under TLS 1.3 certificate required) on a session that was
 * asked for one and gave none. */
bool tlsCertificateWanted(const FTPTLS *tls, unsigned long error);

/* Notes on the SSL object's record (its app data) that the server asked for a client
 * certificate; gives none. For SSL_CTX_set_client_cert_cb, which OpenSSL calls only when the
 * session has no certificate. */
int tlsNoteCertificateAsked(SSL *ssl, X509 **certificate, EVP_PKEY **key);

/* The handle's record, made (zero-filled, with the defaults) when it has none; null when
 * memory ran out. */
FTPTLS *tlsRecord(FTPHandle *handle);

/* Copies `options` into the handle's record; null options give the defaults. FTPFAIL_NONE, or
 * with a text in `why` FTPFAIL_USAGE for settings that cannot work (an unknown version, a key
 * without its certificate) and FTPFAIL_MEMORY; the record is then unchanged. */
int32_t tlsStoreOptions(FTPHandle *handle, const FTPTLSOptions *options, char *why,
                        size_t capacity);

/* Marks the handle's TLS as failed: from now on nothing is sent or received on it. */
void tlsBreak(FTPHandle *handle);

/* True when the handle has a TLS session that still works. */
bool tlsActive(const FTPHandle *handle);

/* True when the control handle's data connections are to run under TLS. */
bool tlsProtectsData(const FTPHandle *control);

/* Releases everything of the handle's record, sending the close alert first when the
 * session still works; the handle's `tls` is null afterwards. */
void tlsRelease(FTPHandle *handle);

#endif

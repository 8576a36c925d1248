/*
 * Keeps the TLS record attached to a handle: makes it on demand, fills it with private copies of
 * the caller's settings, tells whether its session is usable, and tears it down. tlsStoreOptions
 * goes through tlsRecord, so storing options also gives a bare handle its record. The broken flag
 * ties the rest together: tlsBreak sets it but leaves the SSL object in place, tlsActive then
 * reports false, and tlsRelease skips the close alert yet still frees the object.
 */
#include "tls/state.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <stdio.h>
#include <string.h>

namespace {

// Null comes back both for a null text and when memory runs out, so the caller must look at the
// source to tell them apart. The cleared block supplies the terminator: "abc" takes 4 bytes, 3 are
// copied and the last stays zero.
char *copyText(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t length = strlen(text);
    char *copy = static_cast<char *>(AllocVec(length + 1, MEMF_CLEAR));
    if (copy != nullptr) {
        memcpy(copy, text, length);
    }
    return copy;
}

// Releases a copied text after overwriting it, for secrets.
void freeWiped(char *text) {
    if (text != nullptr) {
        // Unlike a plain memset just before a free, this call is not optimised away.
        OPENSSL_cleanse(text, strlen(text));
        FreeVec(text);
    }
}

} // namespace

// A handshake failure alert has many causes, so it counts only once tlsNoteCertificateAsked has
// set certificateAsked.
bool tlsCertificateWanted(const FTPTLS *tls, unsigned long error) {
    if (!tls->certificateAsked || ERR_GET_LIB(error) != ERR_LIB_SSL) {
        return false;
    }
    int reason = ERR_GET_REASON(error);
    return reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE ||
           reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED;
}

int tlsNoteCertificateAsked(SSL *ssl, X509 **, EVP_PKEY **) {
    if (auto *tls = static_cast<FTPTLS *>(SSL_get_app_data(ssl))) {
        tls->certificateAsked = true;
    }
    // Zero lets OpenSSL carry on without a certificate, so the output pointers stay untouched.
    return 0;
}

FTPTLS *tlsRecord(FTPHandle *handle) {
    if (handle->tls == nullptr) {
        handle->tls = static_cast<FTPTLS *>(AllocVec(sizeof(FTPTLS), MEMF_CLEAR));
        if (handle->tls != nullptr) {
            handle->tls->minVersion = FTPTLS_VERSION_1_2;
        }
    }
    return handle->tls;
}

int32_t tlsStoreOptions(FTPHandle *handle, const FTPTLSOptions *options, char *why,
                        size_t capacity) {
    FTPTLSOptions defaults = {};
    if (options == nullptr) {
        options = &defaults;
    }
    FTPTLS *tls = tlsRecord(handle);
    if (tls == nullptr) {
        snprintf(why, capacity, "No memory for the TLS settings\n");
        return FTPFAIL_MEMORY;
    }
    // minVersion carries a flag bit beside the version. The flag alone leaves version 0, which
    // selects TLS 1.2 with the certificate fields still read.
    bool withCertificate = (options->minVersion & FTPTLS_WITH_CLIENT_CERTIFICATE) != 0;
    int32_t version = options->minVersion & ~FTPTLS_WITH_CLIENT_CERTIFICATE;
    int32_t minVersion = version == 0 ? FTPTLS_VERSION_1_2 : version;
    if (minVersion != FTPTLS_VERSION_1_2 && minVersion != FTPTLS_VERSION_1_3) {
        snprintf(why, capacity, "Unknown TLS version 0x%x\n", (unsigned)options->minVersion);
        return FTPFAIL_USAGE;
    }
    // Only a record that says so has the certificate fields; older ones end before them.
    const char *certFile = withCertificate ? options->certFile : nullptr;
    const char *keyFile = withCertificate ? options->keyFile : nullptr;
    const char *passphrase = withCertificate ? options->keyPassphrase : nullptr;
    if (certFile == nullptr && (keyFile != nullptr || passphrase != nullptr)) {
        snprintf(why, capacity, "A TLS client key needs its certificate\n");
        return FTPFAIL_USAGE;
    }
    // Every copy is made before an old text is freed, so running out of memory keeps the old
    // settings, and options may even point at the record's own texts.
    char *caFile = copyText(options->caFile);
    char *caPath = copyText(options->caPath);
    char *certCopy = copyText(certFile);
    char *keyCopy = copyText(keyFile);
    char *passphraseCopy = copyText(passphrase);
    if ((options->caFile != nullptr && caFile == nullptr) ||
        (options->caPath != nullptr && caPath == nullptr) ||
        (certFile != nullptr && certCopy == nullptr) ||
        (keyFile != nullptr && keyCopy == nullptr) ||
        (passphrase != nullptr && passphraseCopy == nullptr)) {
        FreeVec(caFile);
        FreeVec(caPath);
        FreeVec(certCopy);
        FreeVec(keyCopy);
        freeWiped(passphraseCopy);
        snprintf(why, capacity, "No memory for the TLS settings\n");
        return FTPFAIL_MEMORY;
    }
    FreeVec(tls->caFile);
    FreeVec(tls->caPath);
    FreeVec(tls->certFile);
    FreeVec(tls->keyFile);
    freeWiped(tls->keyPassphrase);
    tls->caFile = caFile;
    tls->caPath = caPath;
    tls->certFile = certCopy;
    tls->keyFile = keyCopy;
    tls->keyPassphrase = passphraseCopy;
    tls->insecure = options->insecure != 0;
    tls->minVersion = minVersion;
    tls->clearData = options->clearData != 0;
    return FTPFAIL_NONE;
}

void tlsBreak(FTPHandle *handle) {
    if (handle->tls != nullptr) {
        handle->tls->broken = true;
    }
}

bool tlsActive(const FTPHandle *handle) {
    return handle->tls != nullptr && handle->tls->ssl != nullptr && !handle->tls->broken;
}

bool tlsProtectsData(const FTPHandle *control) {
    return tlsActive(control) && control->tls->protectData;
}

void tlsRelease(FTPHandle *handle) {
    FTPTLS *tls = handle->tls;
    if (tls == nullptr) {
        return;
    }
    if (tls->ssl != nullptr) {
        // OpenSSL rules out SSL_shutdown after a fatal error on the session.
        if (!tls->broken) {
            // One close alert; the peer's answer is not waited for.
            SSL_shutdown(tls->ssl);
        }
        SSL_free(tls->ssl);
    }
    // Freed after the SSL object, whose BIOs go with it and need their method until then.
    SSL_CTX_free(tls->context);
    BIO_meth_free(tls->method);
    FreeVec(tls->caFile);
    FreeVec(tls->caPath);
    FreeVec(tls->certFile);
    FreeVec(tls->keyFile);
    freeWiped(tls->keyPassphrase);
    FreeVec(tls);
    handle->tls = nullptr;
}

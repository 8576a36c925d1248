/*
 * Reads protocol, cipher, peer and verification result from a handle's SSL object and formats them
 * as text. tlsFacts checks for an active session first; tlsSummary doesn't, so its caller must
 * have one.
 */
#include "tls/facts.h"

#include <openssl/x509.h>
#include <stdio.h>

#include "tls/state.h"

bool tlsFacts(const FTPHandle *handle, char *out, size_t capacity) {
    if (capacity > 0) {
        out[0] = '\0';
    }
    if (!tlsActive(handle) || capacity == 0) {
        return false;
    }
    SSL *ssl = handle->tls->ssl;
    char subject[256] = "(none)";
    // This pointer is borrowed from the session and must not be freed.
    X509 *peer = SSL_get0_peer_certificate(ssl);
    if (peer != nullptr) {
        X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
    }
    long verified = SSL_get_verify_result(ssl);
    const char *verification = handle->tls->insecure   ? "off"
                               : verified == X509_V_OK ? "ok"
                                                       : X509_verify_cert_error_string(verified);
    int length = snprintf(out, capacity, "protocol %s\ncipher %s\nsubject %s\nverification %s\n",
                          SSL_get_version(ssl), SSL_get_cipher_name(ssl), subject, verification);
    // snprintf returns the length without the terminator, so 100 characters need a capacity of
    // 101; a cut text is emptied.
    if (length < 0 || (size_t)length >= capacity) {
        out[0] = '\0';
        return false;
    }
    return true;
}

void tlsSummary(const FTPHandle *handle, char *out, size_t capacity) {
    SSL *ssl = handle->tls->ssl;
    snprintf(out, capacity, "TLS %s, %s", SSL_get_version(ssl), SSL_get_cipher_name(ssl));
}

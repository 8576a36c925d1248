/*
 * Keeps the TLS record that hangs off a handle, from first use to release. The record is made on
 * demand and filled with settings before a handshake; the other functions then read or set its
 * flags. Once `broken` is set, nothing here clears it, so the session counts as dead until release
 * drops the whole record.
 */
#include "tls/state.h"

#include <stdio.h>
#include <string.h>

namespace {

// Null comes back both for null text and for no memory, so the caller must compare with its
// source. The cleared block supplies the terminator: "abc" takes 4 bytes, of which 3 are copied.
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

} // namespace

FTPTLS *tlsRecord(FTPHandle *handle) {
    if (handle->tls == nullptr) {
        handle->tls = static_cast<FTPTLS *>(AllocVec(sizeof(FTPTLS), MEMF_CLEAR));
        if (handle->tls != nullptr) {
            handle->tls->minVersion = FTPTLS_VERSION_1_2;
        }
    }
    return handle->tls;
}

bool tlsStoreOptions(FTPHandle *handle, const FTPTLSOptions *options, char *why, size_t capacity) {
    FTPTLSOptions defaults = {};
    if (options == nullptr) {
        options = &defaults;
    }
    int32_t minVersion = options->minVersion == 0 ? FTPTLS_VERSION_1_2 : options->minVersion;
    if (minVersion != FTPTLS_VERSION_1_2 && minVersion != FTPTLS_VERSION_1_3) {
        snprintf(why, capacity, "Unknown TLS version 0x%x\n", (unsigned)options->minVersion);
        return false;
    }
    // Both copies are made before the old strings are freed, so a failure keeps the former
    // settings and `options` may even point at them.
    char *caFile = copyText(options->caFile);
    char *caPath = copyText(options->caPath);
    FTPTLS *tls = tlsRecord(handle);
    if (tls == nullptr || (options->caFile != nullptr && caFile == nullptr) ||
        (options->caPath != nullptr && caPath == nullptr)) {
        FreeVec(caFile);
        FreeVec(caPath);
        snprintf(why, capacity, "No memory for the TLS settings\n");
        return false;
    }
    FreeVec(tls->caFile);
    FreeVec(tls->caPath);
    tls->caFile = caFile;
    tls->caPath = caPath;
    tls->insecure = options->insecure != 0;
    tls->minVersion = minVersion;
    tls->clearData = options->clearData != 0;
    return true;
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
        if (!tls->broken) {
            // One close alert; the peer's answer is not waited for.
            SSL_shutdown(tls->ssl);
        }
        SSL_free(tls->ssl);
    }
    SSL_CTX_free(tls->context);
    // Freed after the SSL object, whose BIOs may still call into the method while they are torn
    // down.
    BIO_meth_free(tls->method);
    FreeVec(tls->caFile);
    FreeVec(tls->caPath);
    FreeVec(tls);
    handle->tls = nullptr;
}

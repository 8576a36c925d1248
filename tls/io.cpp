#include "tls/io.h"

#include <errno.h>

#include <openssl/err.h>

#include "tls/clock.h"
#include "tls/state.h"

namespace {

// No session, and none that failed: a failed start leaves nothing to send in the clear.
bool clear(const FTPHandle *handle) {
    return handle->tls == nullptr || (handle->tls->ssl == nullptr && !handle->tls->broken);
}

// A send that failed after the server asked for a certificate this session did not give:
// the server's alert that it wants one may already be there, behind the reset of the
// connection that failed the send. Read for it briefly, only to say why the session ended.
void noteCertificateWanted(FTPHandle *handle) {
    constexpr int64_t kAlertWait = 1000;
    FTPTLS *tls = handle->tls;
    ERR_clear_error();
    tls->handshakeDeadline = steadyMilliseconds() + kAlertWait;
    char sink[256];
    int received = SSL_read(tls->ssl, sink, sizeof sink);
    tls->handshakeDeadline = 0;
    tls->handshakeTooSlow = false;
    if (received <= 0 && SSL_get_error(tls->ssl, received) == SSL_ERROR_SSL &&
        tlsCertificateWanted(tls, ERR_peek_last_error())) {
        tls->certificateWanted = true;
    }
}

} // namespace

bool handleInTheClear(const FTPHandle *handle) {
    return clear(handle);
}

int32_t handleSend(FTPHandle *handle, const void *bytes, int32_t length) {
    if (clear(handle)) {
        return handle->socketBase->send(handle->socketBase, handle->sock, bytes, length, 0);
    }
    FTPTLS *tls = handle->tls;
    if (tls->broken) {
        return -1;
    }
    if (length <= 0) {
        return 0;
    }
    ERR_clear_error();
    int written = SSL_write(tls->ssl, bytes, length);
    if (written <= 0) {
        if (tls->certificateAsked) {
            noteCertificateWanted(handle);
        }
        tls->broken = true;
        ERR_clear_error();
        return -1;
    }
    return written;
}

int32_t handleReceive(FTPHandle *handle, void *buffer, int32_t room) {
    if (clear(handle)) {
        return handle->socketBase->recv(handle->socketBase, handle->sock, buffer, room, 0);
    }
    FTPTLS *tls = handle->tls;
    if (tls->peerClosed || tls->closeMissing) {
        return 0;
    }
    if (tls->broken || room <= 0) {
        return -1;
    }
    ERR_clear_error();
    int received = SSL_read(tls->ssl, buffer, room);
    if (received > 0) {
        return received;
    }
    int kind = SSL_get_error(tls->ssl, received);
    // Under TLS 1.3 the server judges the client's certificate after the client's side of
    // the handshake is over: its alert comes with the first reply.
    if (kind == SSL_ERROR_SSL && tlsCertificateWanted(tls, ERR_peek_last_error())) {
        tls->certificateWanted = true;
    }
    ERR_clear_error();
    if (kind == SSL_ERROR_ZERO_RETURN) {
        tls->peerClosed = true;
        return 0;
    }
    // The session cannot go on either way; only the cause differs.
    tls->broken = true;
    if (tls->streamEnded) {
        tls->closeMissing = true;
        return 0;
    }
    return -1;
}

int32_t handleReceiveArrived(FTPHandle *handle, void *buffer, int32_t room) {
    if (clear(handle)) {
        int32_t received = handle->socketBase->recv(handle->socketBase, handle->sock, buffer, room,
                                                    SKIFF_MSG_DONTWAIT);
        return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? kNothingArrived
                                                                         : received;
    }
    // A record only partly on the socket would block SSL_read, so under TLS only what the
    // session has decrypted already counts.
    return handleHasPending(handle) ? handleReceive(handle, buffer, room) : kNothingArrived;
}

bool handleHasPending(const FTPHandle *handle) {
    return tlsActive(handle) && SSL_has_pending(handle->tls->ssl) == 1;
}

const char *tlsEndReason(const FTPHandle *handle) {
    return handle->tls != nullptr && handle->tls->certificateWanted ? kTlsCertificateWanted
                                                                    : nullptr;
}

bool endDataTls(FTPHandle *data) {
    FTPTLS *tls = data->tls;
    if (tls == nullptr) {
        return false;
    }
    if (data->kind == FTPKIND_WRITE && tlsActive(data)) {
        // Records of the server's (session tickets) lie unread after an upload, and closing
        // over them resets the connection, which can drop the end of the upload. So the
        // server's close alert, which answers ours, is waited for.
        ERR_clear_error();
        if (SSL_shutdown(tls->ssl) == 0) {
            char sink[512];
            while (SSL_read(tls->ssl, sink, sizeof sink) > 0) {
            }
        }
        ERR_clear_error();
        // Closed already: no second alert on release.
        tls->broken = true;
    }
    bool missing = tls->closeMissing;
    tlsRelease(data);
    return missing;
}

#include "tls/bio.h"

#include <errno.h>

#include "tls/clock.h"
#include "tls/descriptor_set.h"
#include "tls/state.h"

namespace {

// Nothing looks BIOs up by type; the value only has to be a source/sink's.
constexpr int kBioType = 0x7f | BIO_TYPE_SOURCE_SINK;

FTPHandle *owner(BIO *bio) {
    return static_cast<FTPHandle *>(BIO_get_data(bio));
}

int writeBytes(BIO *bio, const char *bytes, int length) {
    FTPHandle *handle = owner(bio);
    BIO_clear_retry_flags(bio);
    int32_t sent = handle->socketBase->send(handle->socketBase, handle->sock, bytes, length, 0);
    // The retry flags stay cleared, so OpenSSL takes -1 as a failed connection and not as a
    // request to try again.
    return sent > 0 ? sent : -1;
}

// Waits for bytes until the handshake's deadline, as a reply is waited for: false when it
// passed (noted in the record), or when the wait failed or ran into the socket service's own
// time-out, which the receive would have run into as well.
bool arrivesInTime(FTPHandle *handle, FTPTLS *tls) {
    int64_t left = tls->handshakeDeadline - steadyMilliseconds();
    if (left <= 0) {
        tls->handshakeTooSlow = true;
        errno = ETIMEDOUT;
        return false;
    }
    int64_t socketLimit = (int64_t)SocketGetTimeout(handle->socketBase) * 1000;
    bool socketLimitFirst = socketLimit > 0 && socketLimit < left;
    int64_t wait = socketLimitFirst ? socketLimit : left;
    DescriptorSet set(handle->sock);
    if (set.words() == nullptr) {
        errno = ENOMEM;
        return false;
    }
    SKIFF_FD_SET(handle->sock, set.words());
    TimeVal timeout = {(int32_t)(wait / 1000), (int32_t)(wait % 1000 * 1000)};
    int32_t ready = handle->socketBase->WaitSelect(
        handle->socketBase, handle->sock + 1, set.words(), nullptr, nullptr, &timeout, nullptr);
    if (ready > 0) {
        return true;
    }
    if (ready == 0) {
        tls->handshakeTooSlow = !socketLimitFirst;
        errno = ETIMEDOUT;
    }
    return false;
}

int readBytes(BIO *bio, char *buffer, int room) {
    FTPHandle *handle = owner(bio);
    BIO_clear_retry_flags(bio);
    FTPTLS *tls = handle->tls;
    if (tls != nullptr && tls->handshakeDeadline != 0 && !arrivesInTime(handle, tls)) {
        return -1;
    }
    int32_t received = handle->socketBase->recv(handle->socketBase, handle->sock, buffer, room, 0);
    if (received == 0 && handle->tls != nullptr) {
        handle->tls->streamEnded = true;
    }
    return received;
}

long control(BIO *, int command, long, void *) {
    // Sends are never held back, so a flush has nothing to do.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

} // namespace

BIO_METHOD *makeSocketMethod() {
    BIO_METHOD *method = BIO_meth_new(kBioType, "skiff socket service");
    if (method == nullptr) {
        return nullptr;
    }
    if (BIO_meth_set_write(method, writeBytes) != 1 || BIO_meth_set_read(method, readBytes) != 1 ||
        BIO_meth_set_ctrl(method, control) != 1) {
        BIO_meth_free(method);
        return nullptr;
    }
    return method;
}

BIO *makeSocketBio(BIO_METHOD *method, FTPHandle *handle) {
    BIO *bio = BIO_new(method);
    if (bio != nullptr) {
        BIO_set_data(bio, handle);
        // OpenSSL refuses to read or write through a BIO that isn't marked as initialised.
        BIO_set_init(bio, 1);
    }
    return bio;
}

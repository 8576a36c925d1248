/*
 * Lets OpenSSL move its records through a handle's own send and recv functions. The method is a
 * table of callbacks that many BIOs can share; each BIO carries a handle pointer, through which
 * the callbacks reach the socket. The BIO doesn't own the handle, which must outlive it.
 */
#include "tls/bio.h"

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

int readBytes(BIO *bio, char *buffer, int room) {
    FTPHandle *handle = owner(bio);
    BIO_clear_retry_flags(bio);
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

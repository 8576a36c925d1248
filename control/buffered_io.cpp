#include "control/buffered_io.h"

#include <errno.h>
#include <string.h>

namespace {

constexpr size_t kChunk = FTP_RESPONSE_SIZE;

} // namespace

int32_t readBufferedLine(FTPHandle *handle, char *out, int32_t max, ReceiveWait wait,
                         int *receiveError) {
    if (receiveError != nullptr) {
        *receiveError = 0;
    }
    if (handle->kind > FTPKIND_READ) {
        return -1;
    }
    if (max <= 0) {
        return 0;
    }
    int32_t count = 0;
    bool ended = false;
    char *put = out;
    uint64_t room = (uint64_t)max;
    for (;;) {
        if (handle->bufAvail > 0) {
            uint64_t n = handle->bufAvail < room - 1 ? handle->bufAvail : room - 1;
            char *after = static_cast<char *>(ftpmemccpy(put, handle->bufGet, '\n', n));
            uint64_t copied = after != nullptr ? (uint64_t)(after - put) : n;
            put += copied;
            *put = '\0';
            count += (int32_t)copied;
            room -= copied;
            handle->bufAvail -= copied;
            handle->bufGet += copied;
            if (after != nullptr) {
                if (put - out >= 2 && put[-2] == '\r') {
                    put[-2] = '\n';
                    put[-1] = '\0';
                    count -= 1;
                }
                return count;
            }
        }
        if (room == 1) {
            *put = '\0';
            return count;
        }
        if (handle->bufPut == handle->bufGet) {
            handle->bufPut = handle->buffer;
            handle->bufGet = handle->buffer;
            handle->bufAvail = 0;
            handle->bufFree = kChunk;
        }
        if (ended) {
            return count > 0 ? count : -1;
        }
        if (wait != nullptr && wait(handle) == 0) {
            return count;
        }
        int32_t received = handle->socketBase->recv(handle->socketBase, handle->sock,
                                                    handle->bufPut, (int32_t)handle->bufFree, 0);
        if (received < 0) {
            if (receiveError != nullptr) {
                *receiveError = errno != 0 ? errno : EIO;
            }
            return -1;
        }
        ended = received == 0;
        handle->bufAvail += (uint64_t)received;
        handle->bufPut += received;
        handle->bufFree -= (uint64_t)received;
    }
}

void *ftpmemccpy(void *dst, const void *src, int stop, size_t n) {
    if (n == 0) {
        return nullptr;
    }
    const void *found = memchr(src, stop, n);
    size_t length =
        found != nullptr
            ? (size_t)(static_cast<const char *>(found) - static_cast<const char *>(src)) + 1
            : n;
    memcpy(dst, src, length);
    return found != nullptr ? static_cast<char *>(dst) + length : nullptr;
}

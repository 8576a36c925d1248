#include "control/buffered_io.h"

#include <errno.h>
#include <string.h>

#include "control/response.h"
#include "tls/clock.h"
#include "tls/descriptor_set.h"
#include "tls/io.h"

namespace {

constexpr size_t kChunk = FTP_RESPONSE_SIZE;

void resetEmptyBuffer(FTPHandle *handle) {
    if (handle->bufPut == handle->bufGet) {
        handle->bufPut = handle->buffer;
        handle->bufGet = handle->buffer;
        handle->bufAvail = 0;
        handle->bufFree = kChunk;
    }
}

// One receive into the room after `bufPut`: the count (0 at the end of the data) or -1, with
// the error code in `receiveError` when given.
int32_t receiveIntoBuffer(FTPHandle *handle, int *receiveError) {
    int32_t received = handleReceive(handle, handle->bufPut, (int32_t)handle->bufFree);
    if (received < 0) {
        setSocketFailure(handle, FTPFAIL_CLOSED);
        if (receiveError != nullptr) {
            *receiveError = errno != 0 ? errno : EIO;
        }
        return -1;
    }
    handle->bufAvail += (uint64_t)received;
    handle->bufPut += received;
    handle->bufFree -= (uint64_t)received;
    return received;
}

// Waits until a reply byte can be read: 1 ready, kReplyDeadlinePassed, or -1 for a failed wait
// and for the socket service's own time-out, which a receive would have run into as well.
int32_t waitForReply(FTPHandle *handle, int64_t deadline) {
    int64_t left = deadline - steadyMilliseconds();
    if (left <= 0) {
        setFailure(handle, FTPFAIL_TIMEOUT, 0);
        return kReplyDeadlinePassed;
    }
    if (handle->sock < 0) {
        setFailure(handle, FTPFAIL_CLOSED, 0);
        return -1;
    }
    // A reply the TLS session holds already would not make the socket readable.
    if (handleHasPending(handle)) {
        return 1;
    }
    int64_t socketLimit = (int64_t)SocketGetTimeout(handle->socketBase) * 1000;
    bool socketLimitFirst = socketLimit > 0 && socketLimit < left;
    int64_t wait = socketLimitFirst ? socketLimit : left;
    DescriptorSet set(handle->sock);
    if (set.words() == nullptr) {
        setFailure(handle, FTPFAIL_MEMORY, 0);
        return -1;
    }
    SKIFF_FD_SET(handle->sock, set.words());
    TimeVal timeout = {(int32_t)(wait / 1000), (int32_t)(wait % 1000 * 1000)};
    int32_t ready = handle->socketBase->WaitSelect(
        handle->socketBase, handle->sock + 1, set.words(), nullptr, nullptr, &timeout, nullptr);
    if (ready > 0) {
        return 1;
    }
    if (ready < 0) {
        setSocketFailure(handle, FTPFAIL_CLOSED);
        return -1;
    }
    setFailure(handle, FTPFAIL_TIMEOUT, 0);
    return socketLimitFirst ? -1 : kReplyDeadlinePassed;
}

// The line assembly; `wait` before each receive gives 1 to receive, 0 to stop, or a negative
// result that ends the read with it.
template <typename Wait>
int32_t assembleLine(FTPHandle *handle, char *out, int32_t max, Wait wait, int *receiveError) {
    if (receiveError != nullptr) {
        *receiveError = 0;
    }
    if (handle->kind > FTPKIND_READ) {
        setFailure(handle, FTPFAIL_USAGE, 0);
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
        if (handle->bufAvail > 0 && room > 1) {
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
            // A CR in the last place may begin a CR LF whose LF has not been read yet: that
            // LF is taken too, so that the pair still ends the line as one LF.
            if (put == out || put[-1] != '\r') {
                return count;
            }
            if (handle->bufAvail > 0) {
                if (*handle->bufGet == '\n') {
                    handle->bufGet++;
                    handle->bufAvail--;
                    put[-1] = '\n';
                }
                return count;
            }
        }
        resetEmptyBuffer(handle);
        if (ended) {
            return count > 0 ? count : -1;
        }
        int32_t ready = wait(handle);
        if (ready <= 0) {
            return ready == 0 ? count : ready;
        }
        int32_t received = receiveIntoBuffer(handle, receiveError);
        if (received < 0) {
            return -1;
        }
        ended = received == 0;
    }
}

} // namespace

int32_t readBufferedLine(FTPHandle *handle, char *out, int32_t max, ReceiveWait wait,
                         int *receiveError) {
    return assembleLine(
        handle, out, max, [wait](FTPHandle *h) { return wait != nullptr ? wait(h) : 1; },
        receiveError);
}

int32_t readReplyLine(FTPHandle *handle, char *out, int32_t max, int64_t deadline) {
    return assembleLine(
        handle, out, max,
        [deadline](FTPHandle *h) { return deadline != 0 ? waitForReply(h, deadline) : 1; },
        nullptr);
}

int64_t dropRestOfLine(FTPHandle *handle, uint64_t limit, int64_t deadline) {
    uint64_t dropped = 0;
    for (;;) {
        if (handle->bufAvail > 0) {
            const void *lineFeed = memchr(handle->bufGet, '\n', handle->bufAvail);
            uint64_t n = lineFeed != nullptr
                             ? (uint64_t)(static_cast<const char *>(lineFeed) - handle->bufGet) + 1
                             : handle->bufAvail;
            dropped += n;
            handle->bufGet += n;
            handle->bufAvail -= n;
            if (lineFeed != nullptr) {
                return (int64_t)dropped;
            }
        }
        if (dropped > limit) {
            return (int64_t)dropped;
        }
        resetEmptyBuffer(handle);
        if (deadline != 0) {
            int32_t ready = waitForReply(handle, deadline);
            if (ready != 1) {
                return ready;
            }
        }
        int32_t received = receiveIntoBuffer(handle, nullptr);
        if (received <= 0) {
            // The end of the data ends the line too.
            return received < 0 ? -1 : (int64_t)dropped;
        }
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

#include "data/buffered_io.h"

#include <errno.h>
#include <string.h>

#include "control/buffered_io.h"
#include "control/response.h"
#include "tls/descriptor_set.h"
#include "tls/io.h"

namespace {

constexpr size_t kChunk = FTP_RESPONSE_SIZE;

// The failure recorded on the data handle is told on its control handle as well.
int32_t waitFailed(FTPHandle *handle) {
    // A data handle not yet linked to its control handle has nowhere to put the text.
    if (handle->ctrl != nullptr) {
        // A fixed text that clients may match, spelling included.
        explainFailure(handle->ctrl, "sockedWait returns -1");
        setFailure(handle->ctrl, (FTPFailure)handle->failureKind, handle->failureDetail);
    }
    return 0;
}

int32_t waitOnSet(FTPHandle *handle, uint32_t *set) {
    uint32_t *readSet = handle->kind == FTPKIND_WRITE ? nullptr : set;
    uint32_t *writeSet = handle->kind == FTPKIND_WRITE ? set : nullptr;
    for (;;) {
        // Both are read afresh: the callback may change the idle time between passes.
        TimeVal timeout = {handle->idleSeconds, handle->idleMicros};
        SKIFF_FD_SET(handle->sock, set);
        int32_t ready = handle->socketBase->WaitSelect(
            handle->socketBase, handle->sock + 1, readSet, writeSet, nullptr, &timeout, nullptr);
        if (ready < 0) {
            setSocketFailure(handle, FTPFAIL_CLOSED);
            return waitFailed(handle);
        }
        if (ready > 0) {
            return 1;
        }
        if (handle->idleCallback(handle, handle->xfered, handle->idleArg) == 0) {
            setFailure(handle, FTPFAIL_ABORTED, 0);
            return 0;
        }
    }
}

} // namespace

// A send may take only part of the bytes (a time-out or a signal part-way); the rest follows,
// so that a short send never cuts the data short.
size_t sendCounted(FTPHandle *handle, const char *bytes, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        int32_t n = handleSend(handle, bytes + sent, (int32_t)(length - sent));
        if (n <= 0) {
            // A send that takes nothing leaves errno as it was: the connection is taken as
            // broken.
            if (n == 0) {
                errno = 0;
            }
            setSocketFailure(handle, FTPFAIL_CLOSED);
            break;
        }
        sent += (size_t)n;
    }
    return sent;
}

bool sendWhole(FTPHandle *handle, const char *bytes, size_t length) {
    return sendCounted(handle, bytes, length) == length;
}

int32_t socketWait(FTPHandle *handle) {
    if (handle->kind == FTPKIND_CONTROL || handle->idleCallback == nullptr) {
        return 1;
    }
    // Bytes the TLS session already holds would not make the socket ready.
    if (handleHasPending(handle)) {
        return 1;
    }
    if (handle->sock < 0) {
        setFailure(handle, FTPFAIL_CLOSED, 0);
        return waitFailed(handle);
    }
    DescriptorSet set(handle->sock);
    if (set.words() == nullptr) {
        setFailure(handle, FTPFAIL_MEMORY, 0);
        return waitFailed(handle);
    }
    return waitOnSet(handle, set.words());
}

int32_t readLine(FTPHandle *handle, char *out, int32_t max, int *receiveError) {
    return readBufferedLine(handle, out, max, socketWait, receiveError);
}

int32_t writeLine(FTPHandle *handle, const char *src, int32_t count) {
    if (handle->kind != FTPKIND_WRITE) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return -1;
    }
    size_t chunk = 0;
    int32_t taken = 0;
    int32_t result = count;
    // Sends the full chunk; false ends the call with `result`: the bytes taken before a
    // stop (the chunk is dropped unsent), or -1 for a failed send.
    auto flush = [&]() {
        if (socketWait(handle) == 0) {
            result = taken;
            return false;
        }
        if (!sendWhole(handle, handle->buffer, kChunk)) {
            result = -1;
            return false;
        }
        chunk = 0;
        return true;
    };
    while (taken < count) {
        bool loneLineFeed = src[taken] == '\n' && (taken == 0 || src[taken - 1] != '\r');
        if (loneLineFeed) {
            if (chunk == kChunk && !flush()) {
                return result;
            }
            handle->buffer[chunk++] = '\r';
        }
        if (chunk == kChunk && !flush()) {
            return result;
        }
        // Take the current byte and the bytes after it up to the next LF, as far as they fit.
        size_t limit = (size_t)(count - taken);
        if (limit > kChunk - chunk) {
            limit = kChunk - chunk;
        }
        const void *nextLineFeed = limit > 1 ? memchr(src + taken + 1, '\n', limit - 1) : nullptr;
        size_t run = nextLineFeed != nullptr
                         ? (size_t)(static_cast<const char *>(nextLineFeed) - (src + taken))
                         : limit;
        memcpy(handle->buffer + chunk, src + taken, run);
        chunk += run;
        taken += (int32_t)run;
    }
    if (chunk == 0) {
        return count;
    }
    if (socketWait(handle) == 0) {
        return count;
    }
    return sendWhole(handle, handle->buffer, chunk) ? count : -1;
}

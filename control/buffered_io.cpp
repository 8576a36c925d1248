#include "control/buffered_io.h"

#include <string.h>

namespace {

constexpr size_t kChunk = FTP_RESPONSE_SIZE;
// Descriptors below this fit the set kept on the stack.
constexpr int32_t kStackSetDescriptors = 1024;

int32_t waitFailed(FTPHandle *handle) {
    // A data handle not yet linked to its control handle has nowhere to put the text.
    if (handle->ctrl != nullptr) {
        static const char text[] = "sockedWait returns -1";
        memcpy(handle->ctrl->response, text, sizeof text);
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
            return waitFailed(handle);
        }
        if (ready > 0) {
            return 1;
        }
        if (handle->idleCallback(handle, handle->xfered, handle->idleArg) == 0) {
            return 0;
        }
    }
}

// Sends exactly `length` bytes of the handle's buffer in one call.
bool sendChunk(FTPHandle *handle, size_t length) {
    int32_t sent = handle->socketBase->send(handle->socketBase, handle->sock, handle->buffer,
                                            (int32_t)length, 0);
    return sent == (int32_t)length;
}

} // namespace

int32_t socketWait(FTPHandle *handle) {
    if (handle->kind == FTPKIND_CONTROL || handle->idleCallback == nullptr) {
        return 1;
    }
    if (handle->sock < 0) {
        return waitFailed(handle);
    }
    if (handle->sock < kStackSetDescriptors) {
        uint32_t set[SKIFF_FDSET_WORDS(kStackSetDescriptors - 1)] = {};
        return waitOnSet(handle, set);
    }
    uint32_t *set = static_cast<uint32_t *>(
        AllocVec(SKIFF_FDSET_WORDS(handle->sock) * sizeof(uint32_t), MEMF_CLEAR));
    if (set == nullptr) {
        return waitFailed(handle);
    }
    int32_t result = waitOnSet(handle, set);
    FreeVec(set);
    return result;
}

int32_t readLine(FTPHandle *handle, char *out, int32_t max) {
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
        if (socketWait(handle) == 0) {
            return count;
        }
        int32_t received = handle->socketBase->recv(handle->socketBase, handle->sock,
                                                    handle->bufPut, (int32_t)handle->bufFree, 0);
        if (received < 0) {
            return -1;
        }
        ended = received == 0;
        handle->bufAvail += (uint64_t)received;
        handle->bufPut += received;
        handle->bufFree -= (uint64_t)received;
    }
}

int32_t writeLine(FTPHandle *handle, const char *src, int32_t count) {
    if (handle->kind != FTPKIND_WRITE) {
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
        if (!sendChunk(handle, kChunk)) {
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
    return sendChunk(handle, chunk) ? count : -1;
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

/*
 * Gathers the lines of a server reply into one growing, terminated string on the handle and copies
 * it out for clients. Emptying the text keeps its storage for the next reply; appending replaces
 * the storage only when it is too small. An exchange that must not disturb the text moves the
 * buffer out first, then puts it back or frees it.
 */
#include "control/reply_lines.h"

#include <string.h>

void clearReplyLines(FTPHandle *handle) {
    handle->replyLinesLength = 0;
    handle->replyLinesLost = 0;
    if (handle->replyLines != nullptr) {
        handle->replyLines[0] = '\0';
    }
}

namespace {

// Makes room for `needed` characters and the terminator, doubling so that a long reply costs
// few copies; false when the storage cannot grow.
bool reserve(FTPHandle *handle, uint32_t needed) {
    // Strictly less, because the terminator takes a byte too: 255 characters fit in 256 bytes, 256
    // do not.
    if (handle->replyLines != nullptr && needed < handle->replyLinesCapacity) {
        return true;
    }
    uint32_t capacity = handle->replyLinesCapacity != 0 ? handle->replyLinesCapacity : 256;
    // 600 characters take the capacity from 256 through 512 to 1024.
    while (capacity <= needed) {
        capacity *= 2;
    }
    char *grown = static_cast<char *>(AllocVec(capacity, MEMF_CLEAR));
    if (grown == nullptr) {
        return false;
    }
    if (handle->replyLines != nullptr) {
        // The extra byte carries the terminator over.
        memcpy(grown, handle->replyLines, handle->replyLinesLength + 1);
        FreeVec(handle->replyLines);
    }
    handle->replyLines = grown;
    handle->replyLinesCapacity = capacity;
    return true;
}

} // namespace

void keepReplyLine(FTPHandle *handle, const char *line) {
    size_t length = strlen(line);
    uint32_t needed = handle->replyLinesLength + (uint32_t)length;
    if (!reserve(handle, needed)) {
        handle->replyLinesLost = 1;
        return;
    }
    memcpy(handle->replyLines + handle->replyLinesLength, line, length + 1);
    handle->replyLinesLength = needed;
}

KeptReply setAsideReplyLines(FTPHandle *handle) {
    KeptReply kept = {handle->replyLines, handle->replyLinesLength, handle->replyLinesCapacity};
    handle->replyLines = nullptr;
    handle->replyLinesLength = 0;
    handle->replyLinesCapacity = 0;
    return kept;
}

void putBackReplyLines(FTPHandle *handle, KeptReply kept) {
    // Frees what the exchange in between stored. The handle then owns the storage in `kept`, which
    // must not be released separately.
    releaseReplyLines(handle);
    handle->replyLines = kept.lines;
    handle->replyLinesLength = kept.length;
    handle->replyLinesCapacity = kept.capacity;
}

void releaseKeptReply(KeptReply kept) {
    FreeVec(kept.lines);
}

void releaseReplyLines(FTPHandle *handle) {
    FreeVec(handle->replyLines);
    handle->replyLines = nullptr;
    handle->replyLinesLength = 0;
    handle->replyLinesCapacity = 0;
}

int32_t LIB_FTPGetLastReply(LibBase *, FTPHandle *handle, char *buffer, int32_t capacity) {
    if (handle == nullptr || handle->kind != FTPKIND_CONTROL) {
        return -1;
    }
    uint32_t length = handle->replyLines != nullptr ? handle->replyLinesLength : 0;
    if (buffer != nullptr && capacity > 0) {
        // One byte is held back for the terminator: 10 characters with a capacity of 5 copy 4.
        uint32_t copied = length < (uint32_t)capacity - 1 ? length : (uint32_t)capacity - 1;
        if (copied > 0) {
            memcpy(buffer, handle->replyLines, copied);
        }
        buffer[copied] = '\0';
    }
    // The full length even when the copy was cut, so a call with a null buffer tells the size
    // needed, less the terminator.
    return (int32_t)length;
}

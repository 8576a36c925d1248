// Listing retrieval, LIB_FTPList and LIB_FTPDir (their contracts are in skiff.h).
#include "skiff/skiff.h"

#include <stdio.h>

#include "control/abort.h"
#include "control/response.h"
#include "listing/entries.h"
#include "listing/parser.h"
#include "skiff/host/exec.h"

namespace {

enum class AbortPolicy { ignored, honoured };

// Appends in constant time, so a listing of many lines costs no walk per line.
struct EntryList {
    FTPFileEntry *head = nullptr;
    FTPFileEntry *tail = nullptr;

    void append(FTPFileEntry *entry) {
        if (tail == nullptr) {
            head = entry;
        } else {
            tail->next = entry;
        }
        tail = entry;
    }
};

// The bound that `value` (a listing option) sets: `fallback` while it is 0.
int64_t boundOf(int64_t value, int64_t fallback) {
    return value > 0 ? value : fallback;
}

FTPFileEntry *retrieve(LibBase *base, FTPHandle *handle, const char *path, int32_t kind,
                       int32_t parseMode, AbortPolicy abortPolicy) {
    FTPHandle *data = nullptr;
    if (!LIB_FTPAccess(base, handle, &data, path, kind, 'A', 0)) {
        return nullptr;
    }
    handle->xferBuffer = static_cast<char *>(AllocVec(FTP_BUFFER_SIZE, MEMF_CLEAR));
    if (handle->xferBuffer == nullptr) {
        LIB_FTPClose(base, data);
        setFailure(handle, FTPFAIL_MEMORY, 0);
        return nullptr;
    }

    // A listing that never ends would otherwise grow without limit: bytes keep arriving, so no
    // time-out ends it.
    const int64_t maxEntries = boundOf(handle->listMaxEntries, FTP_LIST_DEFAULT_MAX_ENTRIES);
    const int64_t maxBytes = boundOf(handle->listMaxBytes, FTP_LIST_DEFAULT_MAX_BYTES);
    int64_t entries = 0;
    int64_t bytes = 0;
    const char *exceeded = nullptr;
    int64_t bound = 0;

    // A line longer than the buffer arrives in pieces; none of them is an entry, so the tail of
    // an over-long name never becomes a name of its own.
    bool inLongLine = false;

    // A read failure ends the listing like the end of the data: what arrived is kept, and
    // the failure stays recorded once the completion reply is read. A failed receive also
    // stays the last word in `response`, so a cut listing never looks whole.
    EntryList list;
    CurrentYear currentYear;
    FTPFailure cut = FTPFAIL_NONE;
    int32_t cutDetail = 0;
    bool receiveFailed = false;
    bool outOfMemory = false;
    for (;;) {
        int32_t length = LIB_FTPRead(base, data, handle->xferBuffer, FTP_RESPONSE_SIZE);
        if (length <= 0) {
            cut = (FTPFailure)data->failureKind;
            cutDetail = data->failureDetail;
            receiveFailed = length < 0;
            break;
        }
        // Read once per line, before parsing, so a stop asked for while this line was being
        // read still keeps it.
        bool stop = abortPolicy == AbortPolicy::honoured && abortRequested(handle);
        bytes += length;
        if (bytes > maxBytes) {
            exceeded = "bytes";
            bound = maxBytes;
            break;
        }
        bool lineEnds = handle->xferBuffer[length - 1] == '\n';
        bool pieceOfLongLine = inLongLine || (!lineEnds && length == FTP_RESPONSE_SIZE - 1);
        inLongLine = pieceOfLongLine && !lineEnds;
        FTPFileEntry *entry = pieceOfLongLine ? nullptr
                                              : FTPAddFile(base, handle->xferBuffer, parseMode,
                                                           &currentYear, &outOfMemory);
        if (outOfMemory) {
            break;
        }
        if (entry != nullptr) {
            if (++entries > maxEntries) {
                freeFileEntry(entry);
                exceeded = "entries";
                bound = maxEntries;
                break;
            }
            list.append(entry);
        }
        if (stop) {
            cut = FTPFAIL_ABORTED;
            break;
        }
    }

    // The failure's text, kept from the completion reply that the close reads over it.
    if (receiveFailed) {
        snprintf(handle->xferBuffer, FTP_BUFFER_SIZE, "%s", handle->response);
    }
    LIB_FTPClose(base, data);
    if (receiveFailed) {
        explainFailure(handle, handle->xferBuffer);
    }
    FreeVec(handle->xferBuffer);
    handle->xferBuffer = nullptr;
    if (exceeded != nullptr) {
        LIB_FTPDeleteFileList(base, &list.head);
        formatResponse(handle, FTPFAIL_PROTOCOL, 0, "Listing too long: more than %lld %s\n",
                       (long long)bound, exceeded);
        return nullptr;
    }
    if (outOfMemory) {
        // Like a cut listing: the entries before the line that found no memory.
        setResponse(handle, FTPFAIL_MEMORY, "No memory for the listing\n");
    } else if (cut != FTPFAIL_NONE) {
        setFailure(handle, cut, cutDetail);
    }
    return list.head;
}

} // namespace

FTPFileEntry *LIB_FTPList(LibBase *base, FTPHandle *handle, const char *path) {
    if (handle == nullptr) {
        return nullptr;
    }
    return retrieve(base, handle, path, FTPACCESS_NLST, FTPPARSE_NAMES, AbortPolicy::ignored);
}

FTPFileEntry *LIB_FTPDir(LibBase *base, FTPHandle *handle, intptr_t, const char *path) {
    if (handle == nullptr) {
        return nullptr;
    }
    // `resultText` stays: Get and Put return it as their success after a listing too.
    clearAbortFlag(handle);
    return retrieve(base, handle, path, FTPACCESS_LIST, FTPPARSE_LONG, AbortPolicy::honoured);
}

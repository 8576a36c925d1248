#include "listing/retrieval.h"

#include "control/abort.h"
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

FTPFileEntry *retrieve(LibBase *base, FTPHandle *handle, const char *path, int32_t kind,
                       int32_t parseMode, AbortPolicy abortPolicy) {
    FTPHandle *data = nullptr;
    if (!LIB_FTPAccess(base, handle, &data, path, kind, 'A', 0)) {
        return nullptr;
    }
    handle->xferBuffer = static_cast<char *>(AllocVec(FTP_BUFFER_SIZE, MEMF_CLEAR));
    if (handle->xferBuffer == nullptr) {
        LIB_FTPClose(base, data);
        return nullptr;
    }

    // A read failure ends the listing like the end of the data: what arrived is kept.
    EntryList list;
    while (LIB_FTPRead(base, data, handle->xferBuffer, FTP_RESPONSE_SIZE) > 0) {
        // Read once per line, before parsing, so a stop asked for while this line was being
        // read still keeps it.
        bool stop = abortPolicy == AbortPolicy::honoured && abortRequested(handle);
        FTPFileEntry *entry = FTPAddFile(base, handle->xferBuffer, parseMode);
        if (entry != nullptr) {
            list.append(entry);
        }
        if (stop) {
            break;
        }
    }

    FreeVec(handle->xferBuffer);
    handle->xferBuffer = nullptr;
    LIB_FTPClose(base, data);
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

// Listing retrieval, LIB_FTPList, LIB_FTPDir and LIB_FTPMachineDir (their contracts are in
// skiff.h).
#include "skiff/skiff.h"

#include <stdio.h>
#include <string.h>

#include "control/abort.h"
#include "control/features.h"
#include "control/response.h"
#include "control/status.h"
#include "listing/entries.h"
#include "listing/families.h"
#include "listing/mlsd.h"
#include "listing/names.h"
#include "listing/parser.h"
#include "skiff/host/exec.h"

namespace {

enum class AbortPolicy { ignored, honoured };

// How the lines of a listing read: NLST names, LIST long lines, MLSD fact lines.
enum class LineForm { Names, Long, Machine };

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

// Counts a line that gave no entry because it was not understood and shows it as a status
// text; its control characters become '?', so a terminal showing the text is not steered by
// what a server sent.
void reportNotUnderstood(FTPHandle *handle, const char *line) {
    handle->listingUnread++;
    char text[FTP_STATUS_TEXT];
    size_t used = strlen(FTP_TEXT_NOT_UNDERSTOOD);
    memcpy(text, FTP_TEXT_NOT_UNDERSTOOD, used);
    for (const char *at = line; used < sizeof text - 1 && *at != '\0'; at++) {
        if (*at == '\n' || (*at == '\r' && (at[1] == '\n' || at[1] == '\0')))
            break;
        const unsigned char c = (unsigned char)*at;
        text[used++] = c < 0x20 || c == 0x7F ? '?' : (char)c;
    }
    text[used] = '\0';
    SafePutToPort(handle, text);
}

// The bound that `value` (a listing option) sets: `fallback` while it is 0.
int64_t boundOf(int64_t value, int64_t fallback) {
    return value > 0 ? value : fallback;
}

// One line of the listing in its form; `kind` tells what it gave.
FTPFileEntry *parseLine(LibBase *base, char *line, int32_t length, LineForm form,
                        ListingReader *reader, ListingLine *kind) {
    switch (form) {
    case LineForm::Machine: {
        bool noMemory = false;
        FTPFileEntry *entry =
            FTPAddMachineEntry(line, (size_t)length, FolderMarks::Skipped, &noMemory);
        // A fact line that gives no entry is the folder's own or its parent's, or not facts.
        *kind = entry != nullptr ? ListingLine::Entry
                : noMemory       ? ListingLine::NoMemory
                                 : ListingLine::NoEntry;
        return entry;
    }
    case LineForm::Long:
        return readListingLine(base, reader, line, kind);
    case LineForm::Names:
        break;
    }
    return FTPAddFile(base, line, FTPPARSE_NAMES, &reader->currentYear, kind);
}

FTPFileEntry *retrieve(LibBase *base, FTPHandle *handle, const char *path, int32_t kind,
                       LineForm form, AbortPolicy abortPolicy) {
    handle->listingUnread = 0;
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
    // Long lines are read in the family that SYST named, where the session asked it.
    ListingReader reader;
    reader.family = familyOfSystem(handle->systemType);
    FTPFailure cut = FTPFAIL_NONE;
    int32_t cutDetail = 0;
    bool receiveFailed = false;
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
        bool firstPiece = pieceOfLongLine && !inLongLine;
        inLongLine = pieceOfLongLine && !lineEnds;
        FTPFileEntry *entry = nullptr;
        ListingLine lineKind = firstPiece ? ListingLine::NotUnderstood : ListingLine::NoEntry;
        if (!pieceOfLongLine) {
            entry = parseLine(base, handle->xferBuffer, length, form, &reader, &lineKind);
        }
        // A VMS name held for the line after it, which did not complete it.
        if (const char *unread = takeUnreadHeldLine(&reader)) {
            reportNotUnderstood(handle, unread);
        }
        if (lineKind == ListingLine::NotUnderstood) {
            reportNotUnderstood(handle, handle->xferBuffer);
        }
        // An entry whose names cannot be converted for want of memory costs its line.
        if (entry != nullptr && !convertEntryNames(handle, entry)) {
            freeFileEntry(entry);
            entry = nullptr;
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

    finishListing(&reader);
    if (const char *unread = takeUnreadHeldLine(&reader)) {
        reportNotUnderstood(handle, unread);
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
    if (cut != FTPFAIL_NONE) {
        setFailure(handle, cut, cutDetail);
    }
    return list.head;
}

} // namespace

FTPFileEntry *LIB_FTPList(LibBase *base, FTPHandle *handle, const char *path) {
    if (handle == nullptr) {
        return nullptr;
    }
    return retrieve(base, handle, path, FTPACCESS_NLST, LineForm::Names, AbortPolicy::ignored);
}

FTPFileEntry *LIB_FTPDir(LibBase *base, FTPHandle *handle, intptr_t, const char *path) {
    if (handle == nullptr) {
        return nullptr;
    }
    // `resultText` stays: Get and Put return it as their success after a listing too.
    clearAbortFlag(handle);
    // FTPOPT_DIRMLSD: the machine listing where the server has one, for its exact times.
    if (handle->dirMachine == 1 && handle->features != nullptr &&
        featureParams(handle->features, "MLST") != nullptr) {
        return retrieve(base, handle, path, FTPACCESS_MLSD, LineForm::Machine,
                        AbortPolicy::honoured);
    }
    return retrieve(base, handle, path, FTPACCESS_LIST, LineForm::Long, AbortPolicy::honoured);
}

FTPFileEntry *LIB_FTPMachineDir(LibBase *base, FTPHandle *handle, const char *path) {
    if (handle == nullptr) {
        return nullptr;
    }
    clearAbortFlag(handle);
    return retrieve(base, handle, path, FTPACCESS_MLSD, LineForm::Machine, AbortPolicy::honoured);
}

int32_t LIB_FTPListingUnread(LibBase *, FTPHandle *handle) {
    if (handle == nullptr || handle->kind != FTPKIND_CONTROL) {
        return -1;
    }
    return handle->listingUnread;
}

// One path's entry, LIB_FTPMachineEntry (its contract is in skiff.h).
#include "skiff/skiff.h"

#include <stdio.h>
#include <string.h>

#include "control/exchange.h"
#include "control/response.h"
#include "listing/entries.h"
#include "listing/mlsd.h"
#include "listing/names.h"

namespace {

// "MLST " and CR LF around the path.
constexpr size_t kCommandFrame = 7;

// The reply's fact line: the first line after the first, without its leading blank.
bool factLine(const FTPHandle *handle, const char **line, size_t *length) {
    if (handle->replyLines == nullptr) {
        return false;
    }
    const char *first = strchr(handle->replyLines, '\n');
    if (first == nullptr || first[1] == '\0' || strnlen(handle->replyLines, 4) < 4 ||
        handle->replyLines[3] != '-') {
        return false;
    }
    const char *start = first + 1;
    const char *end = strchr(start, '\n');
    size_t size = end != nullptr ? (size_t)(end - start) : strlen(start);
    // The closing line is not a fact line: a reply of only its first and last line has none.
    if (size >= 4 && strncmp(start, handle->replyLines, 3) == 0 && start[3] == ' ') {
        return false;
    }
    if (size > 0 && start[0] == ' ') {
        start++;
        size--;
    }
    *line = start;
    *length = size;
    return true;
}

} // namespace

FTPFileEntry *LIB_FTPMachineEntry(LibBase *, FTPHandle *handle, const char *path) {
    if (handle == nullptr) {
        return nullptr;
    }
    bool withPath = path != nullptr && path[0] != '\0';
    if (withPath && strlen(path) + kCommandFrame > FTP_RESPONSE_SIZE) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return nullptr;
    }
    char command[FTP_RESPONSE_SIZE];
    snprintf(command, sizeof command, withPath ? "MLST %s" : "MLST", withPath ? path : "");
    if (!FTPSendCmd(handle, command, '2')) {
        return nullptr;
    }
    const char *line = nullptr;
    size_t length = 0;
    FTPFileEntry *entry = nullptr;
    bool noMemory = false;
    if (!factLine(handle, &line, &length) ||
        (entry = FTPAddMachineEntry(line, length, FolderMarks::Folders, &noMemory)) == nullptr) {
        setFailure(handle, noMemory ? FTPFAIL_MEMORY : FTPFAIL_PROTOCOL, 0);
        return nullptr;
    }
    if (!convertEntryNames(handle, entry)) {
        freeFileEntry(entry);
        setFailure(handle, FTPFAIL_MEMORY, 0);
        return nullptr;
    }
    return entry;
}

// FTPAddFile on any line. The first byte picks the mode (even: long, odd: names, so '2' and '1'
// read as the mode constants); the rest, up to its first NUL, is the line.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "listing/parser.h"
#include "skiff/host/dos.h"
#include "skiff/host/exec.h"

namespace {

void require(bool holds) {
    if (!holds)
        abort();
}

bool holdsLineBreak(const char *text) {
    return strpbrk(text, "\r\n") != nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    HostSetClock(1718452800); /* 2024-06-15 12:00 UTC: the same year on every run */
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const int32_t mode = (data[0] & 1) ? FTPPARSE_NAMES : FTPPARSE_LONG;
    std::vector<char> line(data + 1, data + size);
    line.push_back('\0');
    const std::vector<char> original = line;

    LibBase base = {};
    const size_t live = HostLiveAllocations();
    FTPFileEntry *entry = FTPAddFile(&base, line.data(), mode);
    require(line == original);
    if (entry != nullptr) {
        require(entry->name != nullptr && strlen(entry->name) <= FTP_MAX_NAME_LENGTH);
        require(memchr(entry->perms, '\0', sizeof entry->perms) != nullptr);
        require(memchr(entry->dateText, '\0', sizeof entry->dateText) != nullptr);
        require(!holdsLineBreak(entry->dateText));
        require(entry->next == nullptr);
        if (mode == FTPPARSE_NAMES) {
            require(entry->type == FTPENTRY_DIR && !holdsLineBreak(entry->name));
            require(entry->size == 0 && entry->mtime == 0 && entry->linkTarget == nullptr);
        } else {
            require(entry->type >= FTPENTRY_FILE && entry->type <= FTPENTRY_LINK);
            require(entry->linkTarget == nullptr || strlen(entry->linkTarget) > 1);
            require(entry->type == FTPENTRY_LINK || entry->linkTarget == nullptr);
        }
    }
    LIB_FTPDeleteFileList(&base, &entry);
    require(entry == nullptr && HostLiveAllocations() == live);
    return 0;
}

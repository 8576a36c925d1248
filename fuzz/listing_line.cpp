// FTPAddFile on any line. The first byte picks the mode (even: long, odd: names, so '2' and '1'
// read as the mode constants); the rest, up to its first NUL, is the line.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "listing/parser.h"
#include "listing/unix_line.h"
#include "skiff/host/dos.h"
#include "skiff/host/exec.h"
#include "skiff/host/testing.h"

namespace {

void require(bool holds) {
    if (!holds)
        abort();
}

bool holdsLineBreak(const char *text) {
    return strpbrk(text, "\r\n") != nullptr;
}

/* An entry's fields all come from the line: the name and the date text as they stand in it,
 * a link's target after the name and its arrow; "." and ".." are never entries. */
void checkLongEntry(const char *line, const FTPFileEntry *entry, ListingLine kind) {
    require((entry != nullptr) == (kind == ListingLine::Entry));
    if (entry == nullptr)
        return;
    const std::string text = line;
    const std::string name = entry->name;
    require(!name.empty() && name != "." && name != "..");
    require(text.find(entry->dateText) != std::string::npos);
    require(entry->type >= FTPENTRY_FILE && entry->type <= FTPENTRY_LINK);
    require(entry->type == FTPENTRY_LINK || entry->linkTarget == nullptr);
    require(entry->type != FTPENTRY_DIR || entry->size == 0);
    UnixLine unixFields;
    if (readUnixLine(line, text.size(), &unixFields) != UnixLineKind::Entry) {
        /* read by another family: no links there, and the name in its own shape */
        require(entry->type != FTPENTRY_LINK);
        return;
    }
    /* the line without its line end ends in what the entry lists */
    std::string content = text;
    if (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
        content.pop_back();
    std::string listed = entry->linkTarget == nullptr ? name : name + " -> " + entry->linkTarget;
    /* a link's arrow with nothing after it gives no target */
    if (entry->type == FTPENTRY_LINK && entry->linkTarget == nullptr &&
        content.ends_with(listed + " -> "))
        listed += " -> ";
    require(content.size() > listed.size() && content.ends_with(listed) &&
            content[content.size() - listed.size() - 1] == ' ');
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
    ListingLine kind = ListingLine::NoMemory;
    FTPFileEntry *entry = FTPAddFile(&base, line.data(), mode, nullptr, &kind);
    require(line == original);
    if (entry != nullptr) {
        require(entry->name != nullptr && strlen(entry->name) <= FTP_MAX_NAME_LENGTH);
        require(memchr(entry->perms, '\0', sizeof entry->perms) != nullptr);
        require(memchr(entry->dateText, '\0', sizeof entry->dateText) != nullptr);
        require(entry->next == nullptr);
    }
    if (mode == FTPPARSE_LONG) {
        checkLongEntry(line.data(), entry, kind);
    } else {
        size_t nameLength = 0;
        for (const char *at = line.data(); *at != '\0'; at++)
            nameLength += *at != '\r' && *at != '\n';
        require((entry == nullptr) == (nameLength > FTP_MAX_NAME_LENGTH));
        if (entry != nullptr) {
            require(entry->type == FTPENTRY_DIR && !holdsLineBreak(entry->name));
            require(entry->size == 0 && entry->mtime == 0 && entry->linkTarget == nullptr);
        }
    }
    LIB_FTPDeleteFileList(&base, &entry);
    require(entry == nullptr && HostLiveAllocations() == live);
    return 0;
}

// FTPAddFile on any line. The first byte picks the mode (even: long, odd: names, so '2' and '1'
// read as the mode constants); the rest, up to its first NUL, is the line.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "listing/parser.h"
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

/* The plain reading of the shape table, an oracle for the parser's faster search: the shape
 * of the whole line, then each row searched over all of it in the table's order. */
struct ReferenceMatch {
    bool found;
    size_t position;
    size_t nameOffset;
};

ReferenceMatch referenceMatch(const char *line) {
    static const struct {
        const char *pattern;
        size_t nameOffset;
    } rows[] = {
        {"0 aaa  0 0000 ", 13},  {"0 aaa 00 0000 ", 13},  {"0 aaa  0 00:00 ", 14},
        {"0 aaa 00 00:00 ", 14}, {"0 aaa  0 00:00 ", 14}, {"0 aaa 00 00:00 ", 14},
        {"0 aaa  0  0000 ", 14}, {"0 aaa 00  0000 ", 14}, {"0 aaa 0", 5},
        {"0 aaa  0", 6},         {"0 aaaa 0", 6},         {"0 aaaa  0", 6},
    };
    std::string shape = line;
    for (char &c : shape)
        c = (c >= '0' && c <= '9') ? '0' : (c == ' ' || c == ':') ? c : 'a';
    for (const auto &row : rows) {
        size_t position = shape.find(row.pattern);
        if (position != std::string::npos)
            return {true, position, row.nameOffset};
    }
    return {false, 0, 0};
}

/* Without a match there is no entry; with one, the date text and the name come from it. */
void checkLongEntry(const char *line, const FTPFileEntry *entry) {
    ReferenceMatch match = referenceMatch(line);
    if (!match.found) {
        require(entry == nullptr);
        return;
    }
    if (entry == nullptr)
        return; /* the dot rule or the name limit */
    std::string dateText = std::string(line + match.position + 2).substr(0, 12);
    dateText = dateText.substr(0, dateText.find_first_of("\r\n"));
    require(dateText == entry->dateText);
    std::string rest = line + match.position + 1 + match.nameOffset;
    require(rest.compare(0, strlen(entry->name), entry->name) == 0);
    require(entry->type >= FTPENTRY_FILE && entry->type <= FTPENTRY_LINK);
    require(entry->linkTarget == nullptr || strlen(entry->linkTarget) > 1);
    require(entry->type == FTPENTRY_LINK || entry->linkTarget == nullptr);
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
        require(entry->next == nullptr);
    }
    if (mode == FTPPARSE_LONG) {
        checkLongEntry(line.data(), entry);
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

#include "listing/parser.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "listing/date.h"
#include "listing/entries.h"
#include "listing/unix_line.h"
#include "skiff/host/exec.h"

namespace {

/* A copy of `length` characters with its terminator, or null. */
char *copyText(const char *text, size_t length) {
    char *copy = (char *)AllocVec(length + 1, MEMF_ANY);
    if (copy != nullptr) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

/* A zeroed entry whose name, `nameLength` characters to be written by the caller and a
 * terminator, follows it in the same block; or null. */
FTPFileEntry *newEntry(size_t nameLength) {
    void *block = AllocVec(sizeof(FTPFileEntry) + nameLength + 1, MEMF_ANY);
    if (block == nullptr)
        return nullptr;
    FTPFileEntry *entry = new (block) FTPFileEntry{};
    entry->name = inlineName(entry);
    entry->name[nameLength] = '\0';
    return entry;
}

/* A long line as an entry, read as a Unix `ls -l` line. */
FTPFileEntry *addLongEntry(const char *line, CurrentYear *currentYear, ListingLine *kind) {
    UnixLine fields;
    switch (readUnixLine(line, strlen(line), &fields)) {
    case UnixLineKind::Entry:
        break;
    case UnixLineKind::NoEntry:
        *kind = ListingLine::NoEntry;
        return nullptr;
    case UnixLineKind::NotUnderstood:
        /* the one place that decides a line is not Unix */
        *kind = ListingLine::NotUnderstood;
        return nullptr;
    }
    if (fields.nameLength > FTP_MAX_NAME_LENGTH) {
        *kind = ListingLine::NotUnderstood;
        return nullptr;
    }

    FTPFileEntry *entry = newEntry(fields.nameLength);
    if (entry == nullptr) {
        *kind = ListingLine::NoMemory;
        return nullptr;
    }
    memcpy(entry->name, fields.name, fields.nameLength);
    entry->size = fields.size;
    memcpy(entry->perms, fields.perms, fields.permsLength);
    memcpy(entry->dateText, fields.dateText, fields.dateTextLength);
    entry->mtime64 = listedDateSeconds(fields.date, currentYear);
    entry->mtime = clampFTPDate(entry->mtime64);

    if (fields.typeCharacter == 'd') {
        entry->type = FTPENTRY_DIR;
        entry->size = 0;
    } else if (fields.typeCharacter == 'l') {
        entry->type = FTPENTRY_LINK;
        /* without storage the target stays null and the entry is still given */
        if (fields.linkTarget != nullptr)
            entry->linkTarget = copyText(fields.linkTarget, fields.linkTargetLength);
    } else {
        entry->type = FTPENTRY_FILE;
    }
    *kind = ListingLine::Entry;
    return entry;
}

FTPFileEntry *addNameEntry(const char *line, ListingLine *kind) {
    size_t nameLength = 0;
    for (const char *at = line; *at != '\0'; at++)
        if (*at != '\r' && *at != '\n')
            nameLength++;
    if (nameLength > FTP_MAX_NAME_LENGTH) {
        *kind = ListingLine::NotUnderstood;
        return nullptr;
    }

    FTPFileEntry *entry = newEntry(nameLength);
    if (entry == nullptr) {
        *kind = ListingLine::NoMemory;
        return nullptr;
    }
    char *out = entry->name;
    for (const char *at = line; *at != '\0'; at++)
        if (*at != '\r' && *at != '\n')
            *out++ = *at;
    /* names mode lists directories and files alike; every entry is typed a directory */
    entry->type = FTPENTRY_DIR;
    *kind = ListingLine::Entry;
    return entry;
}

} // namespace

/* The host's DOS clock needs no library base. */
FTPFileEntry *FTPAddFile(LibBase *, char *line, int32_t mode, CurrentYear *currentYear,
                         ListingLine *kind) {
    ListingLine ignored;
    if (kind == nullptr)
        kind = &ignored;
    if (mode == FTPPARSE_LONG)
        return addLongEntry(line, currentYear, kind);
    return addNameEntry(line, kind);
}

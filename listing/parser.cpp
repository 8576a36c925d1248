#include "listing/parser.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "listing/date.h"
#include "listing/entries.h"
#include "listing/families.h"
#include "listing/unix_line.h"

namespace {

/* A long line as an entry, read as a Unix `ls -l` line. */
FTPFileEntry *addLongEntry(const char *line, CurrentYear *currentYear, ListingLine *kind) {
    UnixLine fields;
    const size_t length = strlen(line);
    switch (readUnixLine(line, length, &fields)) {
    case UnixLineKind::Entry:
        break;
    case UnixLineKind::NoEntry:
        *kind = ListingLine::NoEntry;
        return nullptr;
    case UnixLineKind::NotUnderstood:
        /* the one place that decides a line is not Unix */
        return addOtherFamilyEntry(line, length, currentYear, kind);
    }
    if (fields.nameLength > FTP_MAX_NAME_LENGTH) {
        *kind = ListingLine::NotUnderstood;
        return nullptr;
    }

    FTPFileEntry *entry = newFileEntry(fields.nameLength);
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
            entry->linkTarget = copyEntryText(fields.linkTarget, fields.linkTargetLength);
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

    FTPFileEntry *entry = newFileEntry(nameLength);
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

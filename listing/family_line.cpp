/*
 * Builds an FTPFileEntry from the views that a family's reader took from a line. The name is
 * checked before anything is allocated, and all text is copied, so the entry does not depend on
 * the line afterwards.
 */
#include "listing/family_line.h"

#include <string.h>

#include "listing/entries.h"

FTPFileEntry *addFamilyEntry(const FamilyLine &fields, CurrentYear *currentYear,
                             ListingLine *kind) {
    const bool extended = fields.nameExtension != nullptr;
    // The extra 1 is for the joining '.': parts of 7 and 4 characters make a name of 12.
    const size_t nameLength = fields.nameLength + (extended ? 1 + fields.nameExtensionLength : 0);
    if (nameLength == 0 || nameLength > FTP_MAX_NAME_LENGTH) {
        *kind = ListingLine::NotUnderstood;
        return nullptr;
    }
    if (!extended && fields.name[0] == '.' &&
        (nameLength == 1 || (nameLength == 2 && fields.name[1] == '.'))) {
        *kind = ListingLine::NoEntry;
        return nullptr;
    }
    FTPFileEntry *entry = newFileEntry(nameLength);
    if (entry == nullptr) {
        *kind = ListingLine::NoMemory;
        return nullptr;
    }
    memcpy(entry->name, fields.name, fields.nameLength);
    if (extended) {
        entry->name[fields.nameLength] = '.';
        memcpy(entry->name + fields.nameLength + 1, fields.nameExtension,
               fields.nameExtensionLength);
    }
    entry->type = fields.type;
    // A size listed for a folder is dropped, such as an EPLF "s" fact beside "/".
    entry->size = fields.type == FTPENTRY_DIR ? 0 : fields.size;
    memcpy(entry->perms, fields.perms, sizeof entry->perms);
    entry->perms[sizeof entry->perms - 1] = '\0';
    // Cut so that the last byte stays the zero set by newFileEntry, which ends the text.
    const size_t dateTextLength = fields.dateTextLength < sizeof entry->dateText - 1
                                      ? fields.dateTextLength
                                      : sizeof entry->dateText - 1;
    // Without a date column dateText may be null, which memcpy must not be given even for zero
    // bytes.
    if (dateTextLength > 0)
        memcpy(entry->dateText, fields.dateText, dateTextLength);
    // An exact time wins over a listed date; with neither, the time stays 0.
    if (fields.hasExactTime)
        entry->mtime64 = fields.exactTime;
    else if (fields.hasDate)
        entry->mtime64 = listedDateSeconds(fields.date, currentYear) + fields.second;
    entry->mtime = clampFTPDate(entry->mtime64);
    *kind = ListingLine::Entry;
    return entry;
}

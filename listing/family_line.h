/* What the reader of one listing family (DOS, VMS, MVS...) takes from a line: the fields of
 * an entry as views into the line, made into an FTPFileEntry by addFamilyEntry. */
#ifndef SKIFF_LISTING_FAMILY_LINE_H
#define SKIFF_LISTING_FAMILY_LINE_H

#include <stddef.h>
#include <stdint.h>

#include "listing/date.h"
#include "listing/parser.h"

/* What a line is to one family's reader. */
enum class FamilyLineKind {
    Entry,   /* the fields are filled in */
    NoEntry, /* a heading or a total of this family: read, and nothing to list */
    Foreign  /* not a line of this family */
};

struct FamilyLine {
    const char *name; /* the name as listed, without what the family adds (a version...) */
    size_t nameLength;
    const char *nameExtension; /* null, or a part joined to the name by a '.' (z/VM's type) */
    size_t nameExtensionLength;
    uint32_t type; /* FTPENTRY_FILE or FTPENTRY_DIR */
    int64_t size;  /* bytes; 0 where the family lists none */
    /* The listed date and time as UTC; hasDate false where the line lists none. Families
     * whose time is exact seconds since 1970 give it in `exactTime` instead. */
    bool hasDate;
    ListedDate date;
    int32_t second;
    bool hasExactTime;
    int64_t exactTime;
    const char *dateText; /* the date column as listed, at most 12 characters kept */
    size_t dateTextLength;
    char perms[10]; /* the family's own permission characters, NUL-terminated; may be empty */
};

/* A listed year in four digits: two-digit years from 70 on are of the 1900s, the others of the
 * 2000s, as the systems that print them count (01-02-98 is 1998, not 2098). */
inline int32_t fullYear(int32_t year, size_t digits) {
    return digits != 2 ? year : year >= 70 ? 1900 + year : 2000 + year;
}

/* A new entry from the fields of a line that its family read (`kind` Entry), or null: the
 * names "." and ".." (NoEntry), a name empty or over FTP_MAX_NAME_LENGTH (NotUnderstood),
 * no memory (NoMemory). A date without a year takes `currentYear`. */
FTPFileEntry *addFamilyEntry(const FamilyLine &fields, CurrentYear *currentYear, ListingLine *kind);

#endif

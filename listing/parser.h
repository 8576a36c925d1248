/* The listing line parser: one line of a LIST (FTPPARSE_LONG) or NLST (any other mode)
 * transfer as one new FTPFileEntry. */
#ifndef SKIFF_LISTING_PARSER_H
#define SKIFF_LISTING_PARSER_H

#include <stdint.h>

#include "listing/date.h"
#include "skiff/skiff.h"

/* Longest name kept; a line whose name is longer gives no entry, since a cut name would
 * name another file. */
#define FTP_MAX_NAME_LENGTH 999

/* What one line gave. */
enum class ListingLine {
    Entry,
    NoEntry,       /* nothing to list: "total N", a blank line, "." or ".." */
    NotUnderstood, /* a line no shape reads correctly, or a name over FTP_MAX_NAME_LENGTH */
    NoMemory
};

/* A new entry (next = null) owned by the caller, or null when the line gives none; `kind`,
 * when given, tells which. `line` is NUL-terminated, normally ending in one LF, and is not
 * changed; a last line sent without a line end keeps its last character. A date without a
 * year takes `currentYear` (shared by the lines of one listing; null: the clock is read for
 * this line). The entry and its name are one allocation; a link target is one of its own. */
FTPFileEntry *FTPAddFile(LibBase *base, char *line, int32_t mode,
                         CurrentYear *currentYear = nullptr, ListingLine *kind = nullptr);

#endif

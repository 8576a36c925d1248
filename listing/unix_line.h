/* Unix `ls -l` lines: the columns of one line read from its bytes, the date columns found by
 * what they hold (a month word or a numeric CJK month, the day, a year or a time; or the day
 * first, as ls in several European languages prints it). */
#ifndef SKIFF_LISTING_UNIX_LINE_H
#define SKIFF_LISTING_UNIX_LINE_H

#include <stddef.h>
#include <stdint.h>

#include "listing/date.h"

/* What a line is to the Unix reader. */
enum class UnixLineKind {
    Entry,        /* a file, folder or link: the fields are filled in */
    NoEntry,      /* "total N", a blank line, "." or "..": read, and nothing to list */
    NotUnderstood /* no date columns that read as a real date, or fields that cannot be true
                     (a size past 2^63, no name) */
};

/* The fields of an entry line, as views into the line. */
struct UnixLine {
    char typeCharacter; /* the first character that is not a blank: 'd', 'l', '-', ... */
    const char *perms;  /* what follows it, at most 9 characters up to the line's NUL */
    size_t permsLength;
    int64_t size;         /* the listed number before the date; 0 where it holds no digit */
    const char *dateText; /* the date columns as listed, at most 12 characters */
    size_t dateTextLength;
    ListedDate date;  /* year 0: none listed */
    const char *name; /* without the line end and, for a link, without " -> target" */
    size_t nameLength;
    const char *linkTarget; /* a link's target, null when none is listed */
    size_t linkTargetLength;
};

/* Reads `line` (its `length` bytes, a NUL after them, normally ending in one LF). The date
 * columns are the leftmost that read as a real date after a number and a blank, month-first
 * ones before any day-first; the name begins after the one blank that follows them and runs
 * to the line end (an LF, or a CR that ended the data). `fields` is filled in only for an
 * Entry. */
UnixLineKind readUnixLine(const char *line, size_t length, UnixLine *fields);

#endif

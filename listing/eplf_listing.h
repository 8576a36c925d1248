/* EPLF lines: "+" then facts split by ',' ("/" a folder, "r" a file, "s" the size, "m" the
 * modification time as seconds since 1970, "up" octal permissions), a tab, and the name. */
#ifndef SKIFF_LISTING_EPLF_LISTING_H
#define SKIFF_LISTING_EPLF_LISTING_H

#include "listing/family_line.h"

/* Reads `line` (its `length` bytes, normally ending in one LF); `fields` is filled in only
 * for an Entry. */
FamilyLineKind readEplfLine(const char *line, size_t length, FamilyLine *fields);

#endif

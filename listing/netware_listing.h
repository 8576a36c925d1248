/* NetWare listing lines: "d [RWCEAFMS] owner  512  Jul 26 15:08  name" - the type ('d' a
 * folder, '-' a file), the trustee rights in brackets, owner, size, the date as `ls -l`
 * lists it (month word, day, time or year), name. */
#ifndef SKIFF_LISTING_NETWARE_LISTING_H
#define SKIFF_LISTING_NETWARE_LISTING_H

#include "listing/family_line.h"

/* Reads `line` (its `length` bytes, normally ending in one LF); `fields` is filled in only
 * for an Entry. The rights letters are kept as the entry's perms. A date without a year is
 * left with year 0, for the listing's current year. */
FamilyLineKind readNetWareLine(const char *line, size_t length, FamilyLine *fields);

#endif

/* OS/2 listing lines: "36611  A  05-23-96  14:17  README.TXT" - size, attributes (A, R, H,
 * S), "DIR" for a folder, date, 24-hour time, name. */
#ifndef SKIFF_LISTING_OS2_LISTING_H
#define SKIFF_LISTING_OS2_LISTING_H

#include "listing/family_line.h"

/* Reads `line` (its `length` bytes, normally ending in one LF); `fields` is filled in only
 * for an Entry. The attribute letters are kept as the entry's perms. */
FamilyLineKind readOs2Line(const char *line, size_t length, FamilyLine *fields);

#endif

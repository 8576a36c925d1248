/* DOS-style listing lines (Windows and IIS servers): "01-02-27  10:30AM  <DIR>  name" and
 * "01-02-2027  22:30  1,234 name": date, time (12-hour with AM/PM or 24-hour), "<DIR>" or a
 * size with or without thousands separators, then the name. */
#ifndef SKIFF_LISTING_DOS_LISTING_H
#define SKIFF_LISTING_DOS_LISTING_H

#include "listing/family_line.h"

/* Reads `line` (its `length` bytes, normally ending in one LF); `fields` is filled in only
 * for an Entry. */
FamilyLineKind readDosLine(const char *line, size_t length, FamilyLine *fields);

#endif

/* z/VM (CMS) listing lines: "PROFILE EXEC V 75 8 1 1999-10-11 14:39:23 -" - file name, file
 * type, record format, record length, records, blocks, date, time and the disk's label; older
 * releases add the file mode ("A1") before the format and date "9/16/91". A folder's line has
 * DIR for its format, no type, and '-' for what it lacks. The entry's name is NAME.TYPE; a
 * size is known only for fixed-length records (their length times their count). */
#ifndef SKIFF_LISTING_ZVM_LISTING_H
#define SKIFF_LISTING_ZVM_LISTING_H

#include "listing/family_line.h"

/* Reads `line` (its `length` bytes, normally ending in one LF); `fields` is filled in only
 * for an Entry. */
FamilyLineKind readZvmLine(const char *line, size_t length, FamilyLine *fields);

#endif

/* HP NonStop (Guardian) listing lines: "ALV  101  2522 27-Aug-02 13:57:10 155,106 "nnnn""
 * - file name, an optional 'O' (open), file code, size (EOF), date and time of the last
 * change, owner group and user, and the quoted security string. The column heading lists
 * nothing. Guardian has no folders in a listing. */
#ifndef SKIFF_LISTING_NONSTOP_LISTING_H
#define SKIFF_LISTING_NONSTOP_LISTING_H

#include "listing/family_line.h"

/* Reads `line` (its `length` bytes, normally ending in one LF); `fields` is filled in only
 * for an Entry. The security letters are kept as the entry's perms. */
FamilyLineKind readNonStopLine(const char *line, size_t length, FamilyLine *fields);

#endif

/* VMS listing lines: "NAME.EXT;3  12/14  8-SEP-1996 16:09:21 [GROUP,OWNER] (RWED,RWED,RE,)"
 * with the version cut from the name, sizes in 512-byte blocks, ".DIR" names as folders, the
 * owner's, group's and world's access as perms;
 * "Directory DISK:[DIR]" headings and "Total of" lines list nothing. A name too long for its
 * column stands alone on a line, and the rest of its entry on the next. */
#ifndef SKIFF_LISTING_VMS_LISTING_H
#define SKIFF_LISTING_VMS_LISTING_H

#include "listing/family_line.h"

/* Longest line that may be the first of an entry over two lines: a name with its version. */
constexpr size_t kVmsNameLineCapacity = 256;

/* Reads `line` (its `length` bytes, normally ending in one LF); `fields` is filled in only
 * for an Entry. */
FamilyLineKind readVmsLine(const char *line, size_t length, FamilyLine *fields);

/* Whether `line` holds a name with its version and nothing else, as the first line of an
 * entry over two lines does. */
bool isVmsNameLine(const char *line, size_t length);

/* An entry over two lines: the name on `first`, the columns after it on `second`. Views of
 * the name point into `first`. */
FamilyLineKind readVmsLines(const char *first, size_t firstLength, const char *second,
                            size_t secondLength, FamilyLine *fields);

#endif

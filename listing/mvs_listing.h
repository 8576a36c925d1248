/* MVS and z/OS listing lines. Datasets: "WYOSPT 3420 2003/03/18 1 15 FB 80 3120 PO
 * WYOSPT.SCHEDULE" (a partitioned dataset, PO, is a folder of members), and those listed with
 * a state in place of their attributes ("Migrated SOME.DATASET", tape, archived, VSAM, a
 * generation group or a pseudo directory as folders). Members of a partitioned
 * dataset: "ADDCACHE 01.01 2004/12/22 2004/12/22 14:53 28 28 0 IBMUSER" (the changed date),
 * a load library's "IEFBR14 000008 00000A 01 FO RN RU 24 24", or the name alone. The column
 * headings list nothing. No line gives a size in bytes. */
#ifndef SKIFF_LISTING_MVS_LISTING_H
#define SKIFF_LISTING_MVS_LISTING_H

#include "listing/family_line.h"

/* Reads `line` (its `length` bytes, normally ending in one LF); `fields` is filled in only
 * for an Entry. A member's name alone is read only where `nameAloneIsMember` (the listing is
 * known to be MVS), since any one word would be read so. */
FamilyLineKind readMvsLine(const char *line, size_t length, bool nameAloneIsMember,
                           FamilyLine *fields);

#endif

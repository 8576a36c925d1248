/* OS/400 (IBM i) listing lines: "QSYS 77824 02/23/00 15:09:55 *DIR QSYS.LIB/" - owner, size,
 * date, time, object type, name - and members without size or date: "CFG *MEM
 * QCFG.FILE/QCFG.MBR". *DIR, *LIB, *FLR and *DDIR objects and names ending in '/' are
 * folders (the '/' is not kept); *FILE, *MEM, *STMF and other objects are files. */
#ifndef SKIFF_LISTING_OS400_LISTING_H
#define SKIFF_LISTING_OS400_LISTING_H

#include "listing/family_line.h"

/* Reads `line` (its `length` bytes, normally ending in one LF); `fields` is filled in only
 * for an Entry. */
FamilyLineKind readOs400Line(const char *line, size_t length, FamilyLine *fields);

#endif

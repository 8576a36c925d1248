/* The machine listing parser: one fact line of an MLSD transfer, or the fact line of an MLST
 * reply without its leading blank, as one new FTPFileEntry (RFC 3659). */
#ifndef SKIFF_LISTING_MLSD_H
#define SKIFF_LISTING_MLSD_H

#include <stddef.h>

#include "skiff/skiff.h"

/* What "cdir" and "pdir" lines are: no entries in a folder's listing, the folder itself in
 * the reply about one path. */
enum class FolderMarks { Skipped, Folders };

/* A new entry (next = null) owned by the caller (freeFileEntry), or null when the line is no
 * entry (no blank before a name, an empty or over-long name, a skipped "cdir" or "pdir") or
 * memory ran out (then `*noMemory`, when given, is true). `line` holds `length` bytes, its line end
 * (LF, CR LF) not needed; the entry and its name and unique id are one allocation, a link target
 * one of its own. */
FTPFileEntry *FTPAddMachineEntry(const char *line, size_t length, FolderMarks marks,
                                 bool *noMemory = nullptr);

#endif

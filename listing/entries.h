/* File entries: making one (the entry-building helpers every listing family's reader uses),
 * release of one entry and of a whole list (LIB_FTPDeleteFileList, declared in the public
 * header; a null address, like an address holding null, releases nothing). */
#ifndef SKIFF_LISTING_ENTRIES_H
#define SKIFF_LISTING_ENTRIES_H

#include <stddef.h>
#include <string.h>

#include "skiff/skiff.h"

/* Where the parser puts an entry's name: in the entry's own block, right after it. */
inline char *inlineName(FTPFileEntry *entry) {
    return reinterpret_cast<char *>(entry + 1);
}

/* Where the machine listing parser puts an entry's unique id: in the entry's block, right
 * after the name that it put there (which stays when `name` is replaced by a converted one). */
inline char *inlineUniqueId(FTPFileEntry *entry) {
    char *name = inlineName(entry);
    return name + strlen(name) + 1;
}

/* A zeroed entry whose name, `nameLength` characters to be written by the caller and a
 * terminator, follows it in the same block; or null without memory. */
FTPFileEntry *newFileEntry(size_t nameLength);

/* A copy of `length` characters with its terminator in storage of its own, or null. */
char *copyEntryText(const char *text, size_t length);

/* Releases the entry's name and unique id (unless they are the ones in the entry's block),
 * then its link target, then the entry; null is ignored. `next` is not followed. */
void freeFileEntry(FTPFileEntry *entry);

#endif

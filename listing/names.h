/* Listed names in the handle's charset (LIB_FTPSetCharset): an entry's name and link target
 * converted to UTF-8, or kept as the server's bytes and marked when they cannot be. */
#ifndef SKIFF_LISTING_NAMES_H
#define SKIFF_LISTING_NAMES_H

#include "skiff/skiff.h"

/* Converts the entry's texts from `control`'s charset; an unconvertible one is kept, marks the
 * entry `nameUnconverted` and is named in a status message. False without memory, the entry
 * then as it was. */
bool convertEntryNames(FTPHandle *control, FTPFileEntry *entry);

#endif

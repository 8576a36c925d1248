// The disk loader: libraries that are neither registered nor built in are shared objects
// on the library path, built from their resident tag and kept on the host's list of
// loaded libraries until they expunge themselves.
#ifndef SKIFF_HOST_LOADER_H
#define SKIFF_HOST_LOADER_H

#include <stdint.h>

#include "skiff/host/exec.h"

// The library of that name with at least `version`, opened through its open vector; it is
// loaded and initialised first when it is not on the list yet. Null when the name has no
// file on the path, the file is no library, is too old, or its initialisation fails.
Library *openDiskLibrary(const char *name, uint32_t version);
// One close through the close vector; unloads the file when the library has gone.
void closeDiskLibrary(Library *library);
// The expunge vector of a loaded library, unloading the file when it has gone; any other
// library is left alone.
void expungeDiskLibrary(Library *library);

#endif

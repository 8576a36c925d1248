// The DOS-style (Windows, IIS) listing reader on any bytes as one line.
#include "fuzz/family_line.h"
#include "listing/dos_listing.h"

SKIFF_FAMILY_FUZZ_TARGET(readDosLine)

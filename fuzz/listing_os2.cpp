// The OS/2 listing reader on any bytes as one line.
#include "fuzz/family_line.h"
#include "listing/os2_listing.h"

SKIFF_FAMILY_FUZZ_TARGET(readOs2Line)

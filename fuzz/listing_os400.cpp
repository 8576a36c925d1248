// The OS/400 listing reader on any bytes as one line.
#include "fuzz/family_line.h"
#include "listing/os400_listing.h"

SKIFF_FAMILY_FUZZ_TARGET(readOs400Line)

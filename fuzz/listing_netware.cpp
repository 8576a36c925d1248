// The NetWare listing reader on any bytes as one line.
#include "fuzz/family_line.h"
#include "listing/netware_listing.h"

SKIFF_FAMILY_FUZZ_TARGET(readNetWareLine)

// The z/VM listing reader on any bytes as one line.
#include "fuzz/family_line.h"
#include "listing/zvm_listing.h"

SKIFF_FAMILY_FUZZ_TARGET(readZvmLine)

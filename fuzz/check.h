// The fuzz targets' check: a property that does not hold stops the process, which libFuzzer
// and the corpus replay both report as a finding.
#pragma once

#include <stdio.h>
#include <stdlib.h>

namespace fuzzsupport {

inline void require(bool holds, const char *what) {
    if (!holds) {
        fprintf(stderr, "fuzz check failed: %s\n", what);
        abort();
    }
}

} // namespace fuzzsupport

// parseFTPDate on any text up to its first NUL; the text must come back unchanged.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "listing/date.h"
#include "skiff/host/dos.h"
#include "skiff/host/testing.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    HostSetClock(1718452800); /* 2024-06-15 12:00 UTC */
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const std::vector<char> original = text;
    LibBase base = {};
    parseFTPDate(&base, text.data());
    if (text != original)
        abort();
    return 0;
}

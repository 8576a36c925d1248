// The MVS listing reader on any bytes as one line; the first byte's low bit says whether the
// listing is known to be MVS (a member's name alone is read then).
#include "fuzz/family_line.h"
#include "listing/mvs_listing.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzsupport::setFuzzClock();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const std::vector<char> line(data + 1, data + size);
    FamilyLine fields = {};
    const FamilyLineKind kind = readMvsLine(line.data(), line.size(), data[0] & 1, &fields);
    fuzzsupport::checkFamilyFields(line, kind, fields);
    return 0;
}

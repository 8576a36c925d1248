// The VMS listing reader on any bytes: up to the first LF (kept) as one line, and when bytes
// follow it, those as the second line of an entry over two lines as well.
#include "fuzz/family_line.h"
#include "listing/vms_listing.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzsupport::setFuzzClock();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *lineEnd = (const uint8_t *)memchr(data, '\n', size);
    const size_t firstLength = lineEnd ? (size_t)(lineEnd - data) + 1 : size;
    const std::vector<char> first(data, data + firstLength);
    FamilyLine fields = {};
    fuzzsupport::checkFamilyFields(first, readVmsLine(first.data(), first.size(), &fields), fields);
    if (firstLength == size)
        return 0;
    const std::vector<char> second(data + firstLength, data + size);
    fields = {};
    const FamilyLineKind kind =
        readVmsLines(first.data(), first.size(), second.data(), second.size(), &fields);
    fuzzsupport::require(kind != FamilyLineKind::Entry || isVmsNameLine(first.data(), first.size()),
                         "two lines only after a name alone");
    /* the name lies in the first line, the rest in the second */
    if (kind == FamilyLineKind::Entry)
        fuzzsupport::require(
            fuzzsupport::within(first, fields.name, fields.nameLength) &&
                (fields.dateTextLength == 0 ||
                 fuzzsupport::within(second, fields.dateText, fields.dateTextLength)),
            "each field from its own line");
    return 0;
}

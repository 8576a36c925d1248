/* Compiled as strict C99: the public header must build there, and its layout is
 * reported to the C++ test for comparison. */
#include "skiff/skiff.h"

#include "tests/header/handle_fields.h"
#include "tests/header/layout_c99.h"

size_t layoutC99HandleOffsets(size_t *offsets, size_t room) {
    size_t count = 0;
#define RECORD_OFFSET(name)                                                                        \
    if (count < room) {                                                                            \
        offsets[count] = offsetof(FTPHandle, name);                                                \
    }                                                                                              \
    count++;
    SKIFF_HANDLE_FIELDS(RECORD_OFFSET)
#undef RECORD_OFFSET
    return count;
}

size_t layoutC99HandleSize(void) {
    return sizeof(FTPHandle);
}
size_t layoutC99StatusMessageSize(void) {
    return sizeof(FTPStatusMessage);
}
size_t layoutC99FileEntrySize(void) {
    return sizeof(FTPFileEntry);
}
size_t layoutC99LibBaseSize(void) {
    return sizeof(LibBase);
}

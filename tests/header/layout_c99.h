/* The public records' layout as a C99 translation unit sees it. */
#ifndef SKIFF_TESTS_HEADER_LAYOUT_C99_H
#define SKIFF_TESTS_HEADER_LAYOUT_C99_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills `offsets` with the FTPHandle field offsets in declaration order (at most
 * `room`); returns the number of fields. */
size_t layoutC99HandleOffsets(size_t *offsets, size_t room);
size_t layoutC99HandleSize(void);
size_t layoutC99StatusMessageSize(void);
size_t layoutC99FileEntrySize(void);
size_t layoutC99LibBaseSize(void);

#ifdef __cplusplus
}
#endif

#endif

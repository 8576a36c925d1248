/* The system's text for an error code (errno), for the library's own failure texts. A timed-out
 * receive or send (the socket service's time-out) reads "timed out". */
#ifndef SKIFF_DATA_ERROR_TEXT_H
#define SKIFF_DATA_ERROR_TEXT_H

#include <stddef.h>

/* The text, in `buffer` or in static storage that is never written; never null. */
const char *systemErrorText(int code, char *buffer, size_t size);

#endif

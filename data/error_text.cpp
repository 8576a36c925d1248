#include "data/error_text.h"

#include <errno.h>
#include <string.h>

const char *systemErrorText(int code, char *buffer, size_t size) {
    // The socket service's time-out shows as a would-block failure, whose own text misleads.
    if (code == EAGAIN || code == EWOULDBLOCK) {
        return "timed out";
    }
    // The GNU form, which returns the text and may leave `buffer` unused.
    return strerror_r(code, buffer, size);
}

/* Names in a server's legacy charset: the handle's two iconv conversions (`charset`, set with
 * LIB_FTPSetCharset, declared in skiff.h), UTF-8 on the client's side. Texts of plain ASCII
 * pass unchanged; a text that cannot be converted passes as its bytes. */
#ifndef SKIFF_CONTROL_CHARSET_H
#define SKIFF_CONTROL_CHARSET_H

#include <stddef.h>

#include "skiff/skiff.h"

/* How a text fared on its way to the server. */
enum class CharsetOutcome {
    Unchanged, /* no charset, plain ASCII, or not convertible: send the text as it is */
    Converted, /* `out` holds the converted text, terminated */
    TooLong,   /* the converted text does not fit `capacity` */
};

/* `text` in the server's charset into `out` (`capacity` bytes with the terminator). */
CharsetOutcome toServerCharset(FTPHandle *control, const char *text, char *out, size_t capacity);

/* What a text from the server became. */
enum class NameOutcome {
    Unchanged,     /* no charset or plain ASCII: use the text as it is */
    Converted,     /* `*converted` is a new text (FreeVec) */
    Unconvertible, /* not in the charset: use the bytes as they are */
    NoMemory,
};

/* The first `length` bytes of `text` from the server's charset. */
NameOutcome fromServerCharset(FTPHandle *control, const char *text, size_t length,
                              char **converted);

/* Releases the handle's conversions; `charset` is null afterwards. */
void releaseCharset(FTPHandle *control);

#endif

/* The facts of a handle's TLS session as text, for LIB_FTPTLSInfo and status messages. */
#ifndef SKIFF_TLS_FACTS_H
#define SKIFF_TLS_FACTS_H

#include <stddef.h>

#include "skiff/skiff.h"

/* "protocol P\ncipher C\nsubject S\nverification V\n" into `out`; false, with `out` empty
 * when there is room for a terminator, when the handle has no working session or the text
 * does not fit. V is "ok", "off" or the verification's error. */
bool tlsFacts(const FTPHandle *handle, char *out, size_t capacity);

/* "TLS P, C" for the status message after a handshake. */
void tlsSummary(const FTPHandle *handle, char *out, size_t capacity);

#endif

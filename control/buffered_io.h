/* Line assembly through a handle's buffer (CR LF reduced to LF) and a bounded copy up to a
 * stop byte. Waiting before a receive is left to the caller: a control handle never waits,
 * a data handle waits with the idle callback (data/buffered_io.h). Nothing here allocates. */
#ifndef SKIFF_CONTROL_BUFFERED_IO_H
#define SKIFF_CONTROL_BUFFERED_IO_H

#include <stddef.h>
#include <stdint.h>

#include "skiff/skiff.h"

/* Called before each receive: 1 receives, 0 stops the read. */
using ReceiveWait = int32_t (*)(FTPHandle *handle);

/* One line into `out` (at most `max` bytes with the terminator), `wait` (null: none) before
 * every receive. Returns the characters placed, 0 for max 0 or 1 or a stop before any
 * character, -1 for a write handle, a receive failure or the data ending before any
 * character. `receiveError`, when given, tells the two apart: it gets the error code of a
 * failed receive (errno), else 0. */
int32_t readBufferedLine(FTPHandle *handle, char *out, int32_t max, ReceiveWait wait,
                         int *receiveError = nullptr);

/* Copies at most `n` bytes, ending after the first byte equal to `stop`. Returns the
 * position in `dst` after that byte, or null when it was not among the bytes copied. */
void *ftpmemccpy(void *dst, const void *src, int stop, size_t n);

#endif

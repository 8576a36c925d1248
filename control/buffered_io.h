/* Buffered socket I/O of a handle: waiting with the idle callback, line reads through the
 * handle's buffer (CR LF reduced to LF), line writes (LF sent as CR LF), and a bounded copy
 * up to a stop byte. None of them allocates except socketWait for descriptors above 1023. */
#ifndef SKIFF_CONTROL_BUFFERED_IO_H
#define SKIFF_CONTROL_BUFFERED_IO_H

#include <stddef.h>
#include <stdint.h>

#include "skiff/skiff.h"

/* 1: go on (ready, or no idle waiting applies); 0: stop (callback returned 0 or the wait
 * failed, in which case the ctrl's response says "sockedWait returns -1"). */
int32_t socketWait(FTPHandle *handle);

/* One line into `out` (at most `max` bytes with the terminator). Returns the characters
 * placed, 0 for max 0 or 1 or a stop before any character, -1 for a write handle, a receive
 * failure or the data ending before any character. */
int32_t readLine(FTPHandle *handle, char *out, int32_t max);

/* Sends `count` bytes of `src` in chunks of 16284, every LF not preceded by CR as CR LF.
 * Returns `count`, -1 for a handle that is not a write handle or a failed or short send,
 * or after a stop the number of source bytes taken before it. */
int32_t writeLine(FTPHandle *handle, const char *src, int32_t count);

/* Copies at most `n` bytes, ending after the first byte equal to `stop`. Returns the
 * position in `dst` after that byte, or null when it was not among the bytes copied. */
void *ftpmemccpy(void *dst, const void *src, int stop, size_t n);

#endif

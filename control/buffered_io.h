/* Line assembly through a handle's buffer (CR LF reduced to LF), the bounded reading of a
 * control handle's reply lines, and a bounded copy up to a stop byte. Waiting before a
 * receive is left to the caller: a data handle waits with the idle callback
 * (data/buffered_io.h); a control handle waits only for a reply with a deadline. Nothing here
 * allocates except those waits for descriptors above 1023. */
#ifndef SKIFF_CONTROL_BUFFERED_IO_H
#define SKIFF_CONTROL_BUFFERED_IO_H

#include <stddef.h>
#include <stdint.h>

#include "skiff/skiff.h"

/* Called before each receive: 1 receives, 0 stops the read. */
using ReceiveWait = int32_t (*)(FTPHandle *handle);

/* One line into `out` (at most `max` bytes with the terminator), `wait` (null: none) before
 * every receive. A longer line comes in pieces; when a piece ends in the CR of a CR LF, the
 * LF takes that CR's place. Returns the characters placed, 0 for max 0 or 1 or a stop before any
 * character, -1 for a write handle, a receive failure or the data ending before any
 * character. `receiveError`, when given, tells the two apart: it gets the error code of a
 * failed receive (errno), else 0. */
int32_t readBufferedLine(FTPHandle *handle, char *out, int32_t max, ReceiveWait wait,
                         int *receiveError = nullptr);

/* readBufferedLine for a control handle's reply: with a `deadline` (a time of
 * steadyMilliseconds of tls/clock.h; 0 = none) each receive is waited for until the deadline or the
 * socket service's own time-out, whichever is sooner. Results as readBufferedLine's (the socket
 * time-out counts as a failed receive), and kReplyDeadlinePassed when the deadline came
 * first; characters already placed stay in `out`. */
int32_t readReplyLine(FTPHandle *handle, char *out, int32_t max, int64_t deadline);

/* Reads and drops the rest of a line, its LF included, waiting as readReplyLine does; the end
 * of the data ends the line too. Stops once more than `limit` bytes were dropped. Returns the
 * bytes dropped, -1 for a failed receive or wait, or kReplyDeadlinePassed. */
int64_t dropRestOfLine(FTPHandle *handle, uint64_t limit, int64_t deadline);

inline constexpr int32_t kReplyDeadlinePassed = -2;

/* Copies at most `n` bytes, ending after the first byte equal to `stop`. Returns the
 * position in `dst` after that byte, or null when it was not among the bytes copied. */
void *ftpmemccpy(void *dst, const void *src, int stop, size_t n);

#endif

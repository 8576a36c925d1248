/* Moves of type I data over a data handle, beside LIB_FTPRead and LIB_FTPWrite: received in
 * the clear into a pipe on their way to a local file without passing through the library, or
 * sent (in the clear or under TLS) as one run of many blocks that reports how much of it went
 * out. Each counts, waits and calls the idle callback as LIB_FTPRead and LIB_FTPWrite do, and
 * names a failure the same way. */
#ifndef SKIFF_DATA_STREAM_H
#define SKIFF_DATA_STREAM_H

#include <stdint.h>

#include "skiff/skiff.h"

/* Whether `data` can move its bytes this way: a handle of the right kind without line
 * conversion (for the pipe, also without TLS, on a socket service that offers the move). */
bool canReceiveIntoPipe(const FTPHandle *data);
bool canSendRun(const FTPHandle *data);

/* Whether a receive into a pipe is worth making the pipe: a whole block has already come
 * through memory, so a small file, received in one, never makes one. */
bool pipeWorthMaking(const FTPHandle *data);

/* LIB_FTPRead into the write end `pipe` of a pipe instead of a buffer: what one receive
 * delivers, up to `max` bytes; 0 at the end of the data or on a stop of the idle callback; -1
 * for a failed receive, named in the control handle's `response`. */
int32_t receiveIntoPipe(FTPHandle *data, int32_t pipe, int32_t max);

/* LIB_FTPWrite of `length` bytes that may be far more than a block: the bytes sent, all of
 * them unless the send failed (then what went before the failure, which is recorded on
 * `data`; under TLS, the records that went out whole). */
int32_t sendRun(FTPHandle *data, const char *bytes, int32_t length);

#endif

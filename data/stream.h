/* Moves of type I data between a data handle in the clear and a local file's descriptor that
 * the kernel makes without copying the bytes through the library: received into a pipe on
 * their way to the file, or sent straight from the file. Each counts, waits and calls the
 * idle callback as LIB_FTPRead and LIB_FTPWrite do, and names a failure the same way. */
#ifndef SKIFF_DATA_STREAM_H
#define SKIFF_DATA_STREAM_H

#include <stdint.h>

#include "skiff/skiff.h"

/* Whether `data` can move its bytes this way: a handle of the right kind without line
 * conversion or TLS, on a socket service that offers the move. */
bool canReceiveIntoPipe(const FTPHandle *data);
bool canSendFromFile(const FTPHandle *data);

/* LIB_FTPRead into the write end `pipe` of a pipe instead of a buffer: what one receive
 * delivers, up to `max` bytes; 0 at the end of the data or on a stop of the idle callback; -1
 * for a failed receive, named in the control handle's `response`. */
int32_t receiveIntoPipe(FTPHandle *data, int32_t pipe, int32_t max);

/* LIB_FTPWrite of the next `length` bytes of the file descriptor `file`, from its position:
 * the bytes sent, all of them unless the file ended first (then fewer) or the send failed
 * (then what went before the failure, which is recorded on `data`). */
int32_t sendFromFile(FTPHandle *data, int32_t file, int32_t length);

#endif

/* Buffered socket I/O of data handles: waiting with the idle callback, line reads that wait
 * before each receive, line writes (LF sent as CR LF). None of them allocates except
 * socketWait for descriptors above 1023. */
#ifndef SKIFF_DATA_BUFFERED_IO_H
#define SKIFF_DATA_BUFFERED_IO_H

#include <stdint.h>

#include "skiff/skiff.h"

/* 1: go on (ready, or no idle waiting applies); 0: stop (callback returned 0 or the wait
 * failed, in which case the ctrl's response says "sockedWait returns -1"). */
int32_t socketWait(FTPHandle *handle);

/* readBufferedLine (control/buffered_io.h) waiting through socketWait; on a control handle
 * it never waits. `receiveError` as there. */
int32_t readLine(FTPHandle *handle, char *out, int32_t max, int *receiveError = nullptr);

/* Sends `count` bytes of `src` in chunks of 16284, every LF not preceded by CR as CR LF.
 * Returns `count`, -1 for a handle that is not a write handle or a failed send, or after a
 * stop the number of source bytes taken before it. */
int32_t writeLine(FTPHandle *handle, const char *src, int32_t count);

/* Sends all `length` bytes, again after each short send; the bytes sent, fewer than `length`
 * when a send failed, with the failure recorded as for any broken connection. */
size_t sendCounted(FTPHandle *handle, const char *bytes, size_t length);

/* sendCounted that tells only whether all went out. */
bool sendWhole(FTPHandle *handle, const char *bytes, size_t length);

#endif

/* Keeping a control connection alive while a transfer runs (FTPOPT_KEEPALIVE): a NOOP goes out
 * when the connection has been quiet for that long, and the replies the NOOPs earn are told
 * from the transfer's completion reply by their codes, in whatever order the server sends them;
 * those still unread are read before the next command goes out, so replies never fall out of
 * step. */
#ifndef SKIFF_CONTROL_KEEP_ALIVE_H
#define SKIFF_CONTROL_KEEP_ALIVE_H

#include <stdint.h>

#include "skiff/skiff.h"

/* Notes that a command went out on the control handle just now. */
void noteControlSent(FTPHandle *control);

/* During a transfer: sends a NOOP on the control handle when it has been quiet for the
 * option's seconds. A failed send is left for the completion reply to tell. */
void keepControlAlive(FTPHandle *control);

/* The transfer's completion reply, as readResp reads it, passing over the NOOP replies that
 * come before it. */
int32_t readCompletionReply(FTPHandle *control, char expected);

/* Reads the NOOP replies still owed, before another command goes out; false when one could not
 * be read (`response` says why). */
bool readOwedNoopReplies(FTPHandle *control);

#endif

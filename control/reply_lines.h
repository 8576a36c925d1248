/* Every line of the last reply read on a control handle, kept beside `response` (which holds
 * only the final line) so that clients can read whole FEAT, HELP, SITE and greeting replies. */
#ifndef SKIFF_CONTROL_REPLY_LINES_H
#define SKIFF_CONTROL_REPLY_LINES_H

#include <stdint.h>

#include "skiff/skiff.h"

/* Empties the kept reply: a new one is being read, or none could be read. */
void clearReplyLines(FTPHandle *handle);

/* Appends `line` (one reply line with its LF) to the kept reply, which the bound on one reply
 * keeps small. Storage that cannot grow leaves the kept reply as far as it got. */
void keepReplyLine(FTPHandle *handle, const char *line);

/* A kept reply taken out of its handle, so that an exchange in between leaves it as it was. */
struct KeptReply {
    char *lines;
    uint32_t length;
    uint32_t capacity;
};

/* Takes the kept reply out; the handle then keeps the next one in storage of its own. */
KeptReply setAsideReplyLines(FTPHandle *handle);

/* Releases the handle's kept reply and makes `kept` its kept reply again. */
void putBackReplyLines(FTPHandle *handle, KeptReply kept);

/* Releases a reply set aside and not put back. */
void releaseKeptReply(KeptReply kept);

/* Releases the kept reply's storage. */
void releaseReplyLines(FTPHandle *handle);

#endif

/* The command and reply exchange on a control handle: a command line out, the whole reply
 * in, only its final line kept in `response`, judged by its first digit. */
#ifndef SKIFF_CONTROL_EXCHANGE_H
#define SKIFF_CONTROL_EXCHANGE_H

#include <stdint.h>

#include "skiff/skiff.h"

/* How far one exchange got. */
enum class ExchangeOutcome {
    NotSent,  /* refused before sending, or the send failed: no reply was read */
    NoReply,  /* sent, but no complete reply could be read */
    Refused,  /* a reply whose first digit is not the expected one */
    Accepted, /* a reply beginning with the expected digit */
};

/* True, with a text of ours in `response`, when `text` holds a CR or an LF and so may not go
 * into a command line. */
bool refuseLineBreak(FTPHandle *handle, const char *text);

/* Sends `cmd` with CR LF (posting it, and then the reply, unless it begins with "NOOP") and
 * reads the reply. A text holding CR or LF is refused with a text of ours in `response`. */
ExchangeOutcome exchangeCommand(FTPHandle *handle, const char *cmd, char expected);

/* 1 when the command was sent and the reply begins with `expected`, else 0. */
int32_t FTPSendCmd(FTPHandle *handle, const char *cmd, char expected);

/* Reads one complete reply into `response`: 1 when it begins with `expected`, 0 when it
 * does not or could not be read. */
int32_t readResp(FTPHandle *handle, char expected);

#endif

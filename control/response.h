/* The one writer of a handle's `response` text and of its failure kind: our fixed or
 * formatted texts with the failure they tell of, the kind alone beside the text in place,
 * and the judgement of a server reply. A failure of a data handle is kept on the data
 * handle; its texts go to the control handle. */
#ifndef SKIFF_CONTROL_RESPONSE_H
#define SKIFF_CONTROL_RESPONSE_H

#include <stdint.h>

#include "skiff/skiff.h"

/* Puts `text` (cut to fit) into `response` and records `kind` with `detail`. */
void setResponse(FTPHandle *handle, FTPFailure kind, const char *text, int32_t detail = 0);

/* The same with a printf-style text. */
void formatResponse(FTPHandle *handle, FTPFailure kind, int32_t detail, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* Puts `text` into `response` over a reply, keeping the failure already recorded. */
void explainFailure(FTPHandle *handle, const char *text);

/* Records `kind` and `detail`; `response` stays as it is. */
void setFailure(FTPHandle *handle, FTPFailure kind, int32_t detail);

/* Records the failure of the socket operation that just returned -1, from errno: a time-out
 * as FTPFAIL_TIMEOUT, a lack of memory as FTPFAIL_MEMORY, anything else as `otherwise`. */
void setSocketFailure(FTPHandle *handle, FTPFailure otherwise);

/* The same for the local file operation that just failed: FTPFAIL_LOCAL with errno. */
void setLocalFailure(FTPHandle *handle);

/* Judges the reply in `response`: none when it begins with `expected`, the server's refusal
 * with its code when it begins with three digits, else a protocol failure. */
void judgeReply(FTPHandle *handle, char expected);

#endif

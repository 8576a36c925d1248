/*
 * Records how an operation ended, as a failure kind with a detail number and, for some outcomes, a
 * text in `response`. Each path that records a kind ends in setFailure, which overwrites both
 * fields, so the latest outcome stands.
 */
#include "control/response.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

void setResponse(FTPHandle *handle, FTPFailure kind, const char *text, int32_t detail) {
    snprintf(handle->response, FTP_RESPONSE_SIZE, "%s", text);
    setFailure(handle, kind, detail);
}

void formatResponse(FTPHandle *handle, FTPFailure kind, int32_t detail, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(handle->response, FTP_RESPONSE_SIZE, format, arguments);
    va_end(arguments);
    setFailure(handle, kind, detail);
}

void explainFailure(FTPHandle *handle, const char *text) {
    snprintf(handle->response, FTP_RESPONSE_SIZE, "%s", text);
}

void setFailure(FTPHandle *handle, FTPFailure kind, int32_t detail) {
    handle->failureKind = (uint32_t)kind;
    handle->failureDetail = detail;
}

void setSocketFailure(FTPHandle *handle, FTPFailure otherwise) {
    // Read first, since any later library call may change errno.
    int error = errno;
    FTPFailure kind = otherwise;
    // A socket with a time-out set reports its expiry as EAGAIN or EWOULDBLOCK, not only as
    // ETIMEDOUT.
    if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) {
        kind = FTPFAIL_TIMEOUT;
    } else if (error == ENOMEM || error == ENOBUFS) {
        kind = FTPFAIL_MEMORY;
    }
    setFailure(handle, kind, error);
}

void setLocalFailure(FTPHandle *handle) {
    setFailure(handle, FTPFAIL_LOCAL, errno);
}

void judgeReply(FTPHandle *handle, char expected) {
    const char *reply = handle->response;
    // Only the first digit counts: with '2' expected, 200 and 226 both pass.
    if (reply[0] == expected) {
        setFailure(handle, FTPFAIL_NONE, 0);
    } else if (isDigit(reply[0]) && isDigit(reply[1]) && isDigit(reply[2])) {
        // The detail is the reply code as a number: '5', '5', '0' gives 500 + 50 + 0 = 550.
        setFailure(handle, FTPFAIL_SERVER,
                   (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0'));
    } else {
        setFailure(handle, FTPFAIL_PROTOCOL, 0);
    }
}

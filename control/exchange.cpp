#include "control/exchange.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "control/buffered_io.h"
#include "control/charset.h"
#include "control/keep_alive.h"
#include "control/reply_lines.h"
#include "control/response.h"
#include "control/status.h"
#include "tls/clock.h"
#include "tls/io.h"

namespace {

// The longest text that fits the line buffer with CR LF and the terminator.
constexpr size_t kMaxCommandText = FTP_RESPONSE_SIZE - 3;

// Far above any real server's FEAT or HELP, and a bound on what a server can make us read.
constexpr uint64_t kMaxReplyBytes = 1u << 20;

// What one reply has taken so far.
struct ReplyBudget {
    int64_t deadline; // 0: none
    uint64_t bytes;
};

// A reply that has taken too long or too much: the rest cannot be told from the next reply,
// so the connection is closed and later exchanges fail at once.
bool giveUpReply(FTPHandle *handle, FTPFailure kind, const char *text) {
    setResponse(handle, kind, text);
    clearReplyLines(handle);
    if (handle->sock != -1) {
        handle->socketBase->CloseSocket(handle->socketBase, handle->sock);
        handle->sock = -1;
    }
    handle->bufPut = handle->buffer;
    handle->bufGet = handle->buffer;
    handle->bufAvail = 0;
    handle->bufFree = FTP_RESPONSE_SIZE;
    return false;
}

bool replyTooSlow(FTPHandle *handle) {
    char text[FTP_STATUS_TEXT];
    snprintf(text, sizeof text, "Reply not complete within %d ms, connection closed\n",
             (int)handle->replyDeadline);
    return giveUpReply(handle, FTPFAIL_TIMEOUT, text);
}

bool replyTooLong(FTPHandle *handle) {
    char text[FTP_STATUS_TEXT];
    snprintf(text, sizeof text, "Reply longer than %llu bytes, connection closed\n",
             (unsigned long long)kMaxReplyBytes);
    return giveUpReply(handle, FTPFAIL_PROTOCOL, text);
}

// Says in `response` why no complete reply came, so that nothing older passes for it; false.
bool noReply(FTPHandle *handle) {
    if (const char *reason = tlsEndReason(handle)) {
        setResponse(handle, FTPFAIL_TLS, reason);
        clearReplyLines(handle);
        return false;
    }
    // Without a failed receive or wait the server has closed the connection.
    if (handle->failureKind == FTPFAIL_NONE) {
        setFailure(handle, FTPFAIL_CLOSED, 0);
    }
    explainFailure(handle, handle->failureKind == FTPFAIL_TIMEOUT  ? FTP_TEXT_REPLY_TIMED_OUT
                           : handle->failureKind == FTPFAIL_CLOSED ? FTP_TEXT_REPLY_CLOSED
                                                                   : FTP_TEXT_REPLY_FAILED);
    clearReplyLines(handle);
    return false;
}

// One line of the reply into `response`, kept with the others. A line longer than that is read
// to its end and counts as one line: its first characters are kept with an LF, the rest is
// dropped.
bool readReplyLineWithin(FTPHandle *handle, ReplyBudget &budget) {
    setFailure(handle, FTPFAIL_NONE, 0);
    int32_t n = readReplyLine(handle, handle->response, FTP_RESPONSE_SIZE, budget.deadline);
    if (n == kReplyDeadlinePassed) {
        return replyTooSlow(handle);
    }
    if (n < 0) {
        return noReply(handle);
    }
    budget.bytes += (uint64_t)n;
    if (n == FTP_RESPONSE_SIZE - 1 && handle->response[n - 1] != '\n') {
        uint64_t left = budget.bytes < kMaxReplyBytes ? kMaxReplyBytes - budget.bytes : 0;
        int64_t dropped = dropRestOfLine(handle, left, budget.deadline);
        if (dropped == kReplyDeadlinePassed) {
            return replyTooSlow(handle);
        }
        if (dropped < 0) {
            return noReply(handle);
        }
        budget.bytes += (uint64_t)dropped;
        handle->response[n - 1] = '\n';
    }
    if (budget.bytes > kMaxReplyBytes) {
        return replyTooLong(handle);
    }
    keepReplyLine(handle, handle->response);
    return true;
}

// Reads lines into `response` until the reply is complete; false when reading failed.
bool readReply(FTPHandle *handle) {
    clearReplyLines(handle);
    ReplyBudget budget = {0, 0};
    if (handle->replyDeadline > 0) {
        budget.deadline = steadyMilliseconds() + handle->replyDeadline;
    }
    if (!readReplyLineWithin(handle, budget)) {
        return false;
    }
    // A line shorter than four characters is a complete reply too.
    if (strnlen(handle->response, 4) < 4 || handle->response[3] != '-') {
        return true;
    }
    char key[4] = {handle->response[0], handle->response[1], handle->response[2], ' '};
    do {
        if (!readReplyLineWithin(handle, budget)) {
            return false;
        }
    } while (strncmp(handle->response, key, sizeof key) != 0);
    return true;
}

bool sendWhole(FTPHandle *handle, const char *line, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        int32_t n = handleSend(handle, line + sent, (int32_t)(length - sent));
        if (n <= 0) {
            if (const char *reason = tlsEndReason(handle)) {
                setResponse(handle, FTPFAIL_TLS, reason);
            } else {
                setSocketFailure(handle, FTPFAIL_CLOSED);
            }
            return false;
        }
        sent += (size_t)n;
    }
    return true;
}

// `line` (FTP_RESPONSE_SIZE bytes) becomes `cmd` in the server's charset with CR LF, or stays
// as it is for a text that passes unchanged; false with our text for one that does not fit.
bool lineInServerCharset(FTPHandle *handle, const char *cmd, char *line, int *lineLength) {
    char converted[FTP_RESPONSE_SIZE];
    switch (toServerCharset(handle, cmd, converted, sizeof converted - 2)) {
    case CharsetOutcome::Unchanged:
        return true;
    case CharsetOutcome::Converted: {
        size_t length = strlen(converted);
        memcpy(converted + length, "\r\n", 3);
        memcpy(line, converted, length + 3);
        *lineLength = (int)length + 2;
        return true;
    }
    case CharsetOutcome::TooLong:
        break;
    }
    setResponse(handle, FTPFAIL_USAGE, "Command too long in the server's charset\n");
    return false;
}

} // namespace

bool refuseLineBreak(FTPHandle *handle, const char *text) {
    // A line break would let the text carry a second command onto the wire.
    if (strpbrk(text, "\r\n") == nullptr) {
        return false;
    }
    setResponse(handle, FTPFAIL_USAGE, "Command contains a line break\n");
    return true;
}

ExchangeOutcome exchangeCommand(FTPHandle *handle, const char *cmd, char expected) {
    // A blank record from LIB_FTPInit has no socket service to send through.
    if (handle->kind != FTPKIND_CONTROL || handle->socketBase == nullptr) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return ExchangeOutcome::NotSent;
    }
    bool silent = strncmp(cmd, "NOOP", 4) == 0;
    size_t length = strlen(cmd);
    if (length > kMaxCommandText) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return ExchangeOutcome::NotSent;
    }
    if (refuseLineBreak(handle, cmd)) {
        return ExchangeOutcome::NotSent;
    }

    // The server's transfer type is unknown from the moment one of these goes out; a TYPE
    // it accepts makes it known again.
    bool setsType = strncasecmp(cmd, "TYPE ", 5) == 0;
    if (setsType || strncasecmp(cmd, "REIN", 4) == 0 || strncasecmp(cmd, "USER ", 5) == 0) {
        handle->knownType = 0;
    }

    // Replies to the NOOPs of a transfer come before this command's own.
    if (!readOwedNoopReplies(handle)) {
        return ExchangeOutcome::NotSent;
    }
    char line[FTP_RESPONSE_SIZE];
    int lineLength = snprintf(line, sizeof line, "%s\r\n", cmd);
    if (!silent) {
        SafePutToPort(handle, strncmp(cmd, "PASS ", 5) == 0 ? "PASS\r\n" : line);
    }
    // The status shows the text as the client gave it; the server gets its charset.
    if (handle->charset != nullptr && !lineInServerCharset(handle, cmd, line, &lineLength)) {
        return ExchangeOutcome::NotSent;
    }
    if (!sendWhole(handle, line, (size_t)lineLength)) {
        return ExchangeOutcome::NotSent;
    }
    noteControlSent(handle);

    ExchangeOutcome outcome = ExchangeOutcome::NoReply;
    if (readReply(handle)) {
        judgeReply(handle, expected);
        outcome =
            handle->response[0] == expected ? ExchangeOutcome::Accepted : ExchangeOutcome::Refused;
        if (setsType && length == 6 && handle->response[0] == '2') {
            handle->knownType = cmd[5];
        }
    }
    if (!silent) {
        SafePutToPort(handle, handle->response);
    }
    return outcome;
}

int32_t FTPSendCmd(FTPHandle *handle, const char *cmd, char expected) {
    return exchangeCommand(handle, cmd, expected) == ExchangeOutcome::Accepted ? 1 : 0;
}

int32_t readResp(FTPHandle *handle, char expected) {
    if (!readReply(handle)) {
        return 0;
    }
    judgeReply(handle, expected);
    return handle->response[0] == expected ? 1 : 0;
}

char *LIB_FTPGetLastMessage(LibBase *, FTPHandle *handle) {
    if (handle == nullptr || handle->kind != FTPKIND_CONTROL) {
        return nullptr;
    }
    return handle->response;
}

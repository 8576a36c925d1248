#include "control/exchange.h"

#include <stdio.h>
#include <string.h>

#include "control/buffered_io.h"
#include "control/status.h"

namespace {

// The longest text that fits the line buffer with CR LF and the terminator.
constexpr size_t kMaxCommandText = FTP_RESPONSE_SIZE - 3;

// Reads lines into `response` until the reply is complete; false when reading failed.
bool readReply(FTPHandle *handle) {
    if (readBufferedLine(handle, handle->response, FTP_RESPONSE_SIZE, nullptr) == -1) {
        return false;
    }
    // A line shorter than four characters is a complete reply too.
    if (strnlen(handle->response, 4) < 4 || handle->response[3] != '-') {
        return true;
    }
    char key[4] = {handle->response[0], handle->response[1], handle->response[2], ' '};
    do {
        if (readBufferedLine(handle, handle->response, FTP_RESPONSE_SIZE, nullptr) == -1) {
            return false;
        }
    } while (strncmp(handle->response, key, sizeof key) != 0);
    return true;
}

bool sendWhole(FTPHandle *handle, const char *line, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        int32_t n = handle->socketBase->send(handle->socketBase, handle->sock, line + sent,
                                             (int32_t)(length - sent), 0);
        if (n <= 0) {
            return false;
        }
        sent += (size_t)n;
    }
    return true;
}

} // namespace

ExchangeOutcome exchangeCommand(FTPHandle *handle, const char *cmd, char expected) {
    // A blank record from LIB_FTPInit has no socket service to send through.
    if (handle->kind != FTPKIND_CONTROL || handle->socketBase == nullptr) {
        return ExchangeOutcome::NotSent;
    }
    bool silent = strncmp(cmd, "NOOP", 4) == 0;
    size_t length = strlen(cmd);
    if (length > kMaxCommandText) {
        return ExchangeOutcome::NotSent;
    }
    // A line break would let the text carry a second command onto the wire.
    if (strpbrk(cmd, "\r\n") != nullptr) {
        static const char text[] = "Command contains a line break\n";
        memcpy(handle->response, text, sizeof text);
        return ExchangeOutcome::NotSent;
    }

    char line[FTP_RESPONSE_SIZE];
    int lineLength = snprintf(line, sizeof line, "%s\r\n", cmd);
    if (!silent) {
        SafePutToPort(handle, strncmp(cmd, "PASS ", 5) == 0 ? "PASS\r\n" : line);
    }
    if (!sendWhole(handle, line, (size_t)lineLength)) {
        return ExchangeOutcome::NotSent;
    }

    ExchangeOutcome outcome = !readReply(handle)                ? ExchangeOutcome::NoReply
                              : handle->response[0] == expected ? ExchangeOutcome::Accepted
                                                                : ExchangeOutcome::Refused;
    if (!silent) {
        SafePutToPort(handle, handle->response);
    }
    return outcome;
}

int32_t FTPSendCmd(FTPHandle *handle, const char *cmd, char expected) {
    return exchangeCommand(handle, cmd, expected) == ExchangeOutcome::Accepted ? 1 : 0;
}

int32_t readResp(FTPHandle *handle, char expected) {
    return readReply(handle) && handle->response[0] == expected ? 1 : 0;
}

char *LIB_FTPGetLastMessage(LibBase *, FTPHandle *handle) {
    if (handle == nullptr || handle->kind != FTPKIND_CONTROL) {
        return nullptr;
    }
    return handle->response;
}

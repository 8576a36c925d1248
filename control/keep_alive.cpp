#include "control/keep_alive.h"

#include <stdlib.h>

#include "control/exchange.h"
#include "tls/clock.h"
#include "tls/io.h"

namespace {

// What a server answers a NOOP with: 200, or a refusal of the command itself while a transfer
// runs. None of these ends a transfer, whose completions are 2xx other than 200 (226, 250),
// 421, 425, 426 and 45x or 55x.
bool answersNoop(const char *reply) {
    int code = atoi(reply);
    return code == 200 || (code >= 500 && code <= 504);
}

// After readResp: whether a whole reply came (accepted or refused) rather than none.
bool replyCame(const FTPHandle *control) {
    return control->failureKind == FTPFAIL_NONE || control->failureKind == FTPFAIL_SERVER;
}

} // namespace

void noteControlSent(FTPHandle *control) {
    if (control->keepAliveSeconds > 0) {
        control->keepAliveSentAt = steadyMilliseconds();
    }
}

void keepControlAlive(FTPHandle *control) {
    if (control == nullptr || control->keepAliveSeconds <= 0 || control->sock < 0) {
        return;
    }
    int64_t now = steadyMilliseconds();
    if (now - control->keepAliveSentAt < (int64_t)control->keepAliveSeconds * 1000) {
        return;
    }
    control->keepAliveSentAt = now;
    static const char noop[] = "NOOP\r\n";
    int32_t length = sizeof noop - 1, sent = 0;
    while (sent < length) {
        int32_t n = handleSend(control, noop + sent, length - sent);
        if (n <= 0) {
            return;
        }
        sent += n;
    }
    control->owedNoopReplies++;
}

int32_t readCompletionReply(FTPHandle *control, char expected) {
    for (;;) {
        int32_t judged = readResp(control, expected);
        if (control->owedNoopReplies == 0 || !replyCame(control) ||
            !answersNoop(control->response)) {
            return judged;
        }
        control->owedNoopReplies--;
    }
}

bool readOwedNoopReplies(FTPHandle *control) {
    while (control->owedNoopReplies > 0) {
        control->owedNoopReplies--;
        readResp(control, '2');
        if (!replyCame(control)) {
            control->owedNoopReplies = 0;
            return false;
        }
    }
    return true;
}

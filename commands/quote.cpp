// A raw command line, LIB_FTPQuote (contract in skiff.h).
#include "skiff/skiff.h"

#include "control/exchange.h"
#include "control/response.h"

int32_t LIB_FTPQuote(LibBase *, FTPHandle *handle, const char *command) {
    if (handle == nullptr) {
        return 0;
    }
    if (command == nullptr || command[0] == '\0') {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    ExchangeOutcome outcome = exchangeCommand(handle, command, '2');
    // A reply asking for the next command (350 to RNFR, 331 to USER) is no refusal either.
    if (outcome == ExchangeOutcome::Refused && handle->response[0] == '3') {
        setFailure(handle, FTPFAIL_NONE, 0);
        return 1;
    }
    return outcome == ExchangeOutcome::Accepted ? 1 : 0;
}

/*
 * Moves a control connection to TLS in a fixed order: settings are stored first, then AUTH TLS is
 * sent in the clear, the handshake runs, and PBSZ and PROT settle the data channel. The state
 * lives in the handle's TLS record, which also tells whether a start was already made. Each step
 * runs only if the one before it succeeded.
 */
#include "control/secure.h"

#include <stdio.h>

#include "control/exchange.h"
#include "control/response.h"
#include "control/status.h"
#include "tls/facts.h"
#include "tls/handshake.h"
#include "tls/state.h"

namespace {

// Room for OpenSSL's reasons and the file names they may carry.
constexpr size_t kReasonSize = 512;

bool connected(const FTPHandle *handle) {
    return handle != nullptr && handle->kind == FTPKIND_CONTROL && handle->socketBase != nullptr &&
           handle->sock != -1;
}

// A broken record counts as started too, so a connection whose TLS failed takes neither new
// settings nor a second AUTH TLS.
bool started(const FTPHandle *handle) {
    return handle->tls != nullptr && (handle->tls->ssl != nullptr || handle->tls->broken);
}

// A failed start: nothing more goes out on the connection, and the client hears why.
bool failStart(FTPHandle *control, const char *why) {
    // Broken first, so that the connection is already closed to further commands when the client
    // gets the message.
    tlsBreak(control);
    setResponse(control, FTPFAIL_TLS, why);
    SafePutToPort(control, control->response);
    return false;
}

} // namespace

bool storeTlsOptions(FTPHandle *control, const FTPTLSOptions *options) {
    char why[kReasonSize];
    int32_t failure = tlsStoreOptions(control, options, why, sizeof why);
    if (failure == FTPFAIL_NONE) {
        return true;
    }
    setResponse(control, (FTPFailure)failure, why);
    return false;
}

bool startControlTls(FTPHandle *control) {
    SafePutToPort(control, "Starting TLS...");
    // Bytes that came in the clear after the AUTH reply would be taken as the server's
    // first words under TLS.
    if (control->bufAvail > 0) {
        return failStart(control, "TLS handshake failed: the server sent more after its reply\n");
    }
    char why[kReasonSize];
    if (!tlsStartControl(control, control->hostName, why, sizeof why)) {
        return failStart(control, why);
    }
    char summary[FTP_STATUS_TEXT];
    tlsSummary(control, summary, sizeof summary);
    SafePutToPort(control, summary);
    return true;
}

bool protectDataChannel(FTPHandle *control) {
    // The protocol wants PBSZ before PROT, even though the size is always 0 under TLS. The TLS
    // record must exist by now, as it is read without a check.
    if (!FTPSendCmd(control, "PBSZ 0", '2')) {
        return false;
    }
    bool clearData = control->tls->clearData;
    if (!FTPSendCmd(control, clearData ? "PROT C" : "PROT P", '2')) {
        return false;
    }
    // Set only once the server has accepted PROT, so a refusal leaves the earlier value and both
    // ends agree on how data connections run.
    control->tls->protectData = !clearData;
    return true;
}

int32_t LIB_FTPSetTLS(LibBase *, FTPHandle *handle, const FTPTLSOptions *options) {
    if (handle == nullptr) {
        return 0;
    }
    if (handle->kind != FTPKIND_CONTROL) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    if (started(handle)) {
        setResponse(handle, FTPFAIL_USAGE, "TLS already started\n");
        return 0;
    }
    if (!storeTlsOptions(handle, options)) {
        return 0;
    }
    // Clears a failure left by an earlier call; the text in `response` stays.
    setFailure(handle, FTPFAIL_NONE, 0);
    return 1;
}

int32_t LIB_FTPStartTLS(LibBase *, FTPHandle *handle) {
    if (handle == nullptr) {
        return 0;
    }
    if (!connected(handle)) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    if (started(handle)) {
        setResponse(handle, FTPFAIL_USAGE, "TLS already started\n");
        return 0;
    }
    // The record is obtained before AUTH TLS goes out: once the server accepts that command it
    // expects a handshake, too late to find memory short.
    if (tlsRecord(handle) == nullptr) {
        setResponse(handle, FTPFAIL_MEMORY, "No memory for TLS\n");
        return 0;
    }
    if (!FTPSendCmd(handle, "AUTH TLS", '2')) {
        return 0;
    }
    // A failed handshake skips PBSZ and PROT. If one of those is refused the result is 0 as well,
    // but TLS on the control connection is not undone.
    return startControlTls(handle) && protectDataChannel(handle) ? 1 : 0;
}

int32_t LIB_FTPTLSInfo(LibBase *, FTPHandle *handle, char *buffer, int32_t capacity) {
    // The capacity must be positive before the cast below, which would turn a negative one into a
    // huge size.
    if (handle == nullptr || buffer == nullptr || capacity <= 0 ||
        handle->kind != FTPKIND_CONTROL) {
        return 0;
    }
    return tlsFacts(handle, buffer, (size_t)capacity) ? 1 : 0;
}

// Opening and closing transfers, LIB_FTPAccess and LIB_FTPClose (contracts in skiff.h).
#include "skiff/skiff.h"

#include <stdio.h>
#include <string.h>

#include "control/exchange.h"
#include "control/handle.h"
#include "control/keep_alive.h"
#include "control/response.h"
#include "control/status.h"
#include "data/channel.h"
#include "tls/handshake.h"
#include "tls/state.h"

namespace {

// The longest command line that the access builds: it fits `response` with its terminator.
constexpr size_t kMaxCommandLine = FTP_RESPONSE_SIZE - 1;

// The data connection's handshake. On failure the data handle is closed, which reads the
// server's reply to the failed transfer, and `response` tells both.
bool protectTransfer(LibBase *base, FTPHandle *opened, FTPHandle *control) {
    char why[FTP_STATUS_TEXT * 2];
    bool resumed = false;
    if (tlsStartData(opened, control, why, sizeof why, &resumed)) {
        SafePutToPort(opened, resumed ? "TLS data connection: session resumed"
                                      : "TLS data connection: new session");
        return true;
    }
    SafePutToPort(opened, why);
    LIB_FTPClose(base, opened);
    char reply[FTP_STATUS_TEXT * 2];
    size_t kept = strnlen(control->response, sizeof reply - 1);
    memcpy(reply, control->response, kept);
    reply[kept] = '\0';
    why[strcspn(why, "\n")] = '\0';
    reply[strcspn(reply, "\n")] = '\0';
    formatResponse(control, FTPFAIL_TLS, 0, "%s; the server replied: %s\n", why, reply);
    return false;
}

// Closes a data handle that never became a transfer.
int32_t abandon(LibBase *base, FTPHandle *opened, FTPHandle **data) {
    LIB_FTPClose(base, opened);
    *data = nullptr;
    return 0;
}

} // namespace

int32_t LIB_FTPAccess(LibBase *base, FTPHandle *handle, FTPHandle **data, const char *path,
                      int32_t kind, int32_t type, int64_t offset) {
    if (handle == nullptr) {
        return 0;
    }
    if (data == nullptr) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    // The connection carries one transfer at a time; a second one would talk over the first
    // and take its link.
    if (handle->dataConn != nullptr) {
        setResponse(handle, FTPFAIL_USAGE, "Transfer already open\n");
        return 0;
    }
    bool fileKind = kind == FTPACCESS_RETR || kind == FTPACCESS_STOR;
    if (path == nullptr && fileKind) {
        setResponse(handle, FTPFAIL_USAGE, "Missing path argument for file transfer\n");
        return 0;
    }
    const char typeChar = (char)(type & 0xff);
    char typeCommand[8];
    snprintf(typeCommand, sizeof typeCommand, "TYPE %c", typeChar);
    // With FTPOPT_KEEPTYPE a type the server has accepted on this connection is not asked again.
    bool typeKnown = handle->keepType == 1 && handle->knownType == typeChar;
    if (!typeKnown && !FTPSendCmd(handle, typeCommand, '2')) {
        return 0;
    }

    const char *verb;
    int32_t direction = FTPKIND_READ;
    switch (kind) {
    case FTPACCESS_NLST:
        verb = "NLST";
        break;
    case FTPACCESS_LIST:
        verb = "LIST";
        break;
    case FTPACCESS_MLSD:
        verb = "MLSD";
        break;
    case FTPACCESS_RETR:
        verb = "RETR";
        break;
    case FTPACCESS_STOR:
        // An upload with an offset continues the remote file.
        verb = offset != 0 ? "APPE" : "STOR";
        direction = FTPKIND_WRITE;
        break;
    default:
        // A fixed text that clients may match, spelling included.
        formatResponse(handle, FTPFAIL_USAGE, 0, "Invalis open type %d", kind);
        return 0;
    }

    // A listing without a path covers the current directory.
    bool withPath = fileKind || (path != nullptr && path[0] != '\0');
    char line[FTP_RESPONSE_SIZE];
    if (withPath) {
        if (strlen(path) + strlen(verb) + 1 > kMaxCommandLine) {
            setResponse(handle, FTPFAIL_USAGE, "Length of path error\n");
            return 0;
        }
        // The exchange would refuse this line only after the data connection was made.
        if (strpbrk(path, "\r\n") != nullptr) {
            setResponse(handle, FTPFAIL_USAGE, "Command contains a line break\n");
            return 0;
        }
        snprintf(line, sizeof line, "%s %s", verb, path);
    } else {
        snprintf(line, sizeof line, "%s", verb);
    }

    FTPHandle *opened = nullptr;
    if (LIB_FTPOpenPort(base, handle, &opened, typeChar, direction) != 1) {
        explainFailure(handle, "ACCESS: Cannot open port\n");
        return 0;
    }
    if (offset != 0 && kind == FTPACCESS_RETR) {
        char rest[32];
        snprintf(rest, sizeof rest, "REST %lld", (long long)offset);
        if (!FTPSendCmd(handle, rest, '3')) {
            return abandon(base, opened, data);
        }
        handle->fileBytes = offset;
    }
    if (!FTPSendCmd(handle, line, '1')) {
        return abandon(base, opened, data);
    }

    opened->ctrl = handle;
    handle->dataConn = opened;
    if (!passiveMode(handle)) {
        AcceptOutcome accepted = acceptDataConnection(opened, handle);
        if (accepted != AcceptOutcome::Connected) {
            // A reply already read must not be waited for a second time by the close.
            if (accepted == AcceptOutcome::ServerAnswered) {
                opened->ctrl = nullptr;
            }
            handle->dataConn = nullptr;
            return abandon(base, opened, data);
        }
    }
    if (tlsProtectsData(handle) && !protectTransfer(base, opened, handle)) {
        *data = nullptr;
        return 0;
    }
    *data = opened;
    return 1;
}

int32_t LIB_FTPClose(LibBase *, FTPHandle *handle) {
    if (handle == nullptr) {
        return 0;
    }
    switch (handle->kind) {
    case FTPKIND_READ:
    case FTPKIND_WRITE: {
        FTPHandle *control = releaseDataHandle(handle);
        return control != nullptr ? readCompletionReply(control, '2') : 1;
    }
    case FTPKIND_CONTROL:
        SafePutToPort(handle, "Close connection...");
        releaseOpenTransfer(handle);
        releaseControlHandle(handle);
        return 0;
    default:
        return 1;
    }
}

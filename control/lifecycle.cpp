#include "control/lifecycle.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "control/exchange.h"
#include "control/handle.h"
#include "control/response.h"
#include "control/status.h"

namespace {

// USER or PASS, a space, the text and CR LF must stay within 64 characters.
constexpr size_t kMaxLoginLine = 64;
constexpr size_t kLoginCommand = 7;

uint16_t networkOrder16(uint16_t value) {
    const uint8_t bytes[2] = {(uint8_t)(value >> 8), (uint8_t)value};
    uint16_t result;
    memcpy(&result, bytes, sizeof result);
    return result;
}

// The server's IPv4 address in network byte order: a dotted address as it is, otherwise
// the first address its name resolves to. False when neither gives one.
bool resolveHost(FTPHandle *handle, const char *host, uint32_t *address) {
    SocketBase *sockets = handle->socketBase;
    char *copy = makeString(host);
    if (copy == nullptr) {
        setFailure(handle, FTPFAIL_MEMORY, 0);
        return false;
    }
    bool resolved = true;
    *address = sockets->inet_addr(sockets, copy);
    if (*address == 0xffffffffu) {
        HostEnt *entry = sockets->gethostbyname(sockets, copy);
        // Anything but a 4-byte address would not fit the IPv4 record.
        resolved = entry != nullptr && entry->h_length == 4 && entry->h_addr_list != nullptr &&
                   entry->h_addr_list[0] != nullptr;
        if (resolved) {
            memcpy(address, entry->h_addr_list[0], 4);
        }
    }
    FreeVec(copy);
    if (!resolved) {
        setFailure(handle, FTPFAIL_LOOKUP, 0);
    }
    return resolved;
}

// Connects the handle's socket to the server; false leaves the socket for the caller to close.
bool connectSocket(FTPHandle *handle, const SockAddrIn *server) {
    SocketBase *sockets = handle->socketBase;
    const int32_t reuse = 1;
    if (sockets->setsockopt(sockets, handle->sock, SKIFF_SOL_SOCKET, SKIFF_SO_REUSEADDR, &reuse,
                            sizeof reuse) == -1 ||
        sockets->connect(sockets, handle->sock, server, sizeof *server) == -1) {
        setSocketFailure(handle, FTPFAIL_CONNECT);
        return false;
    }
    return true;
}

// Connects the record and reads the greeting. False with the failure recorded; what was
// acquired is left for the caller to release.
bool connectRecord(FTPHandle *handle, const char *host, int32_t port, int32_t acceptTimeout,
                   MsgPort *notifyPort) {
    setFailure(handle, FTPFAIL_NONE, 0);
    // No socket yet: releasing the handle must not close descriptor 0.
    handle->sock = -1;
    if (notifyPort != nullptr) {
        if (handle->replyPort == nullptr) {
            handle->replyPort = CreateMsgPort();
        }
        handle->notifyPort = notifyPort;
        SafePutToPort(handle, "Connecting....");
    }
    SafePutToPort(handle, "Opening socket...");
    handle->socketBase = reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0));
    if (handle->socketBase == nullptr) {
        setFailure(handle, FTPFAIL_CONNECT, 0);
        return false;
    }
    SocketBase *sockets = handle->socketBase;

    SockAddrIn server = {};
    server.sin_family = SKIFF_AF_INET;
    if (port > 0) {
        server.sin_port = networkOrder16((uint16_t)port);
    } else {
        // Port 0 is still tried: the socket service's refusal ends the call.
        setResponse(handle, FTPFAIL_NONE, "Cannot open port");
    }
    if (!resolveHost(handle, host, &server.sin_addr)) {
        return false;
    }
    handle->serverAddr = server.sin_addr;

    handle->sock = sockets->socket(sockets, SKIFF_AF_INET, SKIFF_SOCK_STREAM, SKIFF_IPPROTO_TCP);
    if (handle->sock == -1) {
        setSocketFailure(handle, FTPFAIL_CONNECT);
        return false;
    }
    if (!connectSocket(handle, &server)) {
        return false;
    }
    handle->buffer = static_cast<char *>(AllocVec(FTP_BUFFER_SIZE, MEMF_CLEAR));
    if (handle->buffer == nullptr) {
        setFailure(handle, FTPFAIL_MEMORY, 0);
        return false;
    }
    char status[FTP_STATUS_TEXT];
    snprintf(status, sizeof status, "Connected to server: %s", host);
    SafePutToPort(handle, status);

    // A blank record may carry options set before: only the unset ones get their defaults.
    if (handle->connMode == 0) {
        handle->connMode = FTP_MODE_PASSIVE;
    }
    if (handle->hookInterval == 0) {
        handle->hookInterval = 10;
    }
    handle->kind = FTPKIND_CONTROL;
    handle->port = port;
    handle->acceptTimeout = acceptTimeout;
    if (handle->replyDeadline == 0) {
        handle->replyDeadline = FTP_REPLY_DEADLINE_DEFAULT;
    }
    handle->resultText = static_cast<char *>(AllocVec(2, MEMF_CLEAR));
    if (handle->resultText == nullptr) {
        setFailure(handle, FTPFAIL_MEMORY, 0);
        return false;
    }
    handle->resultText[0] = '0';

    int32_t greeted = readResp(handle, '2');
    SafePutToPort(handle, handle->response);
    return greeted != 0;
}

} // namespace

char *makeString(const char *source) {
    size_t length = strlen(source);
    char *copy = static_cast<char *>(AllocVec(length + 10, MEMF_CLEAR));
    if (copy != nullptr) {
        memcpy(copy, source, length);
    }
    return copy;
}

FTPHandle *LIB_FTPInit(LibBase *) {
    return static_cast<FTPHandle *>(AllocVec(sizeof(FTPHandle), MEMF_CLEAR));
}

FTPHandle *LIB_FTPConnect(LibBase *, const char *host, int32_t port, int32_t acceptTimeout,
                          MsgPort *notifyPort) {
    if (host == nullptr) {
        return nullptr;
    }
    FTPHandle *handle = static_cast<FTPHandle *>(AllocVec(sizeof(FTPHandle), MEMF_CLEAR));
    if (handle == nullptr) {
        return nullptr;
    }
    if (!connectRecord(handle, host, port, acceptTimeout, notifyPort)) {
        releaseControlHandle(handle);
        return nullptr;
    }
    return handle;
}

int32_t LIB_FTPConnectHandle(LibBase *, FTPHandle *handle, const char *host, int32_t port,
                             int32_t acceptTimeout, MsgPort *notifyPort) {
    if (handle == nullptr) {
        return 0;
    }
    // Only a blank record: a connected one, or a data handle, would lose what it holds.
    if (handle->kind != FTPKIND_CONTROL || handle->socketBase != nullptr || host == nullptr) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    if (!connectRecord(handle, host, port, acceptTimeout, notifyPort)) {
        releaseConnection(handle);
        return 0;
    }
    return 1;
}

int32_t LIB_FTPLastFailure(LibBase *, FTPHandle *handle, int32_t *detail) {
    if (detail != nullptr) {
        *detail = handle != nullptr ? handle->failureDetail : 0;
    }
    return handle != nullptr ? (int32_t)handle->failureKind : FTPFAIL_USAGE;
}

namespace {

// Applies one option: its result as in the header, false in `*known` for a code or value that
// changed nothing.
int32_t applyOption(FTPHandle *handle, uint32_t code, intptr_t value, bool *known) {
    switch (code) {
    case FTPOPT_CONNMODE:
        if (value != FTP_MODE_PASSIVE && value != FTP_MODE_ACTIVE) {
            *known = false;
            return 0;
        }
        handle->connMode = (uint32_t)value;
        return 1;
    case FTPOPT_HOOK:
        handle->progressHook = reinterpret_cast<Hook *>(value);
        return 1;
    case FTPOPT_STATUSHOOK:
        handle->statusHook = reinterpret_cast<Hook *>(value);
        return 1;
    case FTPOPT_IDLETIME: {
        // Milliseconds, split with truncation toward zero (-1500 is -1 s and -500000 us).
        int64_t milliseconds = value;
        handle->idleSeconds = (int32_t)(milliseconds / 1000);
        handle->idleMicros = (int32_t)((milliseconds % 1000) * 1000);
        return 1;
    }
    case FTPOPT_IDLEARG:
        handle->idleArg = value;
        return 1;
    case FTPOPT_CBBYTES:
        handle->cbBytes = (int32_t)value;
        return 1;
    case FTPOPT_LISTMAXENTRIES:
    case FTPOPT_LISTMAXBYTES:
        if (value < 0) {
            return 0;
        }
        (code == FTPOPT_LISTMAXENTRIES ? handle->listMaxEntries : handle->listMaxBytes) = value;
        return 1;
    case FTPOPT_REPLYDEADLINE:
        if (value < 0 || value > INT32_MAX) {
            return 0;
        }
        handle->replyDeadline = (int32_t)value;
        return 1;
    // The codes below take effect but report 0.
    case FTPOPT_HOOKINTERVAL:
        handle->hookInterval = (int32_t)value;
        return 0;
    case FTPOPT_HOOKDATA1:
        handle->hookMsg[1] = value;
        return 0;
    case FTPOPT_HOOKDATA2:
        handle->hookMsg[2] = value;
        return 0;
    case FTPOPT_HOOKDATA0:
        handle->hookMsg[0] = value;
        return 0;
    case FTPOPT_NOTIFYPORT:
        handle->notifyPort = reinterpret_cast<MsgPort *>(value);
        // Posting needs a reply port to get the message back on. A data handle borrows its
        // control handle's ports and never owns one.
        if (handle->notifyPort != nullptr && handle->replyPort == nullptr &&
            handle->kind == FTPKIND_CONTROL) {
            handle->replyPort = CreateMsgPort();
        }
        return 0;
    default:
        *known = false;
        return 0;
    }
}

} // namespace

int32_t LIB_FTPOptions(LibBase *, FTPHandle *handle, uint32_t code, intptr_t value) {
    if (handle == nullptr) {
        return 0;
    }
    bool known = true;
    int32_t result = applyOption(handle, code, value, &known);
    // The kind tells a stored value from an unknown code where the result cannot.
    setFailure(handle, known ? FTPFAIL_NONE : FTPFAIL_USAGE, 0);
    return result;
}

int32_t LIB_FTPLogin(LibBase *, FTPHandle *handle, const char *user, const char *password) {
    if (handle == nullptr || user == nullptr || password == nullptr) {
        return 0;
    }
    if (strlen(user) + kLoginCommand > kMaxLoginLine ||
        strlen(password) + kLoginCommand > kMaxLoginLine) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    // Both before USER: a password refused only after USER would leave a login half done.
    if (refuseLineBreak(handle, user) || refuseLineBreak(handle, password)) {
        return 0;
    }
    char command[kMaxLoginLine];
    snprintf(command, sizeof command, "USER %s", user);
    switch (exchangeCommand(handle, command, '3')) {
    case ExchangeOutcome::Accepted:
        break;
    case ExchangeOutcome::Refused:
        // A '2' reply to USER: logged in without a password.
        if (handle->response[0] != '2') {
            return 0;
        }
        setFailure(handle, FTPFAIL_NONE, 0);
        return 1;
    case ExchangeOutcome::NotSent:
    case ExchangeOutcome::NoReply:
        // No reply to USER was read; an older one left in `response` (normally the
        // greeting) must not count as a login.
        return 0;
    }
    snprintf(command, sizeof command, "PASS %s", password);
    return FTPSendCmd(handle, command, '2');
}

int32_t LIB_FTPQuit(LibBase *, FTPHandle *handle) {
    if (handle == nullptr || handle->kind != FTPKIND_CONTROL) {
        return 0;
    }
    // A transfer left open would point at a freed control handle.
    releaseOpenTransfer(handle);
    if (handle->socketBase != nullptr && handle->sock != -1) {
        FTPSendCmd(handle, "QUIT", '2');
    }
    releaseControlHandle(handle);
    return 1;
}

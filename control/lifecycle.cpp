#include "control/lifecycle.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "control/address.h"
#include "control/exchange.h"
#include "control/features.h"
#include "control/handle.h"
#include "control/proxy.h"
#include "control/response.h"
#include "control/secure.h"
#include "control/status.h"

namespace {

// USER or PASS, a space, the text and CR LF must stay within 64 characters.
constexpr size_t kMaxLoginLine = 64;
constexpr size_t kLoginCommand = 7;

// A name may stand for many addresses; trying them all could take that many time-outs.
constexpr int kMaxConnectAttempts = 8;

// A new socket of the address's family connected to it, as the handle's `sock`; false leaves
// `sock` -1 with nothing open and the failure recorded.
bool connectTo(FTPHandle *handle, const SocketAddress *server) {
    SocketBase *sockets = handle->socketBase;
    int32_t sock =
        sockets->socket(sockets, server->sa.sa_family, SKIFF_SOCK_STREAM, SKIFF_IPPROTO_TCP);
    if (sock == -1) {
        setSocketFailure(handle, FTPFAIL_CONNECT);
        return false;
    }
    const int32_t reuse = 1;
    if (sockets->setsockopt(sockets, sock, SKIFF_SOL_SOCKET, SKIFF_SO_REUSEADDR, &reuse,
                            sizeof reuse) == -1 ||
        sockets->connect(sockets, sock, &server->sa, addressLength(server)) == -1) {
        setSocketFailure(handle, FTPFAIL_CONNECT);
        sockets->CloseSocket(sockets, sock);
        return false;
    }
    handle->sock = sock;
    handle->peerAddress = *server;
    return true;
}

// Connects to every address `name` stands for in turn (see connectToHost) until one answers.
bool connectToAddressesOf(FTPHandle *handle, const char *name, uint16_t networkPort) {
    SocketBase *sockets = handle->socketBase;
    bool connected = false;
    SocketAddress server = {};
    uint32_t dotted = sockets->inet_addr(sockets, name);
    if (dotted != 0xffffffffu) {
        server.in.sin_len = sizeof server.in;
        server.in.sin_family = SKIFF_AF_INET;
        server.in.sin_port = networkPort;
        server.in.sin_addr = dotted;
        return connectTo(handle, &server);
    }
    AddrInfo *found = nullptr;
    int attempts = 0;
    if (sockets->getaddrinfo(sockets, name, nullptr, nullptr, &found) == 0) {
        for (AddrInfo *at = found; at != nullptr && !connected && attempts < kMaxConnectAttempts;
             at = at->ai_next) {
            memset(&server, 0, sizeof server);
            size_t length = (size_t)at->ai_addrlen;
            if (at->ai_addr == nullptr || length > sizeof server) {
                continue;
            }
            memcpy(&server, at->ai_addr, length);
            if (addressLength(&server) == 0 || (size_t)addressLength(&server) > length) {
                continue; // a family the connection has no record for
            }
            setAddressPort(&server, networkPort);
            attempts++;
            connected = connectTo(handle, &server);
        }
        sockets->freeaddrinfo(sockets, found);
    }
    if (attempts == 0) {
        setFailure(handle, FTPFAIL_LOOKUP, 0);
    }
    return connected;
}

// The first address `name` stands for (of IPv4 only when asked), for a proxy that is given
// addresses rather than names. False with FTPFAIL_LOOKUP.
bool resolveHere(FTPHandle *handle, const char *name, bool ipv4Only, SocketAddress *out) {
    SocketBase *sockets = handle->socketBase;
    AddrInfo *found = nullptr;
    bool resolved = false;
    if (sockets->getaddrinfo(sockets, name, nullptr, nullptr, &found) == 0) {
        for (AddrInfo *at = found; at != nullptr && !resolved; at = at->ai_next) {
            SocketAddress address = {};
            size_t length = (size_t)at->ai_addrlen;
            if (at->ai_addr == nullptr || length > sizeof address) {
                continue;
            }
            memcpy(&address, at->ai_addr, length);
            if (addressLength(&address) == 0 ||
                (ipv4Only && address.sa.sa_family != SKIFF_AF_INET)) {
                continue;
            }
            *out = address;
            resolved = true;
        }
        sockets->freeaddrinfo(sockets, found);
    }
    if (!resolved) {
        setFailure(handle, FTPFAIL_LOOKUP, 0);
    }
    return resolved;
}

// Connects to the proxy and through it to `host`: by name where the proxy resolves names,
// else by the address it stands for here. The handle's peer is the server where its address is
// known here, else the proxy.
bool connectThroughProxy(FTPHandle *handle, const char *host, uint16_t networkPort) {
    FTPProxy *proxy = handle->proxy;
    // An IPv6 literal may come in brackets; the proxy gets the bare address.
    size_t length = strlen(host);
    if (length >= sizeof proxy->target) {
        setResponse(handle, FTPFAIL_USAGE, "Proxy: the server's name is too long\n");
        return false;
    }
    bool bracketed = length > 2 && host[0] == '[' && host[length - 1] == ']';
    memcpy(proxy->target, host + (bracketed ? 1 : 0), length - (bracketed ? 2 : 0));
    proxy->target[length - (bracketed ? 2 : 0)] = '\0';
    SocketAddress server = {};
    bool serverKnown = false;
    if (!proxy->remoteNames) {
        if (!resolveHere(handle, proxy->target, proxy->kind == ProxyKind::Socks4, &server) ||
            !formatAddress(&server, proxy->target, sizeof proxy->target)) {
            return false;
        }
        setAddressPort(&server, networkPort);
        serverKnown = true;
    }
    if (!connectToAddressesOf(handle, proxy->host, networkOrder16(proxy->port))) {
        return false;
    }
    proxy->address = handle->peerAddress;
    uint8_t portBytes[2];
    memcpy(portBytes, &networkPort, sizeof portBytes);
    if (!proxyHandshake(handle, proxy, handle->sock, proxy->target,
                        (uint16_t)(portBytes[0] << 8 | portBytes[1]))) {
        handle->socketBase->CloseSocket(handle->socketBase, handle->sock);
        handle->sock = -1;
        return false;
    }
    if (serverKnown) {
        handle->peerAddress = server;
    }
    return true;
}

// Connects to `host`: a dotted IPv4 address as it is; otherwise every address the name (or
// IPv6 literal) resolves to, in the resolver's order, until one connects, at most
// kMaxConnectAttempts of them; through the handle's proxy where it has one. Each attempt is
// bounded by the socket service's time-out. False with the failure recorded: the look-up's, or
// the last attempt's. The handle keeps its copy of the host, for TLS verification.
bool connectToHost(FTPHandle *handle, const char *host, uint16_t networkPort) {
    FreeVec(handle->hostName);
    handle->hostName = makeString(host);
    const char *copy = handle->hostName;
    if (copy == nullptr) {
        setFailure(handle, FTPFAIL_MEMORY, 0);
        return false;
    }
    if (handle->proxy != nullptr) {
        return connectThroughProxy(handle, copy, networkPort);
    }
    return connectToAddressesOf(handle, copy, networkPort);
}

// Connects the record and reads the greeting. False with the failure recorded; what was
// acquired is left for the caller to release.
bool connectRecord(FTPHandle *handle, const char *host, int32_t port, int32_t acceptTimeout,
                   MsgPort *notifyPort, const FTPTLSOptions *implicitTls = nullptr) {
    setFailure(handle, FTPFAIL_NONE, 0);
    // No socket yet: releasing the handle must not close descriptor 0.
    handle->sock = -1;
    if (notifyPort != nullptr) {
        if (handle->replyPort == nullptr) {
            handle->replyPort = CreateMsgPort();
        }
        handle->notifyPort = notifyPort;
    }
    // A status hook stands in for the port, so it hears the connect from its first text.
    if (notifyPort != nullptr || handle->statusHook != nullptr) {
        SafePutToPort(handle, "Connecting....");
    }
    SafePutToPort(handle, "Opening socket...");
    handle->socketBase = reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0));
    if (handle->socketBase == nullptr) {
        setFailure(handle, FTPFAIL_CONNECT, 0);
        return false;
    }

    uint16_t networkPort = 0;
    if (port > 0) {
        networkPort = networkOrder16((uint16_t)port);
    } else {
        // Port 0 is still tried: the socket service's refusal ends the call.
        setResponse(handle, FTPFAIL_NONE, "Cannot open port");
    }
    memset(&handle->peerAddress, 0, sizeof handle->peerAddress);
    handle->extPassiveRefused = 0;
    if (!connectToHost(handle, host, networkPort)) {
        return false;
    }
    // serverAddr stays what it always was, the IPv4 address; an IPv6 server has none.
    handle->serverAddr =
        handle->peerAddress.sa.sa_family == SKIFF_AF_INET ? handle->peerAddress.in.sin_addr : 0;
    handle->buffer = static_cast<char *>(AllocVec(FTP_BUFFER_SIZE, MEMF_CLEAR));
    if (handle->buffer == nullptr) {
        setFailure(handle, FTPFAIL_MEMORY, 0);
        return false;
    }
    // An IPv6 literal is named in its usual form, whatever form it was given in.
    char peerText[kAddressTextSize];
    bool literalIPv6 = strchr(host, ':') != nullptr &&
                       formatAddress(&handle->peerAddress, peerText, sizeof peerText);
    char status[FTP_STATUS_TEXT];
    snprintf(status, sizeof status, "Connected to server: %s", literalIPv6 ? peerText : host);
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

    if (implicitTls != nullptr &&
        (!storeTlsOptions(handle, implicitTls) || !startControlTls(handle))) {
        return false;
    }
    int32_t greeted = readResp(handle, '2');
    SafePutToPort(handle, handle->response);
    return greeted != 0 && (implicitTls == nullptr || protectDataChannel(handle));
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

FTPHandle *LIB_FTPConnectTLS(LibBase *, const char *host, int32_t port, int32_t acceptTimeout,
                             MsgPort *notifyPort, const FTPTLSOptions *options, char *why,
                             int32_t whyCapacity) {
    static const FTPTLSOptions defaults = {};
    if (why != nullptr && whyCapacity > 0) {
        why[0] = '\0';
    }
    if (host == nullptr) {
        return nullptr;
    }
    FTPHandle *handle = static_cast<FTPHandle *>(AllocVec(sizeof(FTPHandle), MEMF_CLEAR));
    if (handle == nullptr) {
        return nullptr;
    }
    if (connectRecord(handle, host, port, acceptTimeout, notifyPort,
                      options != nullptr ? options : &defaults)) {
        return handle;
    }
    // The handle goes, so its text is the caller's only answer.
    if (why != nullptr && whyCapacity > 0) {
        if (handle->response[0] != '\0') {
            snprintf(why, (size_t)whyCapacity, "%s", handle->response);
        } else {
            snprintf(why, (size_t)whyCapacity, "Cannot connect to %s\n", host);
        }
    }
    releaseControlHandle(handle);
    return nullptr;
}

namespace {

int32_t connectBlankRecord(FTPHandle *handle, const char *host, int32_t port, int32_t acceptTimeout,
                           MsgPort *notifyPort, const FTPTLSOptions *implicitTls) {
    if (handle == nullptr) {
        return 0;
    }
    // Only a blank record: a connected one, or a data handle, would lose what it holds.
    if (handle->kind != FTPKIND_CONTROL || handle->socketBase != nullptr || host == nullptr) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    if (!connectRecord(handle, host, port, acceptTimeout, notifyPort, implicitTls)) {
        // The failure's text stays with the record; what the connection made does not.
        releaseConnection(handle);
        return 0;
    }
    return 1;
}

} // namespace

int32_t LIB_FTPConnectHandle(LibBase *, FTPHandle *handle, const char *host, int32_t port,
                             int32_t acceptTimeout, MsgPort *notifyPort) {
    return connectBlankRecord(handle, host, port, acceptTimeout, notifyPort, nullptr);
}

int32_t LIB_FTPConnectHandleTLS(LibBase *, FTPHandle *handle, const char *host, int32_t port,
                                int32_t acceptTimeout, MsgPort *notifyPort,
                                const FTPTLSOptions *options) {
    static const FTPTLSOptions defaults = {};
    return connectBlankRecord(handle, host, port, acceptTimeout, notifyPort,
                              options != nullptr ? options : &defaults);
}

int32_t LIB_FTPLastFailure(LibBase *, FTPHandle *handle, int32_t *detail) {
    if (detail != nullptr) {
        *detail = handle != nullptr ? handle->failureDetail : 0;
    }
    return handle != nullptr ? (int32_t)handle->failureKind : FTPFAIL_USAGE;
}

namespace {

// Applies one option: its result as in the header, false in `*taken` for a code or value that
// changed nothing.
int32_t applyOption(FTPHandle *handle, uint32_t code, intptr_t value, bool *taken) {
    switch (code) {
    case FTPOPT_CONNMODE:
        if (value != FTP_MODE_PASSIVE && value != FTP_MODE_ACTIVE && value != FTP_MODE_EXTPASSIVE &&
            value != FTP_MODE_EXTACTIVE) {
            *taken = false;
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
    case FTPOPT_KEEPTYPE:
        if (value != 0 && value != 1) {
            *taken = false;
            return 0;
        }
        handle->keepType = (uint32_t)value;
        return 1;
    case FTPOPT_ACTIVEADDRESS:
        if (!parseAddressText(reinterpret_cast<const char *>(value), &handle->activeAddress)) {
            *taken = false;
            return 0;
        }
        return 1;
    case FTPOPT_PORTRANGE: {
        uint32_t low = (uint32_t)value & 0xFFFFu, high = (uint32_t)value >> 16;
        if (value < 0 || (uint64_t)value > 0xFFFFFFFFu ||
            (value != 0 && (low == 0 || low > high))) {
            *taken = false;
            return 0;
        }
        handle->activePortRange = (uint32_t)value;
        return 1;
    }
    case FTPOPT_KEEPALIVE:
        if (value < 0 || value > 86400) {
            *taken = false;
            return 0;
        }
        handle->keepAliveSeconds = (int32_t)value;
        return 1;
    case FTPOPT_HOST:
        if (value < FTP_HOST_NEVER || value > FTP_HOST_ALWAYS) {
            *taken = false;
            return 0;
        }
        handle->hostCommand = (uint32_t)value;
        return 1;
    case FTPOPT_DIRMLSD:
    case FTPOPT_UTF8:
        if (value != 0 && value != 1) {
            *taken = false;
            return 0;
        }
        if (code == FTPOPT_DIRMLSD) {
            handle->dirMachine = (uint32_t)value;
        } else {
            handle->utf8Off = value == 0 ? 1 : 0;
        }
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
            *taken = false;
            return 0;
        }
        (code == FTPOPT_LISTMAXENTRIES ? handle->listMaxEntries : handle->listMaxBytes) = value;
        return 1;
    case FTPOPT_REPLYDEADLINE:
        if (value < 0 || value > INT32_MAX) {
            *taken = false;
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
        *taken = false;
        return 0;
    }
}

} // namespace

int32_t LIB_FTPOptions(LibBase *, FTPHandle *handle, uint32_t code, intptr_t value) {
    if (handle == nullptr) {
        return 0;
    }
    bool taken = true;
    int32_t result = applyOption(handle, code, value, &taken);
    // The kind tells a stored value from an unknown code or a refused value where the result
    // cannot.
    setFailure(handle, taken ? FTPFAIL_NONE : FTPFAIL_USAGE, 0);
    return result;
}

namespace {

// A host name is at most 253 characters; with "HOST ", brackets and CR LF this is ample.
constexpr size_t kMaxHostLine = 272;

// "HOST" before USER as FTPOPT_HOST asks, so that a server of many virtual hosts picks the one
// meant. False with the failure recorded when FEAT or HOST got no reply or HOST was refused.
bool announceHost(FTPHandle *handle) {
    if (handle->hostCommand == FTP_HOST_NEVER || handle->hostName == nullptr) {
        return true;
    }
    if (handle->hostCommand == FTP_HOST_LISTED) {
        // Only a FEAT before USER tells whether HOST may still be sent.
        ExchangeOutcome feat = exchangeCommand(handle, "FEAT", '2');
        if (feat == ExchangeOutcome::NotSent || feat == ExchangeOutcome::NoReply) {
            return false;
        }
        if (!storeFeatures(handle, feat == ExchangeOutcome::Accepted)) {
            setResponse(handle, FTPFAIL_MEMORY, "No memory for the server's features\n");
            return false;
        }
        if (featureParams(handle->features, "HOST") == nullptr) {
            return true;
        }
    }
    const char *host = handle->hostName;
    size_t length = strlen(host);
    if (length + 10 > kMaxHostLine) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return false;
    }
    // An IPv6 literal goes in brackets, as in a URL.
    bool literal6 = strchr(host, ':') != nullptr && host[0] != '[';
    char command[kMaxHostLine];
    snprintf(command, sizeof command, literal6 ? "HOST [%s]" : "HOST %s", host);
    return exchangeCommand(handle, command, '2') == ExchangeOutcome::Accepted;
}

} // namespace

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
    // A new login may change what the server offers.
    releaseFeatures(handle);
    if (!announceHost(handle)) {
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
        return learnFeatures(handle) ? 1 : 0;
    case ExchangeOutcome::NotSent:
    case ExchangeOutcome::NoReply:
        // No reply to USER was read; an older one left in `response` (normally the
        // greeting) must not count as a login.
        return 0;
    }
    snprintf(command, sizeof command, "PASS %s", password);
    return FTPSendCmd(handle, command, '2') && learnFeatures(handle) ? 1 : 0;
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

int32_t LIB_FTPSetProxy(LibBase *, FTPHandle *handle, const char *url) {
    if (handle == nullptr) {
        return 0;
    }
    // The connection already made did not go through it; its data connections must not either.
    if (handle->kind != FTPKIND_CONTROL || (handle->socketBase != nullptr && handle->sock != -1)) {
        setResponse(handle, FTPFAIL_USAGE, "Proxy: set it before connecting\n");
        return 0;
    }
    FTPProxy *proxy = nullptr;
    if (url != nullptr && url[0] != '\0') {
        char why[FTP_STATUS_TEXT];
        proxy = parseProxyUrl(url, why, sizeof why);
        if (proxy == nullptr) {
            setResponse(handle, strncmp(why, "No memory", 9) == 0 ? FTPFAIL_MEMORY : FTPFAIL_USAGE,
                        why);
            return 0;
        }
    }
    releaseProxy(handle);
    handle->proxy = proxy;
    setFailure(handle, FTPFAIL_NONE, 0);
    return 1;
}

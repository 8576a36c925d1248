#include "data/channel.h"

#include <stdio.h>
#include <string.h>

#include "control/address.h"
#include "control/exchange.h"
#include "control/proxy.h"
#include "control/response.h"
#include "data/passive_reply.h"
#include "tls/descriptor_set.h"

namespace {

// Refusals of EPSV that say the server does not know it: PASV is tried instead.
bool refusesExtendedPassive(const char *reply) {
    return reply[0] == '5' && reply[1] == '0' && reply[2] >= '0' && reply[2] <= '2' &&
           (reply[3] < '0' || reply[3] > '9');
}

// The data address of a passive connection: the control connection's peer, on the port the
// server names in reply to EPSV or PASV. EPSV is asked for in the extended mode and on IPv6,
// which PASV cannot name; a server that refused it once is asked with PASV from then on.
// False with the failure recorded.
bool askPassivePort(FTPHandle *control, SocketAddress *address) {
    *address = control->peerAddress;
    bool extended = control->connMode == FTP_MODE_EXTPASSIVE ||
                    control->peerAddress.sa.sa_family == SKIFF_AF_INET6;
    uint16_t port;
    if (extended && !control->extPassiveRefused) {
        switch (exchangeCommand(control, "EPSV", '2')) {
        case ExchangeOutcome::Accepted:
            if (!extendedPassivePort(control->response, &port)) {
                setFailure(control, FTPFAIL_PROTOCOL, 0);
                return false;
            }
            setAddressPort(address, port);
            return true;
        case ExchangeOutcome::Refused:
            if (!refusesExtendedPassive(control->response)) {
                return false;
            }
            control->extPassiveRefused = 1;
            break;
        case ExchangeOutcome::NotSent:
        case ExchangeOutcome::NoReply:
            return false;
        }
    }
    if (!FTPSendCmd(control, "PASV", '2')) {
        return false;
    }
    if (!passivePort(control->response, &port)) {
        setFailure(control, FTPFAIL_PROTOCOL, 0);
        return false;
    }
    setAddressPort(address, port);
    return true;
}

// Closes the data socket of a failed set-up and passes the result on.
int32_t dropSocket(FTPHandle *control, int32_t sock, int32_t result) {
    control->socketBase->CloseSocket(control->socketBase, sock);
    return result;
}

// Records the failed socket operation's reason and passes the result on.
int32_t socketFailed(FTPHandle *control, int32_t result) {
    setSocketFailure(control, FTPFAIL_CONNECT);
    return result;
}

// Binds `sock` to `local` on the first free port of the control's port range, or on one the
// system picks without a range. False with the failure recorded.
bool bindInRange(FTPHandle *control, int32_t sock, SocketAddress *local) {
    SocketBase *sockets = control->socketBase;
    uint32_t low = control->activePortRange & 0xFFFFu, high = control->activePortRange >> 16;
    if (control->activePortRange == 0) {
        low = high = 0;
    }
    for (uint32_t port = low; port <= high; port++) {
        setAddressPort(local, networkOrder16((uint16_t)port));
        if (sockets->bind(sockets, sock, &local->sa, addressLength(local)) == 0) {
            return true;
        }
    }
    setSocketFailure(control, FTPFAIL_CONNECT);
    return false;
}

// Binds `sock` to the control connection's local address, listens and announces the address
// (FTPOPT_ACTIVEADDRESS's where one is set): "EPRT" in the extended mode and for IPv6, which
// "PORT" cannot name, else "PORT". `local` holds the control connection's local address.
// Returns 1, or the result for the failure.
int32_t listenForServer(FTPHandle *control, int32_t sock, SocketAddress *local) {
    SocketBase *sockets = control->socketBase;
    if (!bindInRange(control, sock, local)) {
        return 0;
    }
    if (sockets->listen(sockets, sock, 1) < 0) {
        return socketFailed(control, 0);
    }
    int32_t length = sizeof *local;
    if (sockets->getsockname(sockets, sock, &local->sa, &length) < 0) {
        return socketFailed(control, 0);
    }
    // The port is in network byte order in memory: its bytes go out as they lie.
    uint8_t port[2];
    uint16_t networkPort = addressPort(local);
    memcpy(port, &networkPort, sizeof port);
    SocketAddress announced =
        control->activeAddress.sa.sa_family != 0 ? control->activeAddress : *local;
    char command[96];
    bool ipv6 = announced.sa.sa_family == SKIFF_AF_INET6;
    if (control->connMode == FTP_MODE_EXTACTIVE || ipv6) {
        char text[kAddressTextSize];
        if (!formatAddress(&announced, text, sizeof text)) {
            setFailure(control, FTPFAIL_CONNECT, 0);
            return 0;
        }
        snprintf(command, sizeof command, "EPRT |%d|%s|%u|", ipv6 ? 2 : 1, text,
                 (unsigned)port[0] << 8 | port[1]);
    } else {
        uint8_t address[4];
        memcpy(address, &announced.in.sin_addr, sizeof address);
        snprintf(command, sizeof command, "PORT %u,%u,%u,%u,%u,%u", address[0], address[1],
                 address[2], address[3], port[0], port[1]);
    }
    return FTPSendCmd(control, command, '2') ? 1 : -1;
}

// The new data handle, filled from the control handle; null when memory ran out.
FTPHandle *makeDataHandle(const FTPHandle *control, int32_t sock, char type, int32_t direction) {
    FTPHandle *data = static_cast<FTPHandle *>(AllocVec(sizeof(FTPHandle), MEMF_CLEAR));
    if (data == nullptr) {
        return nullptr;
    }
    if (type == 'A') {
        data->buffer = static_cast<char *>(AllocVec(FTP_BUFFER_SIZE, MEMF_CLEAR));
        if (data->buffer == nullptr) {
            FreeVec(data);
            return nullptr;
        }
    }
    // Set by the status hook's option; the data handle's posts go the same way.
    data->statusHook = control->statusHook;
    data->socketBase = control->socketBase;
    data->idleSeconds = control->idleSeconds;
    data->idleMicros = control->idleMicros;
    data->idleArg = control->idleArg;
    data->cbBytes = control->cbBytes;
    data->port = control->port;
    data->acceptTimeout = control->acceptTimeout;
    data->replyPort = control->replyPort;
    data->notifyPort = control->notifyPort;
    memcpy(data->hookMsg, control->hookMsg, sizeof data->hookMsg);
    // Without idle time or a progress threshold the callback would never be due.
    if (data->idleSeconds != 0 || data->idleMicros != 0 || data->cbBytes != 0) {
        data->idleCallback = control->idleCallback;
    }
    data->sock = sock;
    data->kind = (uint32_t)direction;
    return data;
}

AcceptOutcome noConnection(FTPHandle *data, FTPHandle *control, const char *why) {
    explainFailure(control, why);
    data->sock = -1;
    return AcceptOutcome::NoConnection;
}

} // namespace

bool passiveMode(const FTPHandle *control) {
    return control->connMode == FTP_MODE_PASSIVE || control->connMode == FTP_MODE_EXTPASSIVE;
}

int32_t LIB_FTPOpenPort(LibBase *, FTPHandle *control, FTPHandle **data, char type,
                        int32_t direction) {
    if (control == nullptr) {
        return -1;
    }
    if (control->kind != FTPKIND_CONTROL) {
        setFailure(control, FTPFAIL_USAGE, 0);
        return -1;
    }
    if (direction != FTPKIND_READ && direction != FTPKIND_WRITE) {
        formatResponse(control, FTPFAIL_USAGE, 0, "Invalid direction %d\n", direction);
        return -1;
    }
    if (type != 'A' && type != 'I') {
        formatResponse(control, FTPFAIL_USAGE, 0, "Invalid mode %d", (unsigned char)type);
        return -1;
    }
    // A blank record from LIB_FTPInit has no socket service.
    if (control->socketBase == nullptr) {
        setFailure(control, FTPFAIL_USAGE, 0);
        return -1;
    }
    SocketBase *sockets = control->socketBase;
    bool passive = passiveMode(control);
    if (!passive && control->proxy != nullptr) {
        setResponse(control, FTPFAIL_USAGE, "Proxy: active mode does not go through a proxy\n");
        return -1;
    }

    SocketAddress address = {};
    if (passive) {
        if (!askPassivePort(control, &address)) {
            return -1;
        }
    } else {
        int32_t length = sizeof address;
        if (sockets->getsockname(sockets, control->sock, &address.sa, &length) < 0) {
            return socketFailed(control, 0);
        }
    }

    int32_t family =
        control->proxy != nullptr ? control->proxy->address.sa.sa_family : address.sa.sa_family;
    int32_t sock = sockets->socket(sockets, family, SKIFF_SOCK_STREAM, SKIFF_IPPROTO_TCP);
    if (sock == -1) {
        return socketFailed(control, -1);
    }
    const int32_t reuse = 1;
    if (sockets->setsockopt(sockets, sock, SKIFF_SOL_SOCKET, SKIFF_SO_REUSEADDR, &reuse,
                            sizeof reuse) == -1) {
        return dropSocket(control, sock, socketFailed(control, -1));
    }
    if (passive && control->proxy != nullptr) {
        // Through the proxy to the server the control connection reached, on the port given.
        uint16_t networkPort = addressPort(&address);
        uint8_t portBytes[2];
        memcpy(portBytes, &networkPort, sizeof portBytes);
        const SocketAddress &proxy = control->proxy->address;
        if (sockets->connect(sockets, sock, &proxy.sa, addressLength(&proxy)) == -1) {
            return dropSocket(control, sock, socketFailed(control, -1));
        }
        if (!proxyHandshake(control, control->proxy, sock, control->proxy->target,
                            (uint16_t)(portBytes[0] << 8 | portBytes[1]))) {
            return dropSocket(control, sock, -1);
        }
    } else if (passive) {
        if (sockets->connect(sockets, sock, &address.sa, addressLength(&address)) == -1) {
            return dropSocket(control, sock, socketFailed(control, -1));
        }
    } else {
        int32_t listening = listenForServer(control, sock, &address);
        if (listening != 1) {
            return dropSocket(control, sock, listening);
        }
    }

    FTPHandle *made = makeDataHandle(control, sock, type, direction);
    if (made == nullptr) {
        setFailure(control, FTPFAIL_MEMORY, 0);
        return dropSocket(control, sock, -1);
    }
    *data = made;
    return 1;
}

AcceptOutcome acceptDataConnection(FTPHandle *data, FTPHandle *control) {
    SocketBase *sockets = control->socketBase;
    const int32_t listener = data->sock;
    int32_t highest = listener > control->sock ? listener : control->sock;
    DescriptorSet set(highest);
    if (set.words() == nullptr) {
        sockets->CloseSocket(sockets, listener);
        setFailure(control, FTPFAIL_MEMORY, 0);
        return noConnection(data, control, "Select returns -1");
    }
    SKIFF_FD_SET(listener, set.words());
    SKIFF_FD_SET(control->sock, set.words());
    // A reply already in the control handle's buffer does not make its socket readable, and
    // no connection comes after it unless one is already waiting: only look.
    bool replyBuffered = control->bufAvail > 0;
    TimeVal timeout = {replyBuffered ? 0 : control->acceptTimeout, 0};
    int32_t ready =
        sockets->WaitSelect(sockets, highest + 1, set.words(), nullptr, nullptr, &timeout, nullptr);
    if (ready < 0) {
        setSocketFailure(control, FTPFAIL_CONNECT);
    } else if (ready == 0 && !replyBuffered) {
        setFailure(control, FTPFAIL_TIMEOUT, 0);
    }
    if (ready < 0 || (ready == 0 && !replyBuffered)) {
        sockets->CloseSocket(sockets, listener);
        return noConnection(data, control,
                            ready < 0 ? "Select returns -1" : "timed out waiting for connection");
    }

    if (ready == 0 || !SKIFF_FD_ISSET(listener, set.words())) {
        sockets->CloseSocket(sockets, listener);
        data->sock = -1;
        // A reply that accepts still leaves the transfer without its connection.
        if (readResp(control, '2')) {
            setFailure(control, FTPFAIL_CONNECT, 0);
        }
        return AcceptOutcome::ServerAnswered;
    }
    SocketAddress peer = {};
    int32_t length = sizeof peer;
    int32_t accepted = sockets->accept(sockets, listener, &peer.sa, &length);
    if (accepted < 0) {
        setSocketFailure(control, FTPFAIL_CONNECT);
    }
    sockets->CloseSocket(sockets, listener);
    if (accepted >= 0 && sameHost(&peer, &control->peerAddress)) {
        data->sock = accepted;
        return AcceptOutcome::Connected;
    }
    // Only the server may deliver or take the data.
    if (accepted >= 0) {
        sockets->CloseSocket(sockets, accepted);
        setFailure(control, FTPFAIL_CONNECT, 0);
    }
    return noConnection(data, control, "Undefined error: 0");
}

int32_t LIB_FTPAcceptConnection(LibBase *, FTPHandle *data, FTPHandle *control) {
    return acceptDataConnection(data, control) == AcceptOutcome::Connected ? 1 : 0;
}

// Loopback connections made through a socket service instance, for the socket tests.
#ifndef SKIFF_TESTS_HOST_LOOPBACK_H
#define SKIFF_TESTS_HOST_LOOPBACK_H

#include <arpa/inet.h>

#include "skiff/host/socket.h"

// A socket listening on 127.0.0.1 at a free port, its address in `address`; -1 on failure.
inline int32_t listenOnLoopback(SocketBase *sb, SocketAddress *address) {
    int32_t s = sb->socket(sb, SKIFF_AF_INET, SKIFF_SOCK_STREAM, SKIFF_IPPROTO_TCP);
    SocketAddress local{};
    local.in.sin_family = SKIFF_AF_INET;
    local.in.sin_addr = htonl(INADDR_LOOPBACK);
    int32_t length = sizeof *address;
    if (s < 0 || sb->bind(sb, s, &local.sa, sizeof local) < 0 || sb->listen(sb, s, 4) < 0 ||
        sb->getsockname(sb, s, &address->sa, &length) < 0) {
        if (s >= 0) {
            sb->CloseSocket(sb, s);
        }
        return -1;
    }
    return s;
}

// A connected pair: `client` made by `clientBase`, `server` accepted by `serverBase`.
inline bool connectLoopback(SocketBase *clientBase, SocketBase *serverBase, int32_t *client,
                            int32_t *server) {
    SocketAddress address{};
    int32_t listener = listenOnLoopback(serverBase, &address);
    if (listener < 0) {
        return false;
    }
    *client = clientBase->socket(clientBase, SKIFF_AF_INET, SKIFF_SOCK_STREAM, SKIFF_IPPROTO_TCP);
    bool connected =
        *client >= 0 && clientBase->connect(clientBase, *client, &address.sa, sizeof address) == 0;
    SocketAddress peer{};
    int32_t length = sizeof peer;
    *server = connected ? serverBase->accept(serverBase, listener, &peer.sa, &length) : -1;
    serverBase->CloseSocket(serverBase, listener);
    return *server >= 0;
}

#endif

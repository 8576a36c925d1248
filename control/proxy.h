/* A proxy between the client and the server (LIB_FTPSetProxy): its settings from a URL, and the
 * handshake that turns a connection to the proxy into one to the server, for the control
 * connection and for each passive data connection. SOCKS5 (user and password, names resolved
 * here or by the proxy), SOCKS4 and SOCKS4a, and HTTP CONNECT with basic authentication. The
 * password lives in the record only, is never posted and is wiped when the record goes. */
#ifndef SKIFF_CONTROL_PROXY_H
#define SKIFF_CONTROL_PROXY_H

#include <stddef.h>
#include <stdint.h>

#include "skiff/skiff.h"

enum class ProxyKind : int32_t { Socks5, Socks4, Http };

struct FTPProxy {
    ProxyKind kind;
    bool remoteNames; // the proxy resolves the server's name (socks5h, socks4a, http)
    char host[256];
    uint16_t port;
    char user[256];
    char password[256];
    // Set by the control connection: the proxy's address, and the server as named to it.
    SocketAddress address;
    char target[256];
};

/* Reads "scheme://[user[:password]@]host[:port]" (socks5, socks5h, socks4, socks4a, http) into
 * a new record (FreeVec through releaseProxy), or null with a text in `why`. */
FTPProxy *parseProxyUrl(const char *url, char *why, size_t capacity);

/* Wipes and releases the handle's proxy record; `proxy` is null afterwards. */
void releaseProxy(FTPHandle *handle);

/* Over `sock`, connected to the proxy: asks it for `host` (a name or an address text) on
 * `port`. False with the reason in the handle's `response` (FTPFAIL_CONNECT; the socket
 * service's failure where a send or receive failed). */
bool proxyHandshake(FTPHandle *handle, const FTPProxy *proxy, int32_t sock, const char *host,
                    uint16_t port);

#endif

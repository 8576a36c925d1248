/*
 * Turns a proxy URL into a record and, on a socket already connected to that proxy, asks it for a
 * tunnel to the FTP server. The record's kind picks the SOCKS5, SOCKS4 or HTTP CONNECT exchange,
 * and each of them talks through the same small send and receive loops. A successful exchange
 * consumes the proxy's reply to its last byte and no further, so the next byte on the socket
 * belongs to the server. Failures are recorded on the handle, while closing the socket is left to
 * the caller. Buffers holding a password in the SOCKS5 login, the HTTP request and the record
 * itself are wiped after use.
 */
#include "control/proxy.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <openssl/crypto.h>

#include "control/response.h"
#include "skiff/host/exec.h"

namespace {

// Bounds the head of an HTTP reply, so that a proxy which never sends the blank line cannot hold
// the read loop forever.
constexpr size_t kMaxProxyReply = 16384;

// One accepted URL scheme and what it fills into the proxy record.
struct Scheme {
    const char *prefix;
    ProxyKind kind;
    // True when the proxy is given the server's name as it is; false when the caller has to
    // resolve it first and pass an address.
    bool remoteNames;
    uint16_t defaultPort;
};

constexpr Scheme kSchemes[] = {
    {"socks5h://", ProxyKind::Socks5, true, 1080}, {"socks5://", ProxyKind::Socks5, false, 1080},
    {"socks4a://", ProxyKind::Socks4, true, 1080}, {"socks4://", ProxyKind::Socks4, false, 1080},
    {"http://", ProxyKind::Http, true, 8080},
};

// Returns -1 for anything that is not a hex digit, which decodeInto takes as a broken escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Percent-decodes `length` bytes into `out` (room `capacity`); false for a text that does not
// fit, a broken escape, or a decoded NUL, CR or LF.
bool decodeInto(const char *text, size_t length, char *out, size_t capacity) {
    size_t at = 0;
    for (size_t index = 0; index < length; index++) {
        char c = text[index];
        if (c == '%') {
            // Both digits must lie within the text: "%4" has length 2, and 0 + 2 >= 2 refuses it
            // before anything past the end is read.
            if (index + 2 >= length) {
                return false;
            }
            int high = hexValue(text[index + 1]), low = hexValue(text[index + 2]);
            if (high < 0 || low < 0) {
                return false;
            }
            // For "%40" this gives 4 << 4 | 0 = 64, an '@', which could not stand unescaped in a
            // user or password.
            c = (char)(high << 4 | low);
            index += 2;
        }
        // Tested after decoding, so "%00" and "%0A" are caught like the plain characters. The + 1
        // keeps room for the closing NUL.
        if (c == '\0' || c == '\r' || c == '\n' || at + 1 >= capacity) {
            return false;
        }
        out[at++] = c;
    }
    out[at] = '\0';
    return true;
}

// A send may take only part of the bytes, so it repeats until all are gone. The socket is a
// parameter of its own; `handle` only supplies the socket service.
bool sendAllRaw(FTPHandle *handle, int32_t sock, const void *bytes, size_t length) {
    SocketBase *sockets = handle->socketBase;
    const char *at = static_cast<const char *>(bytes);
    while (length > 0) {
        int32_t n = sockets->send(sockets, sock, at, (int32_t)length, 0);
        if (n <= 0) {
            return false;
        }
        at += n;
        length -= (size_t)n;
    }
    return true;
}

// Never asks for more than is still wanted, so bytes after the reply stay in the socket. A
// connection closed early counts as a failure, as recv then returns 0.
bool receiveExactly(FTPHandle *handle, int32_t sock, void *buffer, size_t length) {
    SocketBase *sockets = handle->socketBase;
    char *at = static_cast<char *>(buffer);
    while (length > 0) {
        int32_t n = sockets->recv(sockets, sock, at, (int32_t)length, 0);
        if (n <= 0) {
            return false;
        }
        at += n;
        length -= (size_t)n;
    }
    return true;
}

// For a proxy that answered but said no, or answered wrongly. Always returns false, so callers can
// return it directly.
bool failed(FTPHandle *handle, const char *text) {
    formatResponse(handle, FTPFAIL_CONNECT, 0, "Proxy: %s\n", text);
    return false;
}

// For a connection that broke or timed out. The first call sets the kind and detail; the second
// passes both back in and puts its own wording in the response.
bool lost(FTPHandle *handle) {
    setSocketFailure(handle, FTPFAIL_CONNECT);
    formatResponse(handle, (FTPFailure)handle->failureKind, handle->failureDetail,
                   "Proxy: the connection to it failed during its handshake\n");
    return false;
}

const char *socks5Reason(uint8_t code) {
    static const char *const reasons[] = {
        "succeeded",           "general failure",       "not allowed by its rules",
        "network unreachable", "host unreachable",      "connection refused",
        "TTL expired",         "command not supported", "address type not supported",
    };
    // The table is indexed by the reply code, so its order must stay; codes from 9 up have no
    // entry.
    return code < sizeof reasons / sizeof reasons[0] ? reasons[code] : "unknown failure";
}

bool socks5(FTPHandle *handle, const FTPProxy *proxy, int32_t sock, const char *host,
            uint16_t port) {
    bool withLogin = proxy->user[0] != '\0';
    // Version, number of login methods, then the methods: 0 is no login, 2 is user and password.
    // Without a user only the first three bytes go out, 5 1 0; with one, 5 2 0 2.
    const uint8_t greeting[] = {5, (uint8_t)(withLogin ? 2 : 1), 0, 2};
    uint8_t answer[2];
    if (!sendAllRaw(handle, sock, greeting, withLogin ? 4 : 3) ||
        !receiveExactly(handle, sock, answer, 2)) {
        return lost(handle);
    }
    // Method 2 is accepted only when it was offered. A proxy that picks 0 although a user is set
    // is fine too, and the login below is then skipped.
    if (answer[0] != 5 || (answer[1] != 0 && !(withLogin && answer[1] == 2))) {
        return failed(handle, answer[1] == 0xFF ? "it accepts none of our ways to log in"
                                                : "it does not speak SOCKS5");
    }
    if (answer[1] == 2) {
        size_t userLength = strlen(proxy->user), passwordLength = strlen(proxy->password);
        // Each length travels in a single byte, and the login buffer is sized for two texts of
        // 255.
        if (userLength > 255 || passwordLength > 255) {
            return failed(handle, "the user or password is too long for SOCKS5");
        }
        uint8_t login[3 + 255 + 255];
        size_t at = 0;
        // The login exchange has a version number of its own, 1, not the 5 of the protocol around
        // it.
        login[at++] = 1;
        login[at++] = (uint8_t)userLength;
        memcpy(login + at, proxy->user, userLength);
        at += userLength;
        login[at++] = (uint8_t)passwordLength;
        memcpy(login + at, proxy->password, passwordLength);
        at += passwordLength;
        bool sent = sendAllRaw(handle, sock, login, at);
        // Wiped before the result is looked at, so the password's copy goes on the failing path as
        // well.
        OPENSSL_cleanse(login, sizeof login);
        if (!sent || !receiveExactly(handle, sock, answer, 2)) {
            return lost(handle);
        }
        if (answer[1] != 0) {
            return failed(handle, "it refused the user and password");
        }
    }
    // Version 5, command 1 (connect) and a reserved zero; the address kind goes into byte 3 and
    // the address starts at byte 4. The size fits the longest case, a length byte with a
    // 255-character name and the port. Host "ab" with port 21 becomes 5 1 0 3 2 'a' 'b' 0 21, nine
    // bytes.
    uint8_t request[4 + 1 + 255 + 2] = {5, 1, 0};
    size_t at = 4;
    uint8_t bytes[16];
    // Literal addresses go as raw bytes even where the proxy resolves names; only what parses as
    // neither family is sent as a name.
    if (inet_pton(AF_INET, host, bytes) == 1) {
        request[3] = 1;
        memcpy(request + at, bytes, 4);
        at += 4;
    } else if (inet_pton(AF_INET6, host, bytes) == 1) {
        request[3] = 4;
        memcpy(request + at, bytes, 16);
        at += 16;
    } else {
        size_t length = strlen(host);
        if (length > 255) {
            return failed(handle, "the server's name is too long for SOCKS5");
        }
        request[3] = 3;
        request[at++] = (uint8_t)length;
        memcpy(request + at, host, length);
        at += length;
    }
    // High byte first, as the protocol wants it: port 2121 is sent as 8 and 73.
    request[at++] = (uint8_t)(port >> 8);
    request[at++] = (uint8_t)port;
    uint8_t head[4];
    if (!sendAllRaw(handle, sock, request, at) || !receiveExactly(handle, sock, head, 4)) {
        return lost(handle);
    }
    if (head[0] != 5) {
        return failed(handle, "its reply is not SOCKS5");
    }
    if (head[1] != 0) {
        char text[96];
        snprintf(text, sizeof text, "it could not reach the server (%s)", socks5Reason(head[1]));
        return failed(handle, text);
    }
    // The address it connected from, which we do not need, then its port.
    size_t rest = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
    // A name has no fixed size; its length comes in one byte ahead of it.
    if (head[3] == 3) {
        uint8_t length;
        if (!receiveExactly(handle, sock, &length, 1)) {
            return lost(handle);
        }
        rest = length;
    } else if (rest == 0) {
        return failed(handle, "its reply names an unknown kind of address");
    }
    uint8_t bound[255 + 2];
    // The address and the two port bytes are unused but must be read off, or they would be taken
    // for the start of the server's greeting.
    return receiveExactly(handle, sock, bound, rest + 2) || lost(handle);
}

bool socks4(FTPHandle *handle, const FTPProxy *proxy, int32_t sock, const char *host,
            uint16_t port) {
    // Version 4, command 1 (connect) and the port, high byte first. Bytes 4 to 7, the address,
    // start as zeros, which the name form below relies on. User "me", host "ab" and port 21 give 4
    // 1 0 21 0 0 0 1 'm' 'e' 0 'a' 'b' 0.
    uint8_t request[8 + 256 + 256] = {4, 1, (uint8_t)(port >> 8), (uint8_t)port};
    size_t at = 8;
    uint8_t address[4];
    bool literal = inet_pton(AF_INET, host, address) == 1;
    // Without remote names connectThroughProxy has already resolved the host to IPv4, so a text
    // that is no IPv4 address cannot be sent.
    if (!literal && !proxy->remoteNames) {
        return failed(handle, "SOCKS4 takes an IPv4 address only");
    }
    if (literal) {
        memcpy(request + 4, address, 4);
    } else {
        // SOCKS4a: the address 0.0.0.x says that the name follows the user.
        request[7] = 1;
    }
    size_t userLength = strlen(proxy->user);
    memcpy(request + at, proxy->user, userLength);
    at += userLength;
    // The user's closing NUL is sent even when there is no user, since the proxy finds the end of
    // the field by it.
    request[at++] = 0;
    if (!literal) {
        size_t length = strlen(host);
        memcpy(request + at, host, length);
        at += length;
        request[at++] = 0;
    }
    uint8_t answer[8];
    if (!sendAllRaw(handle, sock, request, at) || !receiveExactly(handle, sock, answer, 8)) {
        return lost(handle);
    }
    // 0x5A is the SOCKS4 code for a granted request; every other value is treated as a refusal.
    if (answer[1] != 0x5A) {
        return failed(handle, "it could not reach the server (SOCKS4 refusal)");
    }
    return true;
}

// Writes four digits for every three bytes begun, plus a NUL, so `out` needs room for that: 519
// bytes take 693. "a:b" becomes "YTpi" and "a:" becomes "YTo=".
void base64(const char *in, size_t length, char *out) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t at = 0;
    for (size_t index = 0; index < length; index += 3) {
        // The cast to uint8_t keeps a byte above 127 from being sign-extended where char is
        // signed, which would spoil the group's upper bits.
        uint32_t group = (uint32_t)(uint8_t)in[index] << 16;
        if (index + 1 < length) {
            group |= (uint32_t)(uint8_t)in[index + 1] << 8;
        }
        if (index + 2 < length) {
            group |= (uint8_t)in[index + 2];
        }
        out[at++] = digits[group >> 18 & 63];
        out[at++] = digits[group >> 12 & 63];
        out[at++] = index + 1 < length ? digits[group >> 6 & 63] : '=';
        out[at++] = index + 2 < length ? digits[group & 63] : '=';
    }
    out[at] = '\0';
}

bool httpConnect(FTPHandle *handle, const FTPProxy *proxy, int32_t sock, const char *host,
                 uint16_t port) {
    // The host comes without a port, so a colon in it means an IPv6 literal, which needs brackets
    // to keep its colons apart from the port's.
    bool ipv6 = strchr(host, ':') != nullptr;
    char authority[300];
    snprintf(authority, sizeof authority, ipv6 ? "[%s]:%u" : "%s:%u", host, (unsigned)port);
    char credentials[520], encoded[700] = "";
    if (proxy->user[0] != '\0') {
        int length =
            snprintf(credentials, sizeof credentials, "%s:%s", proxy->user, proxy->password);
        base64(credentials, (size_t)length, encoded);
        OPENSSL_cleanse(credentials, sizeof credentials);
    }
    char request[1400];
    // With no user `encoded` is empty and all three optional pieces vanish, leaving just the blank
    // line that ends the request.
    int length =
        snprintf(request, sizeof request, "CONNECT %s HTTP/1.1\r\nHost: %s\r\n%s%s%s\r\n",
                 authority, authority, encoded[0] != '\0' ? "Proxy-Authorization: Basic " : "",
                 encoded, encoded[0] != '\0' ? "\r\n" : "");
    bool sent = sendAllRaw(handle, sock, request, (size_t)length);
    OPENSSL_cleanse(request, sizeof request);
    OPENSSL_cleanse(encoded, sizeof encoded);
    if (!sent) {
        return lost(handle);
    }
    // The reply's head, byte by byte: nothing of the server's first words may be taken here.
    char head[512];
    size_t kept = 0, read = 0;
    char last[4] = {};
    // `last` slides over the four newest bytes; its zeros at the start cannot match, so the loop
    // ends exactly at the blank line.
    while (memcmp(last, "\r\n\r\n", 4) != 0) {
        char c;
        if (read++ >= kMaxProxyReply) {
            return failed(handle, "its reply has no end");
        }
        if (!receiveExactly(handle, sock, &c, 1)) {
            return lost(handle);
        }
        memmove(last, last + 1, 3);
        last[3] = c;
        // Keeps the first 511 bytes, where the status line stands, and reads on past the rest
        // without storing it.
        if (kept + 1 < sizeof head) {
            head[kept++] = c;
        }
    }
    head[kept] = '\0';
    int status = 0;
    // The skipped minor version is not counted by sscanf, so a parsed status gives 1. A reply
    // other than 200 is a refusal.
    if (sscanf(head, "HTTP/1.%*d %d", &status) != 1 || status != 200) {
        char text[160];
        // Cuts the head to its status line, so the recorded text stays on one line.
        head[strcspn(head, "\r\n")] = '\0';
        snprintf(text, sizeof text, "it refused the tunnel (%.100s)", head);
        return failed(handle, text);
    }
    return true;
}

} // namespace

// The caller owns the returned record. Null means failure, with the reason in `why`.
FTPProxy *parseProxyUrl(const char *url, char *why, size_t capacity) {
    const Scheme *scheme = nullptr;
    for (const Scheme &each : kSchemes) {
        if (strncasecmp(url, each.prefix, strlen(each.prefix)) == 0) {
            scheme = &each;
            break;
        }
    }
    if (scheme == nullptr) {
        snprintf(why, capacity, "Proxy URL needs socks5, socks5h, socks4, socks4a or http\n");
        return nullptr;
    }
    FTPProxy *proxy = static_cast<FTPProxy *>(AllocVec(sizeof(FTPProxy), MEMF_CLEAR));
    if (proxy == nullptr) {
        // LIB_FTPSetProxy compares the first nine characters, "No memory", to tell this failure
        // from a bad URL, so the wording must keep them.
        snprintf(why, capacity, "No memory for the proxy\n");
        return nullptr;
    }
    proxy->kind = scheme->kind;
    proxy->remoteNames = scheme->remoteNames;
    proxy->port = scheme->defaultPort;
    const char *rest = url + strlen(scheme->prefix);
    // In "u:p@h:99" after the scheme the authority is all 8 characters: user "u", password "p",
    // and "h:99" left for the host. A '/', '?' or '#' in a password would end it early and has to
    // be escaped.
    size_t authority = strcspn(rest, "/?#");
    // Nothing but a single closing slash may follow the authority.
    bool good = rest[authority] == '\0' || strcmp(rest + authority, "/") == 0;
    const char *at = (const char *)memchr(rest, '@', authority);
    const char *hostStart = rest;
    if (good && at != nullptr) {
        // The first colon divides the two, so a password may contain plain colons but a user may
        // not.
        const char *colon = (const char *)memchr(rest, ':', (size_t)(at - rest));
        size_t userLength = (size_t)((colon != nullptr ? colon : at) - rest);
        good = decodeInto(rest, userLength, proxy->user, sizeof proxy->user) &&
               (colon == nullptr || decodeInto(colon + 1, (size_t)(at - colon - 1), proxy->password,
                                               sizeof proxy->password));
        hostStart = at + 1;
    }
    size_t hostLength = authority - (size_t)(hostStart - rest);
    const char *portText = nullptr;
    if (good && hostLength > 0 && hostStart[0] == '[') {
        const char *close = (const char *)memchr(hostStart, ']', hostLength);
        good = close != nullptr && (size_t)(close - hostStart - 1) < sizeof proxy->host;
        if (good) {
            // No NUL is written here or for a plain name below: the record was allocated
            // zero-filled and the length is checked to be below the field's size.
            memcpy(proxy->host, hostStart + 1, (size_t)(close - hostStart - 1));
            portText = close + 1 < hostStart + hostLength && close[1] == ':' ? close + 2 : nullptr;
            // After the bracket there may be nothing or a colon with a port; "[::1]x" is refused.
            good = close + 1 == hostStart + hostLength || portText != nullptr;
        }
    } else if (good) {
        const char *colon = (const char *)memchr(hostStart, ':', hostLength);
        size_t nameLength = colon != nullptr ? (size_t)(colon - hostStart) : hostLength;
        good = nameLength > 0 && nameLength < sizeof proxy->host;
        if (good) {
            memcpy(proxy->host, hostStart, nameLength);
            portText = colon != nullptr ? colon + 1 : nullptr;
        }
    }
    if (good && portText != nullptr) {
        unsigned value = 0;
        const char *end = hostStart + hostLength;
        // A colon with nothing after it is refused rather than taken as the default port.
        good = portText < end;
        for (const char *digit = portText; good && digit < end; digit++) {
            // The limit is checked at each digit, so `value` never passes 655359 and cannot wrap
            // round, however many digits follow.
            good = *digit >= '0' && *digit <= '9' &&
                   (value = value * 10 + (unsigned)(*digit - '0')) <= 65535;
        }
        good = good && value > 0;
        proxy->port = (uint16_t)value;
    }
    // An empty host, as from "[]", gets this far and is refused here. The record may already hold
    // a decoded password, so it is wiped before it is freed.
    if (!good || proxy->host[0] == '\0') {
        OPENSSL_cleanse(proxy, sizeof *proxy);
        FreeVec(proxy);
        snprintf(why, capacity, "Proxy URL not understood\n");
        return nullptr;
    }
    return proxy;
}

// Leaves the pointer null, so a second call does nothing.
void releaseProxy(FTPHandle *handle) {
    if (handle->proxy != nullptr) {
        OPENSSL_cleanse(handle->proxy, sizeof *handle->proxy);
        FreeVec(handle->proxy);
        handle->proxy = nullptr;
    }
}

// `sock` must already be connected to the proxy, and `port` is in host byte order; the exchanges
// split it into bytes or print it themselves. On false the socket is still open.
bool proxyHandshake(FTPHandle *handle, const FTPProxy *proxy, int32_t sock, const char *host,
                    uint16_t port) {
    switch (proxy->kind) {
    case ProxyKind::Socks5:
        return socks5(handle, proxy, sock, host, port);
    case ProxyKind::Socks4:
        return socks4(handle, proxy, sock, host, port);
    case ProxyKind::Http:
        return httpConnect(handle, proxy, sock, host, port);
    }
    return false;
}

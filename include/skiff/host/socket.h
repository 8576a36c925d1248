/* Host stand-in for the socket service: each OpenLibrary("bsdsocket.library") gives a
 * new instance, a record of operations over POSIX sockets. Every operation takes
 * the instance first; results follow the socket interface (-1 = failure). */
#ifndef SKIFF_HOST_SOCKET_H
#define SKIFF_HOST_SOCKET_H

#include <stdint.h>

#include "skiff/host/exec.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SKIFF_AF_UNSPEC 0
#define SKIFF_AF_INET 2
#define SKIFF_AF_INET6 28
#define SKIFF_SOCK_STREAM 1
#define SKIFF_IPPROTO_TCP 6
#define SKIFF_SOL_SOCKET 0xffff
#define SKIFF_SO_REUSEADDR 4
/* recv flag: take only what has arrived; nothing there gives -1 with errno EAGAIN. */
#define SKIFF_MSG_DONTWAIT 0x80

/* The head every address record starts with; the family byte says which record it is. */
struct SockAddr {
    uint8_t sa_len;
    uint8_t sa_family;
    uint8_t sa_data[14];
};

/* The 16-byte IPv4 address record; port and address in network byte order. */
struct SockAddrIn {
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;
    uint32_t sin_addr;
    uint8_t sin_zero[8];
};

/* The 28-byte IPv6 address record; port and flow label in network byte order. */
struct SockAddrIn6 {
    uint8_t sin6_len;
    uint8_t sin6_family;
    uint16_t sin6_port;
    uint32_t sin6_flowinfo;
    uint8_t sin6_addr[16];
    uint32_t sin6_scope_id;
};

/* Room for an address record of either family. */
typedef union SocketAddress {
    struct SockAddr sa;
    struct SockAddrIn in;
    struct SockAddrIn6 in6;
} SocketAddress;

struct TimeVal {
    int32_t tv_secs;
    int32_t tv_micro;
};

struct HostEnt {
    char *h_name;
    char **h_aliases;
    int32_t h_addrtype;
    int32_t h_length;
    char **h_addr_list;
};

/* Descriptor sets: arrays of 32-bit words, descriptor d is bit (d % 32) of word (d / 32). */
#define SKIFF_FDSET_WORDS(highestDescriptor) ((uint32_t)(highestDescriptor) / 32u + 1u)
#define SKIFF_FD_SET(d, set) ((set)[(uint32_t)(d) / 32u] |= (1u << ((uint32_t)(d) % 32u)))
#define SKIFF_FD_ISSET(d, set) (((set)[(uint32_t)(d) / 32u] >> ((uint32_t)(d) % 32u)) & 1u)

/* One address of a look-up; the list runs in the resolver's order. */
struct AddrInfo {
    int32_t ai_flags;
    int32_t ai_family;
    int32_t ai_socktype;
    int32_t ai_protocol;
    int32_t ai_addrlen;
    char *ai_canonname;
    struct SockAddr *ai_addr;
    struct AddrInfo *ai_next;
};

/* Results of getaddrinfo other than 0. */
#define SKIFF_EAI_NONAME 1 /* no address of the asked family for that name */
#define SKIFF_EAI_FAIL 2   /* the look-up itself failed */
#define SKIFF_EAI_MEMORY 3

struct SocketBase;
struct SocketState; /* host-private: time-out, name look-up storage, lock */

struct SocketBase {
    struct Library lib;
    int32_t (*socket)(struct SocketBase *sb, int32_t domain, int32_t type, int32_t protocol);
    int32_t (*setsockopt)(struct SocketBase *sb, int32_t s, int32_t level, int32_t name,
                          const void *value, int32_t length);
    /* Address records of either family: `length` at least the record's size. Records
     * going out are cut to `*length` bytes, which is then set to the record's size. */
    int32_t (*connect)(struct SocketBase *sb, int32_t s, const struct SockAddr *address,
                       int32_t length);
    int32_t (*bind)(struct SocketBase *sb, int32_t s, const struct SockAddr *address,
                    int32_t length);
    int32_t (*listen)(struct SocketBase *sb, int32_t s, int32_t backlog);
    int32_t (*getsockname)(struct SocketBase *sb, int32_t s, struct SockAddr *address,
                           int32_t *length);
    int32_t (*accept)(struct SocketBase *sb, int32_t s, struct SockAddr *address, int32_t *length);
    int32_t (*send)(struct SocketBase *sb, int32_t s, const void *bytes, int32_t length,
                    int32_t flags);
    int32_t (*recv)(struct SocketBase *sb, int32_t s, void *buffer, int32_t room, int32_t flags);
    int32_t (*shutdown)(struct SocketBase *sb, int32_t s, int32_t how);
    int32_t (*CloseSocket)(struct SocketBase *sb, int32_t s);
    /* -1 failure, 0 time-out, >0 ready; the sets come back holding only ready descriptors.
     * A null timeout waits without limit. The signal mask is accepted and ignored. */
    int32_t (*WaitSelect)(struct SocketBase *sb, int32_t nfds, uint32_t *readSet,
                          uint32_t *writeSet, uint32_t *exceptSet, struct TimeVal *timeout,
                          uint32_t *signalMask);
    uint32_t (*inet_addr)(struct SocketBase *sb, const char *text);
    /* IPv4 only. The entry lives in the instance until its next look-up. */
    struct HostEnt *(*gethostbyname)(struct SocketBase *sb, const char *name);
    struct SocketState *state;
    int32_t (*getpeername)(struct SocketBase *sb, int32_t s, struct SockAddr *address,
                           int32_t *length);
    /* Every address of `node` (a name, or an address literal; an IPv6 literal may stand in
     * brackets) in the resolver's order, of the family in `hints` (null or SKIFF_AF_UNSPEC:
     * the instance's look-up family). `service` is a decimal port or null (port 0). 0 with
     * the list in `*result`, to be released with freeaddrinfo; else a SKIFF_EAI_* code. */
    int32_t (*getaddrinfo)(struct SocketBase *sb, const char *node, const char *service,
                           const struct AddrInfo *hints, struct AddrInfo **result);
    void (*freeaddrinfo)(struct SocketBase *sb, struct AddrInfo *list);
    /* Moves without copying through the caller, for instances whose sockets are system
     * descriptors; null in one that offers none, whose callers use send and recv. `recvpipe`
     * moves up to `length` received bytes of `s` into the pipe descriptor `pipe` (MakePipe,
     * dos.h): the count, 0 at the end of the stream, -1 on failure. `sendfile` sends up to
     * `length` bytes of the file descriptor `file` from its position, which moves on by the
     * count sent: the count, 0 at the end of the file, -1 on failure (a peer gone away: EPIPE,
     * never SIGPIPE). Both wait like recv and send, within the instance's time-out. */
    int32_t (*recvpipe)(struct SocketBase *sb, int32_t s, int32_t pipe, int32_t length);
    int32_t (*sendfile)(struct SocketBase *sb, int32_t s, int32_t file, int32_t length);
};

/* A send/receive time-out in seconds for the sockets this instance creates
 * (0 = none); a timed-out call fails with -1. Connects are bounded by it too. */
void SocketSetTimeout(struct SocketBase *sb, int32_t seconds);
/* The instance's time-out in seconds (0 = none, also for an instance without host state). */
int32_t SocketGetTimeout(struct SocketBase *sb);
/* The time-out given to instances opened from now on (0 = none). Until a program sets
 * another, it is SKIFF_SOCKET_DEFAULT_TIMEOUT, so that a silent peer never holds a
 * program for good. */
void SocketSetDefaultTimeout(int32_t seconds);
#define SKIFF_SOCKET_DEFAULT_TIMEOUT 60
/* The one family getaddrinfo gives addresses of on this instance when the caller asks for
 * none (SKIFF_AF_INET, SKIFF_AF_INET6; SKIFF_AF_UNSPEC = both, the default). */
void SocketSetLookupFamily(struct SocketBase *sb, int32_t family);
/* The look-up family given to instances opened from now on. */
void SocketSetDefaultLookupFamily(int32_t family);

#ifdef __cplusplus
}
#endif

#endif

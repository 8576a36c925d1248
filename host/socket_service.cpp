// The socket service over POSIX sockets: IPv4 stream sockets, address records
// translated to and from sockaddr_in, WaitSelect built on poll so that any
// descriptor number works, and a per-instance name look-up and time-out.
#include "host/socket_service.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

struct SocketState {
    std::atomic<int32_t> timeoutSeconds{0};
    std::mutex lookupLock;
    char hostName[NI_MAXHOST] = {};
    uint32_t address = 0; // network byte order
    char *addressList[2] = {};
    char *aliases[1] = {};
    HostEnt entry = {};
};

namespace {

std::atomic<int32_t> defaultTimeoutSeconds{SKIFF_SOCKET_DEFAULT_TIMEOUT};
std::atomic<int32_t> openInstances{0};

// Gives a new socket the instance's time-out: the socket, or -1 (errno kept) after closing it
// when the time-out cannot be set.
int32_t withTimeout(SocketBase *sb, int fd) {
    int32_t seconds = sb->state->timeoutSeconds.load();
    if (seconds <= 0) {
        return fd;
    }
    timeval limit{};
    limit.tv_sec = seconds;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool toPosixAddress(const SockAddrIn *address, int32_t length, sockaddr_in *out) {
    if (address == nullptr || length < static_cast<int32_t>(sizeof(SockAddrIn))) {
        errno = EINVAL;
        return false;
    }
    if (address->sin_family != SKIFF_AF_INET) {
        errno = EAFNOSUPPORT;
        return false;
    }
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = address->sin_port;
    out->sin_addr.s_addr = address->sin_addr;
    return true;
}

// Writes as much of the record as `*length` allows and sets it to the full size.
void fromPosixAddress(const sockaddr_in &in, SockAddrIn *address, int32_t *length) {
    SockAddrIn record{};
    record.sin_len = sizeof record;
    record.sin_family = SKIFF_AF_INET;
    record.sin_port = in.sin_port;
    record.sin_addr = in.sin_addr.s_addr;
    size_t room = *length < 0 ? 0 : static_cast<size_t>(*length);
    std::memcpy(address, &record, room < sizeof record ? room : sizeof record);
    *length = sizeof record;
}

int32_t openSocket(SocketBase *sb, int32_t domain, int32_t type, int32_t protocol) {
    if (domain != SKIFF_AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (type != SKIFF_SOCK_STREAM) {
        errno = EPROTOTYPE;
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    return fd < 0 ? -1 : withTimeout(sb, fd);
}

int32_t setOption(SocketBase *, int32_t s, int32_t level, int32_t name, const void *value,
                  int32_t length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    // Socket-level options carry the interface's numbers; TCP options match Linux.
    if (level == SKIFF_SOL_SOCKET) {
        if (name != SKIFF_SO_REUSEADDR) {
            errno = ENOPROTOOPT;
            return -1;
        }
        return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, value, static_cast<socklen_t>(length));
    }
    if (level == SKIFF_IPPROTO_TCP) {
        return ::setsockopt(s, IPPROTO_TCP, name, value, static_cast<socklen_t>(length));
    }
    errno = ENOPROTOOPT;
    return -1;
}

// Bounded by the instance's time-out: Linux applies SO_SNDTIMEO to connect.
int32_t connectSocket(SocketBase *, int32_t s, const SockAddrIn *address, int32_t length) {
    sockaddr_in peer;
    if (!toPosixAddress(address, length, &peer)) {
        return -1;
    }
    return ::connect(s, reinterpret_cast<sockaddr *>(&peer), sizeof peer);
}

int32_t bindSocket(SocketBase *, int32_t s, const SockAddrIn *address, int32_t length) {
    sockaddr_in local;
    if (!toPosixAddress(address, length, &local)) {
        return -1;
    }
    return ::bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local);
}

int32_t listenSocket(SocketBase *, int32_t s, int32_t backlog) {
    return ::listen(s, backlog);
}

int32_t socketName(SocketBase *, int32_t s, SockAddrIn *address, int32_t *length) {
    if (address == nullptr || length == nullptr) {
        errno = EFAULT;
        return -1;
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr *>(&local), &size) != 0) {
        return -1;
    }
    fromPosixAddress(local, address, length);
    return 0;
}

int32_t acceptSocket(SocketBase *sb, int32_t s, SockAddrIn *address, int32_t *length) {
    if (address != nullptr && length == nullptr) {
        errno = EFAULT;
        return -1;
    }
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    int fd;
    do {
        fd = ::accept4(s, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 || withTimeout(sb, fd) < 0) {
        return -1;
    }
    if (address != nullptr) {
        fromPosixAddress(peer, address, length);
    }
    return fd;
}

// A peer that has gone away gives -1 (EPIPE), never SIGPIPE.
int32_t sendBytes(SocketBase *, int32_t s, const void *bytes, int32_t length, int32_t flags) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t sent;
    do {
        sent = ::send(s, bytes, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return static_cast<int32_t>(sent);
}

int32_t receiveBytes(SocketBase *, int32_t s, void *buffer, int32_t room, int32_t flags) {
    if (room < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t received;
    do {
        received = ::recv(s, buffer, static_cast<size_t>(room), flags);
    } while (received < 0 && errno == EINTR);
    return static_cast<int32_t>(received);
}

int32_t shutdownSocket(SocketBase *, int32_t s, int32_t how) {
    return ::shutdown(s, how);
}

int32_t closeSocket(SocketBase *, int32_t s) {
    return ::close(s);
}

bool descriptorIn(const uint32_t *set, int32_t d) {
    return set != nullptr && SKIFF_FD_ISSET(d, set);
}

// Milliseconds left until `deadline` for poll, rounded up so that it never returns early.
int pollMilliseconds(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

int32_t waitSelect(SocketBase *, int32_t nfds, uint32_t *readSet, uint32_t *writeSet,
                   uint32_t *exceptSet, TimeVal *timeout, uint32_t *) {
    if (nfds < 0 || (timeout != nullptr && (timeout->tv_secs < 0 || timeout->tv_micro < 0 ||
                                            timeout->tv_micro >= 1000000))) {
        errno = EINVAL;
        return -1;
    }
    size_t watched = 0;
    for (int32_t d = 0; d < nfds; d++) {
        if (descriptorIn(readSet, d) || descriptorIn(writeSet, d) || descriptorIn(exceptSet, d)) {
            watched++;
        }
    }
    std::unique_ptr<pollfd[]> polled(new (std::nothrow) pollfd[watched ? watched : 1]);
    if (!polled) {
        errno = ENOMEM;
        return -1;
    }
    size_t count = 0;
    for (int32_t d = 0; d < nfds && count < watched; d++) {
        short events = (descriptorIn(readSet, d) ? POLLIN : 0) |
                       (descriptorIn(writeSet, d) ? POLLOUT : 0) |
                       (descriptorIn(exceptSet, d) ? POLLPRI : 0);
        if (events != 0) {
            polled[count++] = pollfd{d, events, 0};
        }
    }

    auto deadline = std::chrono::steady_clock::time_point::max();
    if (timeout != nullptr) {
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout->tv_secs) +
                   std::chrono::microseconds(timeout->tv_micro);
    }
    int ready;
    do {
        ready = ::poll(polled.get(), watched, timeout ? pollMilliseconds(deadline) : -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return -1;
    }

    // The sets come back holding only what is ready, counted per set as select does;
    // an error or hang-up counts as readable (and an error as writable).
    uint32_t words = nfds == 0 ? 0 : SKIFF_FDSET_WORDS(nfds - 1);
    for (uint32_t *set : {readSet, writeSet, exceptSet}) {
        if (set != nullptr) {
            std::memset(set, 0, words * sizeof *set);
        }
    }
    int32_t marked = 0;
    for (size_t i = 0; i < watched; i++) {
        const pollfd &entry = polled[i];
        if (entry.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        if ((entry.events & POLLIN) && (entry.revents & (POLLIN | POLLHUP | POLLERR))) {
            SKIFF_FD_SET(entry.fd, readSet);
            marked++;
        }
        if ((entry.events & POLLOUT) && (entry.revents & (POLLOUT | POLLERR))) {
            SKIFF_FD_SET(entry.fd, writeSet);
            marked++;
        }
        if ((entry.events & POLLPRI) && (entry.revents & POLLPRI)) {
            SKIFF_FD_SET(entry.fd, exceptSet);
            marked++;
        }
    }
    return marked;
}

// "255.255.255.255" gives the same all-ones value as a text that is not an address.
uint32_t inetAddress(SocketBase *, const char *text) {
    return text == nullptr ? INADDR_NONE : ::inet_addr(text);
}

HostEnt *lookUpHost(SocketBase *sb, const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) {
        return nullptr;
    }
    uint32_t address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);

    SocketState *state = sb->state;
    std::lock_guard<std::mutex> guard(state->lookupLock);
    std::snprintf(state->hostName, sizeof state->hostName, "%s", name);
    state->address = address;
    state->addressList[0] = reinterpret_cast<char *>(&state->address);
    state->addressList[1] = nullptr;
    state->aliases[0] = nullptr;
    state->entry.h_name = state->hostName;
    state->entry.h_aliases = state->aliases;
    state->entry.h_addrtype = SKIFF_AF_INET;
    state->entry.h_length = sizeof state->address;
    state->entry.h_addr_list = state->addressList;
    return &state->entry;
}

} // namespace

SocketBase *openSocketService() {
    std::unique_ptr<SocketState> state(new (std::nothrow) SocketState);
    SocketBase *sb = new (std::nothrow) SocketBase{};
    if (!state || sb == nullptr) {
        delete sb;
        return nullptr;
    }
    state->timeoutSeconds.store(defaultTimeoutSeconds.load());
    sb->lib.lib_Node.ln_Name = const_cast<char *>(socketServiceName);
    sb->lib.lib_Node.ln_Type = NT_LIBRARY;
    sb->lib.posSize = sizeof *sb;
    sb->lib.version = socketServiceVersion;
    sb->lib.idString = "bsdsocket.library 4.0 (POSIX host)";
    sb->lib.openCount = 1;
    sb->socket = openSocket;
    sb->setsockopt = setOption;
    sb->connect = connectSocket;
    sb->bind = bindSocket;
    sb->listen = listenSocket;
    sb->getsockname = socketName;
    sb->accept = acceptSocket;
    sb->send = sendBytes;
    sb->recv = receiveBytes;
    sb->shutdown = shutdownSocket;
    sb->CloseSocket = closeSocket;
    sb->WaitSelect = waitSelect;
    sb->inet_addr = inetAddress;
    sb->gethostbyname = lookUpHost;
    sb->state = state.release();
    openInstances.fetch_add(1);
    return sb;
}

void closeSocketService(SocketBase *sb) {
    if (sb == nullptr) {
        return;
    }
    openInstances.fetch_sub(1);
    delete sb->state;
    delete sb;
}

extern "C" void SocketSetTimeout(SocketBase *sb, int32_t seconds) {
    if (sb != nullptr && sb->state != nullptr) {
        sb->state->timeoutSeconds.store(seconds < 0 ? 0 : seconds);
    }
}

extern "C" int32_t SocketGetTimeout(SocketBase *sb) {
    return sb != nullptr && sb->state != nullptr ? sb->state->timeoutSeconds.load() : 0;
}

extern "C" void SocketSetDefaultTimeout(int32_t seconds) {
    defaultTimeoutSeconds.store(seconds < 0 ? 0 : seconds);
}

extern "C" int32_t HostOpenSocketInstances(void) {
    return openInstances.load();
}

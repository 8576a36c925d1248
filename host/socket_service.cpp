// The socket service over POSIX sockets: IPv4 and IPv6 stream sockets, address records
// translated to and from the POSIX ones, WaitSelect built on poll so that any descriptor
// number works, and a per-instance name look-up, look-up family and time-out.
#include "host/socket_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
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

// Puts a table of socket functions over POSIX calls. openSocketService fills a SocketBase with the
// functions below and attaches a SocketState. Most functions take the interface's records and
// constants, translate them, make one kind of system call and answer -1 with errno on failure;
// look-ups answer null or a SKIFF_EAI code instead. The process-wide defaults are copied into an
// instance when it opens, so later changes to them reach only later instances. The time-out is put
// on a socket when it is created or accepted. Descriptors are not recorded, so closing an instance
// closes none of them.
struct SocketState {
    // Whole seconds; 0 means no limit. Atomic, so it can change while another thread opens
    // sockets, and sockets already open keep the limit they were given.
    std::atomic<int32_t> timeoutSeconds{0};
    // Holds only SKIFF_AF_UNSPEC, SKIFF_AF_INET or SKIFF_AF_INET6, because both setters pass their
    // value through knownFamily.
    std::atomic<int32_t> lookupFamily{SKIFF_AF_UNSPEC};
    // Held while lookUpHost fills the fields below, and released before the caller reads them.
    std::mutex lookupLock;
    char hostName[NI_MAXHOST] = {};
    uint32_t address = 0; // network byte order
    // A null-terminated list of one: slot 0 points at `address` above, slot 1 ends the list.
    char *addressList[2] = {};
    char *aliases[1] = {};
    HostEnt entry = {};
};

namespace {

std::atomic<int32_t> defaultTimeoutSeconds{SKIFF_SOCKET_DEFAULT_TIMEOUT};
std::atomic<int32_t> defaultLookupFamily{SKIFF_AF_UNSPEC};

// Gives a new socket the instance's time-out: the socket, or -1 (errno kept) after closing it
// when the time-out cannot be set.
int32_t withTimeout(SocketBase *sb, int fd) {
    int32_t seconds = sb->state->timeoutSeconds.load();
    // Without a positive limit the socket keeps the system's own blocking behaviour.
    if (seconds <= 0) {
        return fd;
    }
    timeval limit{};
    limit.tv_sec = seconds;
    // The receive limit also bounds accept and the send limit also bounds connect, so both are
    // needed to cover every blocking call on the socket.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        // close may overwrite errno, and the caller is to see why setsockopt failed.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The POSIX form of an address record of either family; false (errno set) for a record that
// is missing, shorter than its family's size or of another family.
bool toPosixAddress(const SockAddr *address, int32_t length, sockaddr_storage *out,
                    socklen_t *size) {
    // The common header must fit before sa_family can be read; each branch then checks its own,
    // full record size.
    if (address == nullptr || length < static_cast<int32_t>(sizeof(SockAddr))) {
        errno = EINVAL;
        return false;
    }
    std::memset(out, 0, sizeof *out);
    if (address->sa_family == SKIFF_AF_INET) {
        if (length < static_cast<int32_t>(sizeof(SockAddrIn))) {
            errno = EINVAL;
            return false;
        }
        // Copied into a local record instead of read through a cast pointer, so the caller's
        // buffer needs no special alignment. Port and address move across without byte swapping:
        // both sides hold them in network byte order.
        SockAddrIn record;
        std::memcpy(&record, address, sizeof record);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = record.sin_port;
        in.sin_addr.s_addr = record.sin_addr;
        std::memcpy(out, &in, sizeof in);
        *size = sizeof in;
        return true;
    }
    if (address->sa_family == SKIFF_AF_INET6) {
        if (length < static_cast<int32_t>(sizeof(SockAddrIn6))) {
            errno = EINVAL;
            return false;
        }
        SockAddrIn6 record;
        std::memcpy(&record, address, sizeof record);
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = record.sin6_port;
        in6.sin6_flowinfo = record.sin6_flowinfo;
        std::memcpy(&in6.sin6_addr, record.sin6_addr, sizeof record.sin6_addr);
        in6.sin6_scope_id = record.sin6_scope_id;
        std::memcpy(out, &in6, sizeof in6);
        *size = sizeof in6;
        return true;
    }
    // A well-formed record of an unknown family gets a different errno from a short one, which is
    // EINVAL.
    errno = EAFNOSUPPORT;
    return false;
}

// The interface's record of a POSIX address; false for a family it has no record for.
bool fromPosixAddress(const sockaddr *in, SocketAddress *record) {
    // Clears the whole union, so bytes that the chosen family leaves unset do not carry old memory
    // to the caller.
    std::memset(record, 0, sizeof *record);
    if (in->sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, in, sizeof v4);
        // copyOut and lookUpAddresses read this size back through sa.sa_len, so both branches must
        // set it.
        record->in.sin_len = sizeof record->in;
        record->in.sin_family = SKIFF_AF_INET;
        record->in.sin_port = v4.sin_port;
        record->in.sin_addr = v4.sin_addr.s_addr;
        return true;
    }
    if (in->sa_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, in, sizeof v6);
        record->in6.sin6_len = sizeof record->in6;
        record->in6.sin6_family = SKIFF_AF_INET6;
        record->in6.sin6_port = v6.sin6_port;
        record->in6.sin6_flowinfo = v6.sin6_flowinfo;
        std::memcpy(record->in6.sin6_addr, &v6.sin6_addr, sizeof record->in6.sin6_addr);
        record->in6.sin6_scope_id = v6.sin6_scope_id;
        return true;
    }
    return false;
}

// Writes as much of the record as `*length` allows and sets it to the record's full size;
// false (EAFNOSUPPORT) for a family the interface has no record for.
bool copyOut(const sockaddr_storage &in, SockAddr *address, int32_t *length) {
    SocketAddress record;
    if (!fromPosixAddress(reinterpret_cast<const sockaddr *>(&in), &record)) {
        errno = EAFNOSUPPORT;
        return false;
    }
    // A negative length counts as no room. With a 16-byte record and *length 8, 8 bytes are
    // written and *length becomes 16, which tells the caller that the record was cut.
    size_t room = *length < 0 ? 0 : static_cast<size_t>(*length);
    size_t full = record.sa.sa_len;
    std::memcpy(address, &record, room < full ? room : full);
    *length = static_cast<int32_t>(full);
    return true;
}

// Gives -1 for every other value, SKIFF_AF_UNSPEC included, so lookUpAddresses handles that one
// before it asks here.
int posixFamily(int32_t family) {
    switch (family) {
    case SKIFF_AF_INET:
        return AF_INET;
    case SKIFF_AF_INET6:
        return AF_INET6;
    default:
        return -1;
    }
}

// Only stream sockets of the two known families get through; the rest are refused with errno set
// before any system call. The protocol number is passed on as it is.
int32_t openSocket(SocketBase *sb, int32_t domain, int32_t type, int32_t protocol) {
    int family = posixFamily(domain);
    if (family < 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (type != SKIFF_SOCK_STREAM) {
        errno = EPROTOTYPE;
        return -1;
    }
    // SOCK_CLOEXEC sets the flag in the same step as the creation, so a program started by another
    // thread in between cannot inherit the descriptor.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    return fd < 0 ? -1 : withTimeout(sb, fd);
}

// Two levels are known. Everything else is refused here, so an interface number cannot reach the
// system as some unrelated POSIX option.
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
int32_t connectSocket(SocketBase *, int32_t s, const SockAddr *address, int32_t length) {
    sockaddr_storage peer;
    socklen_t size;
    if (!toPosixAddress(address, length, &peer, &size)) {
        return -1;
    }
    // Not repeated after EINTR, unlike accept, send and recv: an interrupted connect goes on in
    // the background, and a second call would report that instead of starting afresh.
    return ::connect(s, reinterpret_cast<sockaddr *>(&peer), size);
}

// A bad record fails in toPosixAddress, before the socket is touched, with EINVAL or EAFNOSUPPORT.
int32_t bindSocket(SocketBase *, int32_t s, const SockAddr *address, int32_t length) {
    sockaddr_storage local;
    socklen_t size;
    if (!toPosixAddress(address, length, &local, &size)) {
        return -1;
    }
    return ::bind(s, reinterpret_cast<sockaddr *>(&local), size);
}

int32_t listenSocket(SocketBase *, int32_t s, int32_t backlog) {
    return ::listen(s, backlog);
}

using NameQuery = int (*)(int, sockaddr *, socklen_t *);

// Shared body of socketName and peerName, which differ only in the system call passed as `query`.
// The system writes into a full sockaddr_storage, so a short caller buffer cuts the record only in
// copyOut.
int32_t queryName(NameQuery query, int32_t s, SockAddr *address, int32_t *length) {
    if (address == nullptr || length == nullptr) {
        errno = EFAULT;
        return -1;
    }
    sockaddr_storage name{};
    socklen_t size = sizeof name;
    if (query(s, reinterpret_cast<sockaddr *>(&name), &size) != 0 ||
        !copyOut(name, address, length)) {
        return -1;
    }
    return 0;
}

int32_t socketName(SocketBase *, int32_t s, SockAddr *address, int32_t *length) {
    return queryName(::getsockname, s, address, length);
}

int32_t peerName(SocketBase *, int32_t s, SockAddr *address, int32_t *length) {
    return queryName(::getpeername, s, address, length);
}

// A null address means that the caller does not want the peer; length is then ignored. An address
// without a length is refused before a connection is taken from the queue.
int32_t acceptSocket(SocketBase *sb, int32_t s, SockAddr *address, int32_t *length) {
    if (address != nullptr && length == nullptr) {
        errno = EFAULT;
        return -1;
    }
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    int fd;
    // Only a signal repeats the call. An expired time-out arrives as EAGAIN and ends the loop.
    do {
        fd = ::accept4(s, reinterpret_cast<sockaddr *>(&peer), &size, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // withTimeout closes the new socket itself when it fails, so nothing is left to close here.
    if (fd < 0 || withTimeout(sb, fd) < 0) {
        return -1;
    }
    // The caller gets no descriptor on this path, so the accepted connection has to be closed here
    // or it would stay open unreachable.
    if (address != nullptr && !copyOut(peer, address, length)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A peer that has gone away gives -1 (EPIPE), never SIGPIPE.
int32_t sendBytes(SocketBase *, int32_t s, const void *bytes, int32_t length, int32_t flags) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    // May send less than asked, and the caller must send the rest. EINTR comes only when nothing
    // was sent yet, so the repeat cannot send bytes twice.
    ssize_t sent;
    do {
        sent = ::send(s, bytes, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // The count is at most `length`, so it fits in 32 bits.
    return static_cast<int32_t>(sent);
}

int32_t receiveBytes(SocketBase *, int32_t s, void *buffer, int32_t room, int32_t flags) {
    if (room < 0) {
        errno = EINVAL;
        return -1;
    }
    // Takes the interface's don't-wait bit out and puts the system's in its place; the other flag
    // bits pass unchanged.
    int native =
        (flags & ~SKIFF_MSG_DONTWAIT) | ((flags & SKIFF_MSG_DONTWAIT) != 0 ? MSG_DONTWAIT : 0);
    ssize_t received;
    do {
        received = ::recv(s, buffer, static_cast<size_t>(room), native);
    } while (received < 0 && errno == EINTR);
    // With room above 0, a result of 0 means that the peer has ended its sending side. -1 with
    // EAGAIN means that the time-out ran out or that nothing was there for a don't-wait call.
    return static_cast<int32_t>(received);
}

int32_t shutdownSocket(SocketBase *, int32_t s, int32_t how) {
    return ::shutdown(s, how);
}

// Called once even after EINTR: Linux has released the number by then, and a second close could
// hit a descriptor that another thread has just been given.
int32_t closeSocket(SocketBase *, int32_t s) {
    return ::close(s);
}

// A null set holds nothing, which lets waitSelect treat its three sets alike. The set must have a
// word for d; callers pass only d below nfds.
bool descriptorIn(const uint32_t *set, int32_t d) {
    return set != nullptr && SKIFF_FD_ISSET(d, set);
}

// Milliseconds left until `deadline` for poll, rounded up so that it never returns early.
int pollMilliseconds(std::chrono::steady_clock::time_point deadline) {
    // With 0.2 ms left this gives 1; cutting it to 0 would end the wait before the deadline.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline poll gets 0 and looks once without waiting; a negative number would make
    // it wait without end.
    if (left.count() <= 0) {
        return 0;
    }
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// Runs in four steps: count the requested descriptors, list them for poll, wait, then rewrite the
// sets with what is ready. As with select, nfds is one above the highest descriptor looked at, a
// null timeout waits without limit and a zero one only looks. The caller's TimeVal is not changed.
int32_t waitSelect(SocketBase *, int32_t nfds, uint32_t *readSet, uint32_t *writeSet,
                   uint32_t *exceptSet, TimeVal *timeout, uint32_t *) {
    if (nfds < 0 || (timeout != nullptr && (timeout->tv_secs < 0 || timeout->tv_micro < 0 ||
                                            timeout->tv_micro >= 1000000))) {
        errno = EINVAL;
        return -1;
    }
    // The sets are read a word at a time, so that a wait on one high descriptor does not test
    // every one below it; the few descriptors of a usual wait are polled from the stack.
    uint32_t words = nfds == 0 ? 0 : SKIFF_FDSET_WORDS(nfds - 1);
    auto wordOf = [](const uint32_t *set, uint32_t word) { return set ? set[word] : 0u; };
    // Counts a descriptor once even when it is in several sets. Bits at or above nfds in the last
    // word are counted too, so this is an upper bound that sizes the array; the exact number
    // replaces it below.
    size_t watched = 0;
    for (uint32_t word = 0; word < words; word++) {
        uint32_t any = wordOf(readSet, word) | wordOf(writeSet, word) | wordOf(exceptSet, word);
        watched += static_cast<size_t>(__builtin_popcount(any));
    }
    constexpr size_t kStackPolled = 16;
    pollfd stackPolled[kStackPolled];
    std::unique_ptr<pollfd[]> allocated;
    pollfd *polled = stackPolled;
    if (watched > kStackPolled) {
        // A failed allocation becomes ENOMEM here instead of an exception passing through the
        // function table.
        allocated.reset(new (std::nothrow) pollfd[watched]);
        if (!allocated) {
            errno = ENOMEM;
            return -1;
        }
        polled = allocated.get();
    }
    size_t count = 0;
    for (uint32_t word = 0; word < words; word++) {
        uint32_t any = wordOf(readSet, word) | wordOf(writeSet, word) | wordOf(exceptSet, word);
        while (any != 0) {
            // Takes the lowest set bit, and the next line clears it. With `any` 0x28 in word 1,
            // bit 3 gives descriptor 35 and leaves 0x20, then bit 5 gives descriptor 37.
            int bit = __builtin_ctz(any);
            any &= any - 1;
            int32_t d = static_cast<int32_t>(word * 32 + static_cast<uint32_t>(bit));
            // Bits come in rising order, so the first one at nfds or above ends the last word.
            if (d >= nfds) {
                break;
            }
            // One poll entry carries the requests of all three sets for this descriptor.
            short events = (descriptorIn(readSet, d) ? POLLIN : 0) |
                           (descriptorIn(writeSet, d) ? POLLOUT : 0) |
                           (descriptorIn(exceptSet, d) ? POLLPRI : 0);
            polled[count++] = pollfd{d, events, 0};
        }
    }
    watched = count;

    // Only a filler for a null timeout: poll is then given -1 and the deadline is not read.
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (timeout != nullptr) {
        // Fixed once before the loop, so a signal does not restart the wait: 5 s interrupted after
        // 2 s goes on for 3 s. The steady clock ignores changes of the system's date.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout->tv_secs) +
                   std::chrono::microseconds(timeout->tv_micro);
    }
    int ready;
    do {
        ready = ::poll(polled, watched, timeout ? pollMilliseconds(deadline) : -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return -1;
    }

    // The sets come back holding only what is ready, counted per set as select does;
    // an error or hang-up counts as readable (and an error as writable).
    for (uint32_t *set : {readSet, writeSet, exceptSet}) {
        // Cleared only after poll has succeeded, so a failed poll leaves the caller's sets as they
        // were. On a time-out they come back empty and the result is 0.
        if (set != nullptr) {
            std::memset(set, 0, words * sizeof *set);
        }
    }
    // Counts marks, not descriptors: one that is both readable and writable adds 2.
    int32_t marked = 0;
    for (size_t i = 0; i < watched; i++) {
        const pollfd &entry = polled[i];
        // A number that is not an open descriptor fails the whole call, as in select. The sets no
        // longer hold the caller's request by then.
        if (entry.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        // poll reports errors and hang-ups unasked, so the requested events are tested too. That
        // also keeps SKIFF_FD_SET from a null set, since an event is requested only for a
        // descriptor found in its set.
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
    // The result is in network byte order, ready for sin_addr.
    return text == nullptr ? INADDR_NONE : ::inet_addr(text);
}

// IPv4 only, whatever the instance's look-up family. The result lives in the instance: the next
// look-up on it overwrites the entry and closeSocketService frees it, so the caller copies what it
// wants to keep.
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
    // Takes the first address only. The cast holds because the hints ask for AF_INET alone.
    uint32_t address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);

    SocketState *state = sb->state;
    // Taken after the resolver has answered, so a slow look-up does not hold up another thread's.
    std::lock_guard<std::mutex> guard(state->lookupLock);
    // Keeps the name as asked for, not a canonical one, cut to the buffer if it is longer.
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

// One entry of a look-up's list with its address record in the same block.
struct AddressEntry {
    // Must stay the first member: releaseAddresses turns a pointer to it back into a pointer to
    // the whole entry.
    AddrInfo info;
    SocketAddress address;
};

// Takes only lists made by lookUpAddresses, or null. The next pointer is read before its entry is
// deleted.
void releaseAddresses(SocketBase *, AddrInfo *list) {
    while (list != nullptr) {
        AddrInfo *next = list->ai_next;
        delete reinterpret_cast<AddressEntry *>(list);
        list = next;
    }
}

// The resolver's list in the interface's records, in its order; duplicates the resolver
// gives for other socket types are not asked for (SOCK_STREAM only).
int32_t lookUpAddresses(SocketBase *sb, const char *node, const char *service,
                        const AddrInfo *hints, AddrInfo **result) {
    if (result == nullptr) {
        return SKIFF_EAI_FAIL;
    }
    *result = nullptr;
    // *result is already null here, so every failure from this point on leaves the caller with an
    // empty list.
    if (node == nullptr) {
        return SKIFF_EAI_NONAME;
    }
    // Only the family is read from the hints. One named there wins over the instance's setting,
    // which fills in when it is left open.
    int32_t family = hints != nullptr ? hints->ai_family : SKIFF_AF_UNSPEC;
    if (family == SKIFF_AF_UNSPEC) {
        family = sb->state->lookupFamily.load();
    }
    addrinfo posixHints{};
    posixHints.ai_socktype = SOCK_STREAM;
    posixHints.ai_family = family == SKIFF_AF_UNSPEC ? AF_UNSPEC : posixFamily(family);
    if (posixHints.ai_family < 0) {
        return SKIFF_EAI_NONAME;
    }
    // "[::1]" is the literal ::1: brackets hold an IPv6 address and nothing else.
    char name[NI_MAXHOST];
    size_t length = std::strlen(node);
    // A name that exactly fills the buffer is refused too, because the terminator needs the last
    // byte.
    if (length >= sizeof name) {
        return SKIFF_EAI_NONAME;
    }
    std::memcpy(name, node, length + 1);
    if (length >= 2 && name[0] == '[' && name[length - 1] == ']') {
        if (family == SKIFF_AF_INET) {
            return SKIFF_EAI_NONAME;
        }
        // For "[::1]", length 5, the 3 inner characters move to the front and the terminator goes
        // to index 3. memmove is needed because source and target overlap.
        std::memmove(name, name + 1, length - 2);
        name[length - 2] = '\0';
        // Bracketed text must be a literal address: this flag makes anything else fail without a
        // query to a name server.
        posixHints.ai_flags |= AI_NUMERICHOST;
        posixHints.ai_family = AF_INET6;
    }
    addrinfo *found = nullptr;
    int failed = ::getaddrinfo(name, service, &posixHints, &found);
    if (failed != 0) {
        // Failures that mean no such name or no address of that family become NONAME. The rest, a
        // temporary failure included, become FAIL.
        return failed == EAI_MEMORY ? SKIFF_EAI_MEMORY
               : failed == EAI_NONAME || failed == EAI_NODATA || failed == EAI_ADDRFAMILY ||
                       failed == EAI_FAMILY
                   ? SKIFF_EAI_NONAME
                   : SKIFF_EAI_FAIL;
    }
    AddrInfo *head = nullptr;
    // Points at the link to fill next, first `head` and then the last entry's ai_next, so the
    // order is kept without a special case for the first entry.
    AddrInfo **tail = &head;
    for (addrinfo *at = found; at != nullptr; at = at->ai_next) {
        // The braces zero the entry, so the last ai_next is null and ends the list.
        auto *entry = new (std::nothrow) AddressEntry{};
        if (entry == nullptr) {
            ::freeaddrinfo(found);
            releaseAddresses(sb, head);
            return SKIFF_EAI_MEMORY;
        }
        // An address of a family without a record is left out and the rest of the list is still
        // built.
        if (!fromPosixAddress(at->ai_addr, &entry->address)) {
            delete entry;
            continue;
        }
        entry->info.ai_family = entry->address.sa.sa_family;
        entry->info.ai_socktype = SKIFF_SOCK_STREAM;
        entry->info.ai_protocol = SKIFF_IPPROTO_TCP;
        entry->info.ai_addrlen = entry->address.sa.sa_len;
        // Points into the same block, so deleting the entry frees the address with it.
        entry->info.ai_addr = &entry->address.sa;
        *tail = &entry->info;
        tail = &entry->info.ai_next;
    }
    ::freeaddrinfo(found);
    // Reached when every address was left out; success always comes with at least one entry.
    if (head == nullptr) {
        return SKIFF_EAI_NONAME;
    }
    *result = head;
    return 0;
}

int32_t receiveIntoPipe(SocketBase *, int32_t s, int32_t pipe, int32_t length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t moved;
    do {
        moved = ::splice(s, nullptr, pipe, nullptr, static_cast<size_t>(length), SPLICE_F_MOVE);
    } while (moved < 0 && errno == EINTR);
    return static_cast<int32_t>(moved);
}

// sendfile has no MSG_NOSIGNAL: SIGPIPE is blocked around it, and one it raised is taken
// back before the mask is restored, unless it was already pending for someone else.
int32_t sendFromFile(SocketBase *, int32_t s, int32_t file, int32_t length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    sigset_t brokenPipe, previous, pending;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
    ssize_t sent;
    do {
        sent = ::sendfile(s, file, nullptr, static_cast<size_t>(length));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno == EPIPE && !alreadyPending) {
        int saved = errno;
        const timespec noWait{};
        while (sigtimedwait(&brokenPipe, nullptr, &noWait) < 0 && errno == EINTR) {
        }
        errno = saved;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return static_cast<int32_t>(sent);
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
    state->lookupFamily.store(defaultLookupFamily.load());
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
    sb->getpeername = peerName;
    sb->getaddrinfo = lookUpAddresses;
    sb->freeaddrinfo = releaseAddresses;
    sb->recvpipe = receiveIntoPipe;
    sb->sendfile = sendFromFile;
    sb->state = state.release();
    return sb;
}

void closeSocketService(SocketBase *sb) {
    if (sb == nullptr) {
        return;
    }
    delete sb->state;
    delete sb;
}

// Holds for sockets opened or accepted from now on. A negative number is stored as 0, no limit.
extern "C" void SocketSetTimeout(SocketBase *sb, int32_t seconds) {
    if (sb != nullptr && sb->state != nullptr) {
        sb->state->timeoutSeconds.store(seconds < 0 ? 0 : seconds);
    }
}

// 0 stands both for no limit and for a missing instance.
extern "C" int32_t SocketGetTimeout(SocketBase *sb) {
    return sb != nullptr && sb->state != nullptr ? sb->state->timeoutSeconds.load() : 0;
}

// Changes only instances opened afterwards.
extern "C" void SocketSetDefaultTimeout(int32_t seconds) {
    defaultTimeoutSeconds.store(seconds < 0 ? 0 : seconds);
}

namespace {

// Turns an unknown number into "no preference", so a stored setting cannot make lookUpAddresses
// fail as an unsupported family.
int32_t knownFamily(int32_t family) {
    return family == SKIFF_AF_INET || family == SKIFF_AF_INET6 ? family : SKIFF_AF_UNSPEC;
}

} // namespace

// Used by lookUpAddresses from its next call, and only where the hints name no family; lookUpHost
// does not read it.
extern "C" void SocketSetLookupFamily(SocketBase *sb, int32_t family) {
    if (sb != nullptr && sb->state != nullptr) {
        sb->state->lookupFamily.store(knownFamily(family));
    }
}

// Copied by openSocketService, so open instances keep their own setting.
extern "C" void SocketSetDefaultLookupFamily(int32_t family) {
    defaultLookupFamily.store(knownFamily(family));
}

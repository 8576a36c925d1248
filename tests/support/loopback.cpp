/*
 * Moves bytes over non-blocking TCP sockets, with poll doing the waiting. The send and receive
 * calls try the socket first and go to waitFor only when it is not ready, while acceptOne waits
 * before it accepts. waitFor polls the socket together with the eventfd of the StopSignal, so one
 * raise() ends waits in several threads. Deadlines are points in time, not durations, so a retry
 * after partial progress gets only the time left. An outcome other than ok goes back to the caller
 * as it is.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace skifftest {

namespace {

// A dotted IPv4 or a textual IPv6 address; `length` is the size of the record filled.
bool toAddress(const std::string &text, int port, sockaddr_storage &address, socklen_t &length) {
    std::memset(&address, 0, sizeof address);
    if (text.find(':') != std::string::npos) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
        return inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1;
    }
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
    return inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1;
}

// Rounds up, so 0.3 ms left becomes 1: rounding down would make waitFor time out early. A passed
// deadline gives 0, because poll takes a negative timeout as no limit.
int remainingMs(Deadline deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
    if (fd_ >= 0)
        close(fd_);
}

void StopSignal::raise() {
    // The flag is set before the write, so a thread woken by the descriptor already finds raised()
    // true.
    raised_.store(true);
    uint64_t one = 1;
    // The counter is never read back, so the descriptor stays readable for every later wait.
    if (write(fd_, &one, sizeof one) < 0) {
        // Nothing to do: the flag alone still ends every wait at its next wake-up.
    }
}

// The stop is checked before the socket, both ahead of the poll and after it, so a busy socket
// cannot hide it. With the deadline already passed, poll still runs once with timeout 0 and can
// report a ready socket.
Outcome waitFor(int fd, short events, Deadline deadline, const StopSignal &stop) {
    for (;;) {
        if (stop.raised())
            return Outcome::stopped;
        int timeout = remainingMs(deadline);
        pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
        int ready = poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Outcome::failed;
        }
        if (fds[1].revents != 0)
            return Outcome::stopped;
        if (fds[0].revents != 0)
            return Outcome::ok;
        // Only a poll that was given no time counts as timed out; after any other empty poll the
        // loop measures the time left again.
        if (timeout == 0)
            return Outcome::timedOut;
    }
}

// Here ok means that the whole time has passed. The result of poll is not used, since the next
// round looks at the flag and the clock again.
Outcome pause(int ms, const StopSignal &stop) {
    Deadline deadline = deadlineIn(ms);
    for (;;) {
        if (stop.raised())
            return Outcome::stopped;
        int timeout = remainingMs(deadline);
        if (timeout == 0)
            return Outcome::ok;
        pollfd wake = {stop.fd(), POLLIN, 0};
        poll(&wake, 1, timeout);
    }
}

int listenOn(const std::string &address, std::string &error) {
    sockaddr_storage where;
    socklen_t size;
    if (!toAddress(address, 0, where, size)) {
        error = "not an IP address: " + address;
        return -1;
    }
    int fd = socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&where), size) < 0 || listen(fd, 8) < 0) {
        // The text is built before close, which may change errno.
        error = "cannot listen on " + address + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int localPort(int fd) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) < 0)
        return 0;
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

// A client can vanish between poll and accept4, which then gives EAGAIN or ECONNABORTED; the loop
// waits for the next one under the same deadline.
Outcome acceptOne(int listener, Deadline deadline, const StopSignal &stop, int &accepted) {
    for (;;) {
        Outcome waited = waitFor(listener, POLLIN, deadline, stop);
        if (waited != Outcome::ok)
            return waited;
        // On Linux an accepted socket does not inherit these flags from the listener, and the
        // transfers need it non-blocking.
        accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted >= 0)
            return Outcome::ok;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            return Outcome::failed;
    }
}

// `connected` is set only on success; each failure after the socket was made closes it here, so
// the caller has nothing to release.
Outcome connectTo(const std::string &address, int port, const std::string &from, Deadline deadline,
                  const StopSignal &stop, int &connected, std::string &error) {
    sockaddr_storage target;
    socklen_t targetSize;
    if (!toAddress(address, port, target, targetSize)) {
        error = "not an IP address: " + address;
        return Outcome::failed;
    }
    int fd = socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return Outcome::failed;
    }
    if (!from.empty()) {
        sockaddr_storage local;
        socklen_t localSize;
        if (!toAddress(from, 0, local, localSize) ||
            bind(fd, reinterpret_cast<sockaddr *>(&local), localSize) < 0) {
            error = "cannot bind to " + from + ": " + std::strerror(errno);
            close(fd);
            return Outcome::failed;
        }
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&target), targetSize) < 0) {
        if (errno != EINPROGRESS) {
            error = std::strerror(errno);
            close(fd);
            return Outcome::failed;
        }
        // A non-blocking connect goes on in the background. The socket turns writable when it
        // ends, well or badly, and SO_ERROR then tells which: 0, or for example ECONNREFUSED.
        Outcome waited = waitFor(fd, POLLOUT, deadline, stop);
        int status = 0;
        socklen_t length = sizeof status;
        if (waited == Outcome::ok)
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length);
        if (waited != Outcome::ok || status != 0) {
            error = waited == Outcome::ok ? std::strerror(status) : "no connection in time";
            close(fd);
            return waited == Outcome::ok ? Outcome::failed : waited;
        }
    }
    connected = fd;
    return Outcome::ok;
}

// Time is checked only when the socket takes nothing. If 600 of 1000 bytes are taken, the view
// shrinks to the other 400 and the loop sends again at once; empty input is ok without any call.
Outcome sendAll(int fd, std::string_view bytes, Deadline deadline, const StopSignal &stop) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL a closed peer gives EPIPE here instead of a SIGPIPE that would end the
        // test process.
        ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return Outcome::failed;
        Outcome waited = waitFor(fd, POLLOUT, deadline, stop);
        if (waited != Outcome::ok)
            return waited;
    }
    return Outcome::ok;
}

// Bytes already queued are delivered even when the deadline has passed or the stop is raised,
// because recv comes before the wait.
Outcome receiveSome(int fd, std::string &into, Deadline deadline, const StopSignal &stop) {
    char block[65536];
    for (;;) {
        ssize_t got = recv(fd, block, sizeof block, 0);
        if (got > 0) {
            into.append(block, static_cast<size_t>(got));
            return Outcome::ok;
        }
        if (got == 0)
            return Outcome::closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return Outcome::failed;
        Outcome waited = waitFor(fd, POLLIN, deadline, stop);
        if (waited != Outcome::ok)
            return waited;
    }
}

std::string ipv6LoopbackMissing() {
    std::string error;
    int fd = listenOn("::1", error);
    if (fd < 0) {
        return "IPv6 loopback (::1) is not available here: " + error;
    }
    close(fd);
    return "";
}

// The -1 makes a second call harmless. Closing the same number twice could hit a descriptor that
// another thread has opened since.
void closeDescriptor(int &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace skifftest

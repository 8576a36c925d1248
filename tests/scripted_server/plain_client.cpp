/*
 * Implements a small blocking TCP client and the helpers for FTP data connections around it. A
 * PlainClient owns at most one descriptor, gained through connect or adopt, and both of these
 * close the previous one first. The receive methods all build on receiveOnce, whose empty result
 * stands for end of stream, time limit and error alike. For passive mode openPassive joins a
 * control and a data client; for active mode listenForData comes first and acceptData then takes
 * its listener.
 */
#include "tests/scripted_server/plain_client.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace skifftest {

namespace {

// With SO_RCVTIMEO set, a recv that waits two seconds returns -1, which receiveOnce turns into an
// empty string.
void limitReceives(int fd) {
    timeval limit = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

} // namespace

PlainClient::~PlainClient() {
    close();
}

bool PlainClient::connect(const std::string &address, int port) {
    close();
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    // Only dotted IPv4 text passes; names are not looked up.
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1)
        return false;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    limitReceives(fd_);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&target), sizeof target) < 0) {
        close();
        return false;
    }
    return true;
}

void PlainClient::adopt(int fd) {
    close();
    fd_ = fd;
    limitReceives(fd_);
}

// A partly accepted send counts as failure. MSG_NOSIGNAL turns a write to a closed peer into an
// error return instead of a SIGPIPE that would end the test process.
bool PlainClient::send(const std::string &bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::string PlainClient::receiveOnce() {
    char block[65536];
    ssize_t got = recv(fd_, block, sizeof block, 0);
    return got > 0 ? std::string(block, static_cast<size_t>(got)) : std::string();
}

std::string PlainClient::receiveUntil(const std::string &end) {
    std::string all;
    // The end is looked for only after whole blocks, so bytes following it in the same block keep
    // the loop going.
    while (!all.ends_with(end)) {
        std::string more = receiveOnce();
        if (more.empty())
            break;
        all += more;
    }
    return all;
}

std::string PlainClient::receiveAll() {
    std::string all;
    for (std::string more = receiveOnce(); !more.empty(); more = receiveOnce())
        all += more;
    return all;
}

bool PlainClient::quietFor(int ms) {
    pollfd ready = {fd_, POLLIN, 0};
    // End of stream also makes the socket readable, so a closed connection is not quiet.
    return poll(&ready, 1, ms) == 0;
}

void PlainClient::shutdownSending() {
    shutdown(fd_, SHUT_WR);
}

void PlainClient::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Resetting to -1 lets close run again, as the destructor does, without closing a reused
    // number.
    fd_ = -1;
}

bool openPassive(PlainClient &control, PlainClient &data, std::string &named) {
    int port = 0;
    return control.send("PASV\r\n") &&
           parsePassiveReply(control.receiveUntil("\r\n"), named, port) &&
           data.connect(named, port);
}

int listenForData(int &port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the system choose; getsockname then reads the choice back.
    socklen_t length = sizeof where;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) < 0 ||
        listen(fd, 1) < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&where), &length) < 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(where.sin_port);
    return fd;
}

int acceptData(int listener, std::string &peer, int timeoutMs) {
    pollfd ready = {listener, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) != 1)
        return -1;
    sockaddr_in from = {};
    socklen_t length = sizeof from;
    int fd = accept(listener, reinterpret_cast<sockaddr *>(&from), &length);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    peer = text;
    return fd;
}

bool parsePassiveReply(const std::string &reply, std::string &address, int &port) {
    std::size_t open = reply.find('(');
    unsigned h1, h2, h3, h4, p1, p2;
    if (open == std::string::npos ||
        std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
        return false;
    address = std::to_string(h1) + "." + std::to_string(h2) + "." + std::to_string(h3) + "." +
              std::to_string(h4);
    port = static_cast<int>(p1 * 256 + p2);
    return true;
}

} // namespace skifftest

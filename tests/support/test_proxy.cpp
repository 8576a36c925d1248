/*
 * Accepts clients on a loopback port and plays the proxy side of one tunnel per connection, each
 * on a thread of its own. The acceptor thread starts a tunnel thread, which negotiates in the
 * chosen protocol, connects to the named target and then copies bytes until both directions end.
 * Negotiation takes no more bytes than the protocol calls for, so data meant for the target stays
 * in the socket for the relay. A mutex guards the recorded requests and refusals, and an atomic
 * stop flag, polled while accepting and relaying, lets the destructor join the threads.
 */
#include "tests/support/test_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/support/loopback.h"

namespace skifftest {

namespace {

// recv may return less than asked, so it is repeated until the length is complete. False covers
// end of stream, an error and the receive limit set in serve() alike; a length of 0 succeeds
// without touching the socket.
bool readExactly(int fd, void *buffer, size_t length) {
    char *at = static_cast<char *>(buffer);
    while (length > 0) {
        ssize_t n = recv(fd, at, length, 0);
        if (n <= 0) {
            return false;
        }
        at += n;
        length -= (size_t)n;
    }
    return true;
}

bool writeAll(int fd, const void *bytes, size_t length) {
    const char *at = static_cast<const char *>(bytes);
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the whole test process.
        ssize_t n = send(fd, at, length, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        at += n;
        length -= (size_t)n;
    }
    return true;
}

// Ends at the NUL, which is consumed but not returned, at 512 characters or at a failed read; the
// caller gets the text so far in each case.
std::string readNulTerminated(int fd) {
    std::string text;
    char c;
    while (text.size() < 512 && readExactly(fd, &c, 1) && c != '\0') {
        text += c;
    }
    return text;
}

std::string base64(const std::string &in) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes form a 24-bit group that is written as four 6-bit digits; missing bytes count as
    // zero bits and their digits become '='. So "a:b" gives 24, 19, 41, 34 and thus "YTpi", while
    // "a" alone gives "YQ==".
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t group = (uint32_t)(uint8_t)in[i] << 16;
        if (i + 1 < in.size())
            group |= (uint32_t)(uint8_t)in[i + 1] << 8;
        if (i + 2 < in.size())
            group |= (uint8_t)in[i + 2];
        out += digits[group >> 18 & 63];
        out += digits[group >> 12 & 63];
        out += i + 1 < in.size() ? digits[group >> 6 & 63] : '=';
        out += i + 2 < in.size() ? digits[group & 63] : '=';
    }
    return out;
}

// A connection to a loopback target, or -1.
int connectToTarget(const std::string &host, int port) {
    // Only "localhost" is translated and no resolver is asked, so any other host name ends in -1.
    std::string address = host == "localhost" ? "127.0.0.1" : host;
    if (!address.starts_with("127.") && address != "::1") {
        return -1;
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    // The prefix check above lets text such as "127.x" through; inet_pton rejects it here and in
    // the IPv6 branch, which leads to -1.
    if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons((uint16_t)port);
        length = sizeof *in4;
    } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons((uint16_t)port);
        length = sizeof *in6;
    } else {
        return -1;
    }
    // ss_family was set through whichever of the two address views was filled in above.
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Moves bytes both ways until both directions have ended or `stopping` is set.
void relay(int a, int b, const std::atomic<bool> &stopping) {
    bool open[2] = {true, true};
    char buffer[65536];
    while ((open[0] || open[1]) && !stopping) {
        // A direction that has ended asks for no events, and the 100 ms limit makes the loop look
        // at `stopping` even when both sides are quiet.
        pollfd fds[2] = {{a, (short)(open[0] ? POLLIN : 0), 0},
                         {b, (short)(open[1] ? POLLIN : 0), 0}};
        if (poll(fds, 2, 100) < 0) {
            return;
        }
        for (int side = 0; side < 2; side++) {
            // Hangup and error count as readable too, because the recv that follows is what
            // reports them as the end of this direction.
            if (!open[side] || (fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            int from = side == 0 ? a : b, to = side == 0 ? b : a;
            ssize_t n = recv(from, buffer, sizeof buffer, 0);
            if (n <= 0 || !writeAll(to, buffer, (size_t)n)) {
                open[side] = false;
                // Passes the end of the stream on to the other side but leaves the opposite
                // direction open, so a peer that has finished sending can still receive the
                // answer.
                shutdown(to, SHUT_WR);
            }
        }
    }
}

} // namespace

TestProxy::TestProxy(Kind kind, std::string user, std::string password)
    : kind_(kind), user_(std::move(user)), password_(std::move(password)) {
    std::string error;
    // Without a listener the port stays 0 and no thread is started; the destructor checks for both
    // cases.
    listener_ = listenOn("127.0.0.1", error);
    port_ = listener_ >= 0 ? localPort(listener_) : 0;
    if (listener_ >= 0) {
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
}

TestProxy::~TestProxy() {
    // The order matters: once the acceptor is joined no tunnel can be added, so tunnels_ can be
    // walked without the mutex. Holding it here would deadlock with a tunnel thread that still has
    // to record something. The listener is closed last because the acceptor polls it.
    stopping_ = true;
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    for (std::thread &tunnel : tunnels_) {
        tunnel.join();
    }
    if (listener_ >= 0) {
        close(listener_);
    }
}

std::vector<std::string> TestProxy::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> TestProxy::refusals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
}

void TestProxy::refuse(const std::string &why) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_.push_back(why);
}

void TestProxy::acceptLoop() {
    while (!stopping_) {
        // Waiting in poll rather than in accept4 lets the loop see stopping_ within about 100 ms.
        pollfd ready = {listener_, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        tunnels_.emplace_back([this, client] { serve(client); });
    }
}

void TestProxy::serve(int client) {
    // Limits each receive, not the whole handshake, to five seconds, so a silent client cannot
    // hold up the destructor's join for good.
    timeval limit{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string host;
    int port = 0;
    handshake(client, host, port);
    // The client socket is closed here and nowhere else, so handshake() may return at any point
    // without cleaning it up.
    close(client);
}

// Returns true only after a granted tunnel has run to its end. `host` and `port` are filled in as
// the request is parsed and must be complete before tunnel() is called.
bool TestProxy::handshake(int client, std::string &host, int &port) {
    auto record = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(host + " " + std::to_string(port));
    };
    // Shared last stage of the three protocols, which differ only in the bytes that `grant` and
    // `deny` send. The request is recorded before the connect, so an unreachable target still
    // appears in requests().
    auto tunnel = [&](auto grant, auto deny) {
        record();
        int target = connectToTarget(host, port);
        if (target < 0) {
            refuse("cannot reach " + host);
            deny();
            return false;
        }
        // The grant must go out before relaying starts, or bytes from the target could reach the
        // client ahead of the proxy's reply.
        grant();
        // A zero timeout means no limit, as a tunnel may stay quiet for longer than a handshake
        // may.
        timeval none{0, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        relay(client, target, stopping_);
        close(target);
        return true;
    };
    uint8_t head[2];
    if (kind_ == Kind::socks5) {
        if (!readExactly(client, head, 2) || head[0] != 5) {
            return false;
        }
        std::vector<uint8_t> methods(head[1]);
        if (!readExactly(client, methods.data(), methods.size())) {
            return false;
        }
        // Method 0 is no authentication and 2 is user and password. With a user configured only 2
        // is accepted, even if the client offers 0 as well; 0xFF tells it that none fits.
        uint8_t wanted = user_.empty() ? 0 : 2;
        bool offered = std::find(methods.begin(), methods.end(), wanted) != methods.end();
        uint8_t choice[2] = {5, (uint8_t)(offered ? wanted : 0xFF)};
        writeAll(client, choice, 2);
        if (!offered) {
            refuse("no acceptable method");
            return false;
        }
        if (wanted == 2) {
            uint8_t version, length;
            std::string user, password;
            if (!readExactly(client, &version, 1) || !readExactly(client, &length, 1))
                return false;
            user.resize(length);
            if (!readExactly(client, user.data(), length) || !readExactly(client, &length, 1))
                return false;
            password.resize(length);
            if (!readExactly(client, password.data(), length))
                return false;
            bool good = user == user_ && password == password_;
            // In this sub-negotiation status 0 means success and any other value failure.
            uint8_t status[2] = {1, (uint8_t)(good ? 0 : 1)};
            writeAll(client, status, 2);
            if (!good) {
                refuse("wrong login");
                return false;
            }
        }
        uint8_t request[4];
        // Command 1 is CONNECT; other commands end the connection without a reply.
        if (!readExactly(client, request, 4) || request[1] != 1) {
            return false;
        }
        char text[INET6_ADDRSTRLEN] = "";
        // Address types 1 and 4 are raw IPv4 and IPv6 bytes, turned into text so that all forms
        // reach connectToTarget() alike; type 3 is a name with a length byte in front.
        if (request[3] == 1 || request[3] == 4) {
            uint8_t address[16];
            size_t size = request[3] == 1 ? 4 : 16;
            if (!readExactly(client, address, size))
                return false;
            inet_ntop(request[3] == 1 ? AF_INET : AF_INET6, address, text, sizeof text);
            host = text;
        } else if (request[3] == 3) {
            uint8_t length;
            if (!readExactly(client, &length, 1))
                return false;
            host.resize(length);
            if (!readExactly(client, host.data(), length))
                return false;
        } else {
            return false;
        }
        uint8_t portBytes[2];
        if (!readExactly(client, portBytes, 2))
            return false;
        // The port comes high byte first: 8 and 73 give 8 * 256 + 73 = 2121.
        port = portBytes[0] << 8 | portBytes[1];
        const uint8_t granted[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
        const uint8_t denied[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
        return tunnel([&] { writeAll(client, granted, 10); },
                      [&] { writeAll(client, denied, 10); });
    }
    if (kind_ == Kind::socks4) {
        uint8_t request[8];
        if (!readExactly(client, request, 8) || request[0] != 4 || request[1] != 1)
            return false;
        port = request[2] << 8 | request[3];
        std::string user = readNulTerminated(client);
        // An address of 0.0.0.x with x not 0 marks SOCKS4a, where the host name follows the user.
        // The user must therefore be read first in both forms.
        if (request[4] == 0 && request[5] == 0 && request[6] == 0 && request[7] != 0) {
            host = readNulTerminated(client);
        } else {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, request + 4, text, sizeof text);
            host = text;
        }
        const uint8_t granted[8] = {0, 0x5A, 0, 0, 0, 0, 0, 0};
        const uint8_t denied[8] = {0, 0x5B, 0, 0, 0, 0, 0, 0};
        // Refused before tunnel() runs, so this attempt shows up in refusals() but not in
        // requests().
        if (user != user_) {
            refuse("wrong user");
            writeAll(client, denied, 8);
            return false;
        }
        return tunnel([&] { writeAll(client, granted, 8); }, [&] { writeAll(client, denied, 8); });
    }
    std::string request;
    char c;
    // Read byte by byte so that nothing after the blank line is taken from the socket; 8192 bytes
    // is the most a request may have.
    while (request.size() < 8192 && !request.ends_with("\r\n\r\n") && readExactly(client, &c, 1)) {
        request += c;
    }
    if (!request.starts_with("CONNECT ")) {
        return false;
    }
    // Takes the text between "CONNECT " and the next space. From "CONNECT [::1]:2121 HTTP/1.1"
    // that is "[::1]:2121"; the last colon splits off the port and the brackets are then removed,
    // leaving "::1".
    std::string authority = request.substr(8, request.find(' ', 8) - 8);
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
    }
    port = std::atoi(authority.substr(colon + 1).c_str());
    // The header line is compared as plain text, so its case and spacing must match exactly.
    if (!user_.empty() &&
        request.find("Proxy-Authorization: Basic " + base64(user_ + ":" + password_) + "\r\n") ==
            std::string::npos) {
        refuse("wrong login");
        const char *denied = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
        writeAll(client, denied, strlen(denied));
        return false;
    }
    const char *granted = "HTTP/1.1 200 Connection established\r\n\r\n";
    const char *denied = "HTTP/1.1 403 Forbidden\r\n\r\n";
    return tunnel([&] { writeAll(client, granted, strlen(granted)); },
                  [&] { writeAll(client, denied, strlen(denied)); });
}

} // namespace skifftest

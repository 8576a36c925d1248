// Data channel set-up against the scripted server: argument checks, the PASV reply, where a
// passive connection goes, how a data handle is filled, the PORT line, the set-up failures,
// and the active-mode accept with its time-out, foreign peers and a server that answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "control/exchange.h"
#include "data/channel.h"
#include "skiff/host/testing.h"
#include "tests/data/fixtures.h"

using namespace datatest;

using controltest::Failure;
using controltest::lastFailure;

namespace {

constexpr const char *kGreeting = "220 ready\r\n";

// Gives the data handle test an address to recognise: it is stored in the control handle and then
// looked for in the data handle.
int32_t countingCallback(FTPHandle *, int32_t, intptr_t) {
    return 1;
}

// The local address of a POSIX socket.
sockaddr_in localAddress(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    return address;
}

// A listening socket on address:port, or -1.
int listenAt(const char *address, int port) {
    // Non-blocking, so that an accept with no connection waiting returns -1 with EAGAIN at once.
    // The decoy check in PassiveConnectsToTheControlPeerOnly depends on this, as it would
    // otherwise hang when it should succeed.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons((uint16_t)port);
    at.sin_addr.s_addr = inet_addr(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        listen(fd, 4) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

skifftest::Active activeReplying(const char *reply) {
    skifftest::Active active;
    active.reply = reply;
    return active;
}

// Makes the scripted server open its data connection from this local address, so that the client
// sees a peer other than the one on its control connection.
skifftest::Active activeFrom(const char *address) {
    skifftest::Active active;
    active.connectFrom = address;
    return active;
}

// Up to `size` bytes, until the peer closes or 5 seconds passed.
std::string receiveUpTo(int fd, size_t size) {
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string bytes(size, '\0');
    // MSG_WAITALL holds out for the full size and returns less when the peer closes or the
    // time-out strikes. Callers therefore ask for more than they expect: a request of size + 1
    // waits for the close and would show a surplus byte.
    ssize_t n = recv(fd, bytes.data(), size, MSG_WAITALL);
    bytes.resize(n < 0 ? 0 : (size_t)n);
    return bytes;
}

// A connection from 127.0.0.1 to a listening socket, or -1.
int connectToListener(int listening) {
    sockaddr_in at = localAddress(listening);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The system completes the connection into the listener's queue, so this returns before anyone
    // calls accept. Tests can thus have a connection waiting before they enter
    // LIB_FTPAcceptConnection.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Connects in active mode, makes the listening data handle and sends "RETR f": where
// LIB_FTPAccess stands when it waits for the server's connection.
void awaitActiveRetr(ScriptedServer &server, int32_t acceptTimeout, FTPHandle **control,
                     FTPHandle **data) {
    *control = connectTo(server, nullptr, acceptTimeout);
    // A fatal assertion returns from this helper but not from the test that called it, so callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE. Otherwise they would go on with null handles.
    ASSERT_NE(*control, nullptr);
    ASSERT_EQ(LIB_FTPOptions(nullptr, *control, FTPOPT_CONNMODE, FTP_MODE_ACTIVE), 1);
    // The active open sends PORT and takes its reply, so it has to come before RETR. The '1' below
    // accepts the preliminary 150 and leaves the completion reply unread.
    ASSERT_EQ(LIB_FTPOpenPort(nullptr, *control, data, 'I', FTPKIND_READ), 1);
    ASSERT_EQ(FTPSendCmd(*control, "RETR f", '1'), 1);
}

class OpenPort : public DataTest {};
class AcceptConnection : public DataTest {};

} // namespace

TEST_F(OpenPort, RejectsBadArgumentsWithoutAnExchange) {
    ScriptedServer server;
    server.greet(kGreeting);
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr);

    // The message shows the type as an unsigned value: 0xc9 gives 201, where a signed char would
    // print -55. Lower-case 'a' (97) is refused although 'A' is valid. The newline at the end
    // belongs to the direction message and is missing from the mode message.
    struct Case {
        int32_t direction;
        char type;
        const char *response;
    } cases[] = {
        {3, 'I', "Invalid direction 3\n"},
        {0, 'A', "Invalid direction 0\n"},
        {FTPKIND_READ, 'E', "Invalid mode 69"},
        {FTPKIND_WRITE, 'a', "Invalid mode 97"},
        {FTPKIND_READ, (char)0xc9, "Invalid mode 201"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.response);
        // A marker that is compared and not dereferenced. Starting from null would not reveal a
        // call that clears the caller's pointer on failure.
        FTPHandle *untouched = reinterpret_cast<FTPHandle *>(&cases);
        FTPHandle *data = untouched;
        EXPECT_EQ(LIB_FTPOpenPort(nullptr, control, &data, c.type, c.direction), -1);
        EXPECT_STREQ(control->response, c.response);
        EXPECT_EQ(lastFailure(control).kind, FTPFAIL_USAGE);
        EXPECT_EQ(data, untouched);
    }

    // A data handle is no control handle: nothing is written anywhere.
    auto notControl = std::make_unique<FTPHandle>();
    notControl->kind = FTPKIND_READ;
    FTPHandle *data = nullptr;
    // Direction 9 is invalid too, yet no "Invalid direction" text appears. The kind of the handle
    // is thus checked before the other arguments, and the failure is recorded without touching the
    // response.
    EXPECT_EQ(LIB_FTPOpenPort(nullptr, notControl.get(), &data, 'I', 9), -1);
    EXPECT_STREQ(notControl->response, "");
    EXPECT_EQ(lastFailure(notControl.get()).kind, FTPFAIL_USAGE);
    // Nor can a blank record from LIB_FTPInit, without a socket service, carry a transfer.
    FTPHandle *blank = LIB_FTPInit(nullptr);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(LIB_FTPOpenPort(nullptr, blank, &data, 'I', FTPKIND_READ), -1);
    EXPECT_STREQ(blank->response, "");
    EXPECT_EQ(lastFailure(blank).kind, FTPFAIL_USAGE);
    EXPECT_EQ(LIB_FTPClose(nullptr, blank), 0);
    EXPECT_EQ(LIB_FTPOpenPort(nullptr, nullptr, &data, 'I', FTPKIND_READ), -1);
    EXPECT_EQ(data, nullptr);
    quit(control, server);
}

TEST_F(OpenPort, UnreadablePassiveReplyFailsWithNothingLeft) {
    // The first seven lines carry a 227 but break the form (h,h,h,h,p,p) in one way apiece:
    // missing brackets, five numbers, no closing bracket, 256 or 300 in a byte, an empty field, a
    // letter. The last is a plain refusal.
    const char *replies[] = {
        "227 Entering Passive Mode 127,0,0,1,4,1\r\n",
        "227 Entering Passive Mode (127,0,0,1,4)\r\n",
        "227 Entering Passive Mode (127,0,0,1,4,1\r\n",
        "227 Entering Passive Mode (127,0,0,1,4,256)\r\n",
        "227 Entering Passive Mode (127,0,0,300,4,1)\r\n",
        "227 Entering Passive Mode (127,0,,1,4,1)\r\n",
        "227 Entering Passive Mode (127,0,0,1,x4,1)\r\n",
        "502 PASV not here\r\n",
    };
    ScriptedServer server;
    server.greet(kGreeting);
    for (const char *reply : replies) {
        server.expect("PASV", reply);
    }
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr);
    // Taken with the control connection open. The same number after each failed call shows that no
    // data socket was left behind.
    int descriptors = currentResources().descriptors;
    for (const char *reply : replies) {
        SCOPED_TRACE(reply);
        FTPHandle *data = nullptr;
        EXPECT_EQ(LIB_FTPOpenPort(nullptr, control, &data, 'I', FTPKIND_READ), -1);
        EXPECT_EQ(data, nullptr);
        // The reply with its CR removed.
        std::string expected(reply);
        // The second character from the end is the CR, so "502 PASV not here\r\n" becomes "502
        // PASV not here\n".
        expected.erase(expected.size() - 2, 1);
        EXPECT_EQ(control->response, expected);
        // A refusal is a server failure carrying its code, 502. A 227 that can't be read is a
        // protocol failure without a detail, because the server did agree.
        EXPECT_EQ(lastFailure(control),
                  (reply[0] == '5' ? Failure{FTPFAIL_SERVER, 502} : Failure{FTPFAIL_PROTOCOL}));
        EXPECT_EQ(currentResources().descriptors, descriptors);
    }
    quit(control, server);
}

// The reply names 127.0.0.2; a listener there on the named port must see nothing, while the
// data arrive through the server's listener on the control connection's address.
TEST_F(OpenPort, PassiveConnectsToTheControlPeerOnly) {
    // Declared outside the block so that the decoy outlasts the client and the server. It is
    // examined after both are done, when a stray connection would already be queued.
    int decoy = -1;
    {
        StatusListener listener([&decoy](const FTPStatusMessage &message) {
            unsigned h[4], p1, p2;
            const char *open = strchr(message.text, '(');
            // The test for decoy < 0 keeps a repeated message from opening a second listener and
            // losing the first.
            if (decoy < 0 && strncmp(message.text, "227", 3) == 0 && open != nullptr &&
                sscanf(open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p1, &p2) == 6) {
                // The port is split into high and low byte, so 4,1 would mean 4 * 256 + 1 = 1025.
                // The server fills in its real port, so the decoy differs from the true listener
                // in its address alone.
                decoy = listenAt("127.0.0.2", (int)(p1 * 256 + p2));
            }
        });
        ScriptedServer server;
        server.greet(kGreeting);
        server.expectPassive({.reply = "227 Entering Passive Mode (127,0,0,2,{p1},{p2})\r\n"});
        server.expect("RETR f", "150 go\r\n")
            .sendData("through the control peer")
            .then("226 done\r\n");
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = connectTo(server, listener.port());
        ASSERT_NE(control, nullptr);

        FTPHandle *data = nullptr;
        ASSERT_EQ(LIB_FTPOpenPort(nullptr, control, &data, 'I', FTPKIND_READ), 1);
        ASSERT_GE(decoy, 0) << "no listener could be placed on the named address";
        ASSERT_EQ(FTPSendCmd(control, "RETR f", '1'), 1);
        EXPECT_EQ(receiveUpTo(data->sock, 64), "through the control peer");
        EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
        // The data handle isn't linked to the control handle here, so closing it leaves the 226
        // unread. The test takes it itself, or the reply to QUIT would be out of step.
        EXPECT_EQ(readResp(control, '2'), 1);
        EXPECT_STREQ(control->response, "226 done\n");
        quit(control, server);
    }
    // EAGAIN from the non-blocking decoy means that its queue is empty, so nothing connected to
    // the address in the reply.
    int stray = accept(decoy, nullptr, nullptr);
    EXPECT_EQ(stray, -1) << "the client connected to the address in the reply";
    EXPECT_EQ(errno, EAGAIN);
    if (stray >= 0) {
        close(stray);
    }
    close(decoy);
}

// The idle callback is passed on when an idle time or a byte threshold is set, and left out when
// both are zero. The cases set one at a time: 1 ms leaves microseconds alone, 2000 ms leaves
// seconds alone.
TEST_F(OpenPort, DataHandleIsFilledFromTheControlHandle) {
    struct Case {
        const char *name;
        intptr_t idleMilliseconds;
        int32_t cbBytes;
        char type;
        int32_t direction;
        bool inheritsCallback;
    } cases[] = {
        {"no idle time, no threshold", 0, 0, 'I', FTPKIND_READ, false},
        {"a threshold alone", 0, 100, 'A', FTPKIND_WRITE, true},
        {"microseconds alone", 1, 0, 'A', FTPKIND_READ, true},
        {"seconds alone", 2000, 0, 'I', FTPKIND_WRITE, true},
    };
    StatusListener listener;
    ScriptedServer server;
    server.greet(kGreeting);
    for (size_t i = 0; i < std::size(cases); i++) {
        server.expectPassive();
    }
    server.expect("QUIT", "221 bye\r\n");
    // 17 is the accept time-out, an unusual value so that finding it in the data handle proves a
    // copy and not a default.
    FTPHandle *control = connectTo(server, listener.port(), 17);
    ASSERT_NE(control, nullptr);
    control->idleCallback = countingCallback;
    LIB_FTPOptions(nullptr, control, FTPOPT_IDLEARG, 77);
    LIB_FTPOptions(nullptr, control, FTPOPT_HOOKDATA0, 10);
    LIB_FTPOptions(nullptr, control, FTPOPT_HOOKDATA1, 11);
    LIB_FTPOptions(nullptr, control, FTPOPT_HOOKDATA2, 12);
    control->hookMsg[3] = 13;
    // Set to non-zero on purpose. The data handle must show 0 for the file size and the abort
    // flag, which would prove nothing if the control handle held 0 as well.
    control->fileBytes = 99;
    control->abortFlag = 1;

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LIB_FTPOptions(nullptr, control, FTPOPT_IDLETIME, c.idleMilliseconds);
        LIB_FTPOptions(nullptr, control, FTPOPT_CBBYTES, c.cbBytes);
        FTPHandle *data = nullptr;
        ASSERT_EQ(LIB_FTPOpenPort(nullptr, control, &data, c.type, c.direction), 1);
        EXPECT_EQ(data->kind, (uint32_t)c.direction);
        EXPECT_GE(data->sock, 0);
        EXPECT_NE(data->sock, control->sock);
        // The line buffer is needed for text transfers and is made for type A. A binary handle has
        // none.
        EXPECT_EQ(data->buffer != nullptr, c.type == 'A');
        EXPECT_EQ(data->socketBase, control->socketBase);
        EXPECT_EQ(data->idleSeconds, control->idleSeconds);
        EXPECT_EQ(data->idleMicros, control->idleMicros);
        EXPECT_EQ(data->idleArg, 77);
        EXPECT_EQ(data->cbBytes, c.cbBytes);
        EXPECT_EQ(data->port, control->port);
        EXPECT_EQ(data->acceptTimeout, 17);
        EXPECT_EQ(data->replyPort, control->replyPort);
        EXPECT_EQ(data->notifyPort, listener.port());
        EXPECT_EQ(data->hookMsg[0], 10);
        EXPECT_EQ(data->hookMsg[1], 11);
        EXPECT_EQ(data->hookMsg[2], 12);
        EXPECT_EQ(data->hookMsg[3], 13);
        EXPECT_EQ(data->idleCallback, c.inheritsCallback ? countingCallback : nullptr);
        // Not copied, and not linked until the server accepted a transfer command.
        EXPECT_STREQ(data->response, "");
        EXPECT_EQ(data->progressHook, nullptr);
        EXPECT_EQ(data->connMode, 0u);
        EXPECT_EQ(data->abortFlag, 0u);
        EXPECT_EQ(data->fileBytes, 0);
        EXPECT_EQ(data->serverAddr, 0u);
        EXPECT_EQ(data->resultText, nullptr);
        EXPECT_EQ(data->hookInterval, 0);
        EXPECT_EQ(data->xferBuffer, nullptr);
        EXPECT_EQ(data->xfered, 0);
        EXPECT_EQ(data->xferedSinceCb, 0);
        EXPECT_EQ(data->bufAvail, 0u);
        EXPECT_EQ(data->bufGet, nullptr);
        EXPECT_EQ(data->ctrl, nullptr);
        EXPECT_EQ(control->dataConn, nullptr);

        // Settings changed afterwards stay with the control handle.
        LIB_FTPOptions(nullptr, control, FTPOPT_IDLEARG, 78);
        EXPECT_EQ(data->idleArg, 77);
        // Put back for the next round, which expects to find 77 in its new data handle.
        LIB_FTPOptions(nullptr, control, FTPOPT_IDLEARG, 77);
        // Unlinked: no completion reply is read.
        EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
    }
    quit(control, server);
}

// On this little-endian machine the bytes must come from the values in network order.
TEST_F(OpenPort, PortLineNamesTheListeningAddress) {
    ScriptedServer server;
    server.greet(kGreeting);
    server.expectActive();
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_CONNMODE, FTP_MODE_ACTIVE), 1);

    FTPHandle *data = nullptr;
    ASSERT_EQ(LIB_FTPOpenPort(nullptr, control, &data, 'I', FTPKIND_READ), 1);
    // In active mode the handle's socket is the listening one until LIB_FTPAcceptConnection
    // replaces it, so its local address is what the PORT line has to name.
    sockaddr_in listening = localAddress(data->sock);
    EXPECT_EQ(listening.sin_addr.s_addr, inet_addr("127.0.0.1"));
    int port = ntohs(listening.sin_port);
    int acceptsConnections = 0;
    socklen_t size = sizeof acceptsConnections;
    getsockopt(data->sock, SOL_SOCKET, SO_ACCEPTCONN, &acceptsConnections, &size);
    EXPECT_EQ(acceptsConnections, 1);
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
    quit(control, server);

    // A port of 50000 would be written as 195,80, since 195 * 256 + 80 = 50000. Bytes taken in the
    // wrong order would swap the two numbers.
    std::string expected =
        "PORT 127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256) + "\r\n";
    // Compared with everything received on the control connection, so an extra command during the
    // set-up would show as well.
    EXPECT_EQ(server.controlReceived(), expected + "QUIT\r\n");
}

// Behind a NAT the announced address is the configured one and the listener takes a port of
// the configured range; the socket stays on the control connection's own address.
TEST_F(OpenPort, ActiveModeAnnouncesTheConfiguredAddressAndPortRange) {
    std::string error;
    int probe = skifftest::listenOn("127.0.0.1", error);
    ASSERT_GE(probe, 0) << error;
    const int free = skifftest::localPort(probe);
    close(probe);
    struct Case {
        const char *name;
        int32_t mode;
        const char *address;
        std::string announced;
    };
    const std::string p1 = std::to_string(free / 256), p2 = std::to_string(free % 256);
    const Case cases[] = {
        {"PORT", FTP_MODE_ACTIVE, "127.0.0.9", "PORT 127,0,0,9," + p1 + "," + p2},
        {"EPRT", FTP_MODE_EXTACTIVE, "127.0.0.9",
         "EPRT |1|127.0.0.9|" + std::to_string(free) + "|"},
        {"IPv6 over IPv4", FTP_MODE_ACTIVE, "::1", "EPRT |2|::1|" + std::to_string(free) + "|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.greet(kGreeting);
        server.expect(c.announced, "200 ok\r\n");
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = connectTo(server);
        ASSERT_NE(control, nullptr);
        ASSERT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_CONNMODE, c.mode), 1);
        ASSERT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_ACTIVEADDRESS, (intptr_t)c.address), 1);
        ASSERT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_PORTRANGE,
                                 (intptr_t)free | (intptr_t)free << 16),
                  1);
        FTPHandle *data = nullptr;
        ASSERT_EQ(LIB_FTPOpenPort(nullptr, control, &data, 'I', FTPKIND_READ), 1);
        sockaddr_in listening = localAddress(data->sock);
        EXPECT_EQ(listening.sin_addr.s_addr, inet_addr("127.0.0.1"));
        EXPECT_EQ(ntohs(listening.sin_port), free);
        EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
        quit(control, server);
    }
}

TEST_F(OpenPort, AnActivePortRangeWithoutAFreePortFailsTheSetUp) {
    std::string error;
    int taken = skifftest::listenOn("127.0.0.1", error);
    ASSERT_GE(taken, 0) << error;
    const int port = skifftest::localPort(taken);
    ScriptedServer server;
    server.greet(kGreeting);
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_CONNMODE, FTP_MODE_ACTIVE), 1);
    ASSERT_EQ(
        LIB_FTPOptions(nullptr, control, FTPOPT_PORTRANGE, (intptr_t)port | (intptr_t)port << 16),
        1);
    FTPHandle *data = nullptr;
    EXPECT_EQ(LIB_FTPOpenPort(nullptr, control, &data, 'I', FTPKIND_READ), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(LIB_FTPLastFailure(nullptr, control, nullptr), FTPFAIL_CONNECT);
    quit(control, server);
    close(taken);
}

TEST_F(OpenPort, NatOptionsRefuseWhatIsNoAddressOrRange) {
    FTPHandle *handle = LIB_FTPInit(nullptr);
    ASSERT_NE(handle, nullptr);
    for (const char *text : {"example.net", "127.0.0", "[::1]", "127.0.0.1:21"}) {
        EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_ACTIVEADDRESS, (intptr_t)text), 0) << text;
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, handle, nullptr), FTPFAIL_USAGE);
    }
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_ACTIVEADDRESS, (intptr_t) "127.0.0.10"), 1);
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_ACTIVEADDRESS, 0), 1);
    EXPECT_EQ(handle->activeAddress.sa.sa_family, 0);
    for (intptr_t range :
         {(intptr_t)(5000 | 4000 << 16), (intptr_t)(0 | 4000 << 16), (intptr_t)-1}) {
        EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_PORTRANGE, range), 0) << range;
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, handle, nullptr), FTPFAIL_USAGE);
    }
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_PORTRANGE, 4000 | 5000 << 16), 1);
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_PORTRANGE, 0), 1);
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
}

TEST_F(OpenPort, SetUpFailuresLeaveNothingBehind) {
    // Names the exchange the script has to expect before the failure. Cases that fail before PORT
    // is sent use none, and a step left in their script would stay unmet.
    enum Step { none, pasv, port, portRefused };
    struct Case {
        const char *name;
        uint32_t mode;
        Step exchange;
        // A fault number picks which call fails. The active set-up asks for a socket address
        // twice, first the control connection's and then the listening socket's, which is why two
        // cases differ just in failAtGetsockname being 1 or 2.
        std::function<void(SocketFaults &)> arrange;
        int32_t result;
        // The first three characters of the response afterwards. A failed socket call leaves the
        // last reply in place: the 220 greeting in active mode, the 227 in passive mode.
        const char *response;
        Failure failure = {FTPFAIL_CONNECT, EIO};
    } cases[] = {
        {"passive socket", FTP_MODE_PASSIVE, pasv, [](SocketFaults &f) { f.failAtSocket = 1; }, -1,
         "227"},
        {"passive option", FTP_MODE_PASSIVE, pasv, [](SocketFaults &f) { f.failAtSetsockopt = 1; },
         -1, "227"},
        {"passive connect", FTP_MODE_PASSIVE, pasv, [](SocketFaults &f) { f.failAtConnect = 1; },
         -1, "227"},
        {"control address", FTP_MODE_ACTIVE, none, [](SocketFaults &f) { f.failAtGetsockname = 1; },
         0, "220"},
        {"active socket", FTP_MODE_ACTIVE, none, [](SocketFaults &f) { f.failAtSocket = 1; }, -1,
         "220"},
        {"active option", FTP_MODE_ACTIVE, none, [](SocketFaults &f) { f.failAtSetsockopt = 1; },
         -1, "220"},
        {"bind", FTP_MODE_ACTIVE, none, [](SocketFaults &f) { f.failAtBind = 1; }, 0, "220"},
        {"listen", FTP_MODE_ACTIVE, none, [](SocketFaults &f) { f.failAtListen = 1; }, 0, "220"},
        {"listening address", FTP_MODE_ACTIVE, none,
         [](SocketFaults &f) { f.failAtGetsockname = 2; }, 0, "220"},
        {"PORT refused",
         FTP_MODE_ACTIVE,
         portRefused,
         [](SocketFaults &) {},
         -1,
         "500",
         {FTPFAIL_SERVER, 500}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FaultySockets faulty;
        ScriptedServer server;
        server.greet(kGreeting);
        if (c.exchange == pasv) {
            server.expectPassive();
        } else if (c.exchange == portRefused) {
            server.expectActive(activeReplying("500 PORT refused\r\n"));
        }
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = connectTo(server);
        ASSERT_NE(control, nullptr);
        LIB_FTPOptions(nullptr, control, FTPOPT_CONNMODE, (intptr_t)c.mode);
        // Recorded after connecting and before the faults are armed, so the control connection
        // counts as held and its own socket calls run undisturbed.
        Holdings connected = holdings();
        c.arrange(faulty.faults);
        FTPHandle *data = nullptr;
        EXPECT_EQ(LIB_FTPOpenPort(nullptr, control, &data, 'A', FTPKIND_READ), c.result);
        // Disarmed before the checks and quit(), which have to work on a healthy connection.
        faulty.faults = SocketFaults{};
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(std::string(control->response).substr(0, 3), c.response);
        EXPECT_EQ(lastFailure(control), c.failure);
        EXPECT_EQ(holdings(), connected);
        quit(control, server);
    }
}

TEST_F(OpenPort, EveryAllocationFailureLeavesNothingBehind) {
    for (char type : {'I', 'A'}) {
        bool opened = false;
        // Fails the first allocation, then the second, and so on until the call gets through
        // because it makes fewer than nth. The bound of 10 stops a call that can't succeed, and
        // the check after the loop reports it.
        for (uint32_t nth = 1; !opened && nth < 10; nth++) {
            SCOPED_TRACE(std::string(1, type) + " allocation " + std::to_string(nth));
            ScriptedServer server;
            server.greet(kGreeting);
            // The passive exchange is scripted in every round, including the one in which the
            // first allocation fails.
            server.expectPassive();
            server.expect("QUIT", "221 bye\r\n");
            FTPHandle *control = connectTo(server);
            ASSERT_NE(control, nullptr);
            Holdings connected = holdings();
            FTPHandle *data = nullptr;
            HostFailAllocation(nth);
            int32_t result = LIB_FTPOpenPort(nullptr, control, &data, type, FTPKIND_READ);
            HostFailAllocation(0);
            opened = result == 1;
            if (opened) {
                EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(data, nullptr);
                EXPECT_EQ(lastFailure(control).kind, FTPFAIL_MEMORY);
            }
            // Holds in both branches: after a failure the call has given everything back, after a
            // success the close has.
            EXPECT_EQ(holdings(), connected);
            quit(control, server);
        }
        EXPECT_TRUE(opened);
    }
}

TEST_F(AcceptConnection, TakesTheServersConnection) {
    const std::string content = binaryContent(3000);
    ScriptedServer server;
    server.greet(kGreeting);
    server.expectActive();
    server.expect("RETR f", "150 go\r\n").sendData(content).then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = nullptr;
    FTPHandle *data = nullptr;
    ASSERT_NO_FATAL_FAILURE(awaitActiveRetr(server, 5, &control, &data));
    // Kept because the accept puts the new connection into data->sock. The old number is needed to
    // show that the listening socket was closed, which fcntl reports by failing.
    int listening = data->sock;
    ASSERT_EQ(LIB_FTPAcceptConnection(nullptr, data, control), 1);
    EXPECT_NE(data->sock, listening);
    EXPECT_EQ(fcntl(listening, F_GETFD), -1) << "the listening socket stays open";
    // One byte more than was sent, 3001, so the read ends with the server's close and surplus data
    // would be noticed.
    EXPECT_EQ(receiveUpTo(data->sock, content.size() + 1), content);
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
    EXPECT_EQ(readResp(control, '2'), 1);
    EXPECT_STREQ(control->response, "226 done\n");
    quit(control, server);
}

// After each failure the data handle's socket is marked closed, its close reads nothing, and
// the control connection goes on.
TEST_F(AcceptConnection, FailuresLeaveTheControlConnectionUsable) {
    struct Case {
        const char *name;
        std::function<void(ScriptedServer &)> script;
        std::function<void(SocketFaults &)> arrange;
        const char *response;
        const char *laterReply;
        Failure failure;
    } cases[] = {
        {"no connection within the time-out",
         [](ScriptedServer &s) {
             s.expectActive();
             s.expect("RETR f", "150 go\r\n");
             // The stall of 1500 outlasts the accept time-out of 1 that the loop passes. The 425
             // therefore comes after the client has given up and is read later as an ordinary
             // reply.
             s.stall(1500);
             s.send("425 no data connection\r\n");
         },
         [](SocketFaults &) {},
         "timed out waiting for connection",
         "425 no data connection\n",
         {FTPFAIL_TIMEOUT}},
        {"a connector from another address",
         [](ScriptedServer &s) {
             // The server does connect, but from an address that isn't the control peer's. The
             // connection is dropped with no system error behind it, hence the 0 in the text and
             // no detail in the failure, and the 226 is still to be read.
             s.expectActive(activeFrom("127.0.0.2"));
             s.expect("RETR f", "150 go\r\n")
                 .sendData("for the server's peer only")
                 .then("226 done\r\n");
         },
         [](SocketFaults &) {},
         "Undefined error: 0",
         "226 done\n",
         {FTPFAIL_CONNECT}},
        {"the wait fails",
         [](ScriptedServer &s) {
             s.expectActive();
             s.expect("RETR f", "150 go\r\n").then("425 no data connection\r\n");
         },
         [](SocketFaults &f) { f.failAtWait = 1; },
         "Select returns -1",
         "425 no data connection\n",
         {FTPFAIL_CONNECT, EIO}},
        {"accept fails",
         [](ScriptedServer &s) {
             s.expectActive();
             s.expect("RETR f", "150 go\r\n");
             // Keeps the 425 back until the accept was tried. Had it arrived earlier, it would be
             // read in place of a connection and the accept fault would not be reached.
             s.stall(300);
             s.send("425 no data connection\r\n");
         },
         [](SocketFaults &f) { f.failAtAccept = 1; },
         "Undefined error: 0",
         "425 no data connection\n",
         {FTPFAIL_CONNECT, EIO}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FaultySockets faulty;
        ScriptedServer server;
        server.greet(kGreeting);
        c.script(server);
        server.expect("NOOP", "200 still here\r\n");
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = nullptr;
        FTPHandle *data = nullptr;
        ASSERT_NO_FATAL_FAILURE(awaitActiveRetr(server, 1, &control, &data));
        // Armed after the active set-up, so that the fault meets the wait or the accept and not
        // the calls that prepared them.
        c.arrange(faulty.faults);
        // The accept needs a waiting connection: one from the server's address.
        int connector = -1;
        if (faulty.faults.failAtAccept != 0) {
            connector = connectToListener(data->sock);
            ASSERT_GE(connector, 0);
        }
        EXPECT_EQ(LIB_FTPAcceptConnection(nullptr, data, control), 0);
        faulty.faults = SocketFaults{};
        if (connector >= 0) {
            close(connector);
        }
        EXPECT_STREQ(control->response, c.response);
        EXPECT_EQ(lastFailure(control), c.failure);
        // -1 marks the socket as closed already. The close that follows still returns 1 and has no
        // descriptor left to close.
        EXPECT_EQ(data->sock, -1);
        EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
        // The reply that belongs to the failed transfer is still due. It has to be taken before
        // NOOP, which would otherwise get it as its answer. A 425 gives 0 because class '2' was
        // asked for.
        EXPECT_EQ(readResp(control, '2'), c.laterReply[0] == '2' ? 1 : 0);
        EXPECT_STREQ(control->response, c.laterReply);
        EXPECT_EQ(FTPSendCmd(control, "NOOP", '2'), 1);
        quit(control, server);
    }
}

// The server's reply is read instead of a connection, whether it arrives while waiting or
// came in one receive with the preliminary reply.
TEST_F(AcceptConnection, ServerThatAnswersInsteadOfConnecting) {
    for (bool sameReceive : {false, true}) {
        SCOPED_TRACE(sameReceive ? "buffered with the 150" : "arriving while waiting");
        ScriptedServer server;
        server.greet(kGreeting);
        server.expectActive();
        if (sameReceive) {
            server.expect("RETR f", "150 go\r\n425 cannot connect\r\n");
        } else {
            // The empty first piece separates the 425 from the 150, so the client finds the 150
            // alone and is already waiting when the rest arrives.
            server.expect("RETR f", "150 go\r\n")
                .then(skifftest::inPieces({"", "425 cannot connect\r\n"}, 200));
        }
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = nullptr;
        FTPHandle *data = nullptr;
        ASSERT_NO_FATAL_FAILURE(awaitActiveRetr(server, 30, &control, &data));
        // In the buffered case the 425 has left the socket and sits in the control handle. Waiting
        // on the socket alone would miss it and run into the time-out of 30, so the buffer must be
        // looked at too.
        EXPECT_EQ(control->bufAvail > 0, sameReceive);
        EXPECT_EQ(LIB_FTPAcceptConnection(nullptr, data, control), 0);
        EXPECT_STREQ(control->response, "425 cannot connect\n");
        EXPECT_EQ(lastFailure(control), (Failure{FTPFAIL_SERVER, 425}));
        EXPECT_EQ(data->sock, -1);
        EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
        quit(control, server);
    }
}

// With standard input closed the accepted connection may be descriptor 0, a socket like any
// other.
TEST_F(AcceptConnection, ConnectionOnDescriptorZero) {
    ScriptedServer server;
    server.greet(kGreeting);
    server.expectActive();
    // No data: the server does not connect, the test does.
    server.expect("RETR f", "150 go\r\n");
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = nullptr;
    FTPHandle *data = nullptr;
    ASSERT_NO_FATAL_FAILURE(awaitActiveRetr(server, 5, &control, &data));
    // Connected beforehand, so the accept finds a waiting connection and takes it at once.
    int connector = connectToListener(data->sock);
    ASSERT_GE(connector, 0);
    // Saves standard input on descriptor 3 or above. The system hands out the lowest free number,
    // so closing 0 makes the accepted connection land there.
    int input = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(input, 0);
    close(0);
    EXPECT_EQ(LIB_FTPAcceptConnection(nullptr, data, control), 1);
    EXPECT_EQ(data->sock, 0);
    EXPECT_EQ(send(connector, "zero", 4, 0), 4);
    // Zeroed and larger than the four bytes expected, so the text is terminated for the string
    // comparison.
    char bytes[8] = {};
    EXPECT_EQ(LIB_FTPRead(nullptr, data, bytes, sizeof bytes), 4);
    EXPECT_STREQ(bytes, "zero");
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
    // Restored after the data handle is closed. Done earlier, dup2 would close the connection
    // under the handle, and the handle's close would then hit standard input.
    dup2(input, 0);
    close(input);
    close(connector);
    quit(control, server);
}

// A listening socket above the 1023 descriptors of a set kept on the stack needs a set of its
// own; without memory for it the wait fails like a failed select.
TEST_F(AcceptConnection, DescriptorsBeyondTheStackSet) {
    constexpr int kHigh = 1500;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Descriptor 1500 needs a limit of at least 1501, so a hard limit of exactly 1500 is too low
    // as well.
    if (limit.rlim_max <= (rlim_t)kHigh) {
        GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
    }
    // Raises the soft limit where needed and keeps a higher one. The old values are put back at
    // the end of the test.
    const rlimit raised = {std::max(limit.rlim_cur, (rlim_t)kHigh + 1), limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    const std::string content = binaryContent(2000);
    for (bool memory : {true, false}) {
        SCOPED_TRACE(memory ? "set allocated" : "no memory for the set");
        ScriptedServer server;
        server.greet(kGreeting);
        server.expectActive();
        if (memory) {
            server.expect("RETR f", "150 go\r\n").sendData(content).then("226 done\r\n");
        } else {
            server.expect("RETR f", "150 go\r\n");
            server.expect("NOOP", "200 still here\r\n");
        }
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = nullptr;
        FTPHandle *data = nullptr;
        ASSERT_NO_FATAL_FAILURE(awaitActiveRetr(server, 5, &control, &data));
        ASSERT_EQ(dup2(data->sock, kHigh), kHigh);
        // The copy at 1500 now stands alone for the listening socket. With the low number still
        // open, the socket would go on listening after the client closed its own.
        close(data->sock);
        data->sock = kHigh;
        // 1 makes the next allocation fail, which is the one for the larger set, and 0 leaves
        // allocation working. It is armed this late so that the set-up isn't hit.
        HostFailAllocation(memory ? 0 : 1);
        EXPECT_EQ(LIB_FTPAcceptConnection(nullptr, data, control), memory ? 1 : 0);
        HostFailAllocation(0);
        EXPECT_EQ(fcntl(kHigh, F_GETFD), -1) << "the listening socket stays open";
        if (memory) {
            EXPECT_EQ(receiveUpTo(data->sock, content.size() + 1), content);
            EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
            EXPECT_EQ(readResp(control, '2'), 1);
        } else {
            // Same text as for a failed select. The listening socket is closed here too, and the
            // NOOP shows that the control connection still answers in step.
            EXPECT_STREQ(control->response, "Select returns -1");
            EXPECT_EQ(data->sock, -1);
            EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
            EXPECT_EQ(FTPSendCmd(control, "NOOP", '2'), 1);
        }
        quit(control, server);
    }
    setrlimit(RLIMIT_NOFILE, &limit);
}

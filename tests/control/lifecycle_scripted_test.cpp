// Connect, login and quit against the scripted server: the handle's defaults, every
// failure of a connect leaving nothing behind, the login paths and limits, and quitting
// with a transfer still open.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/exchange.h"
#include "skiff/host/testing.h"
#include "tests/control/session.h"
#include "tests/support/loopback.h"

using controltest::currentResources;
using controltest::FaultySockets;
using controltest::Resources;
using controltest::Session;
using controltest::StatusListener;
using skifftest::ScriptedServer;

namespace {

// What a successful connect posts, in order. The last text is the server's greeting, whose CR LF
// has become a single newline.
const std::vector<std::string> kConnectPosts = {"Connecting....", "Opening socket...",
                                                "Connected to server: 127.0.0.1", "220 ready\n"};

// A server that greets and lets a client quit; the script is not checked.
std::unique_ptr<ScriptedServer> greetingServer(const char *greeting = "220 ready\r\n") {
    // The QUIT step is met only if a test gets a handle and quits it. Tests whose connect is meant
    // to fail let the server go without calling wait().
    auto server = std::make_unique<ScriptedServer>();
    server->setTimeout(2000);
    server->greet(greeting);
    server->expect("QUIT", "221 bye\r\n");
    server->start();
    return server;
}

} // namespace

TEST(LIB_FTPConnect, DefaultsOfAConnectedHandle) {
    for (bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "with a notify port" : "without");
        Session session;
        session.start();
        FTPHandle *handle = LIB_FTPConnect(nullptr, "127.0.0.1", session.server().port(), 45,
                                           notify ? session.listener.port() : nullptr);
        ASSERT_NE(handle, nullptr);
        // Handed to the session so that finish() can quit it.
        session.handle = handle;
        EXPECT_STREQ(LIB_FTPGetLastMessage(nullptr, handle), "220 ready\n");
        EXPECT_EQ(handle->kind, (uint32_t)FTPKIND_CONTROL);
        EXPECT_EQ(handle->connMode, (uint32_t)FTP_MODE_PASSIVE);
        EXPECT_EQ(handle->hookInterval, 10);
        EXPECT_EQ(handle->port, session.server().port());
        // The time-out given to the connect. 45 differs from the 30 used in the other tests of
        // this file, so a fixed value would be found out.
        EXPECT_EQ(handle->acceptTimeout, 45);
        EXPECT_EQ(handle->serverAddr, inet_addr("127.0.0.1"));
        EXPECT_STREQ(handle->resultText, "0");
        EXPECT_NE(handle->buffer, nullptr);
        EXPECT_NE(handle->socketBase, nullptr);
        EXPECT_EQ(handle->notifyPort, notify ? session.listener.port() : nullptr);
        // The reply port exists just when there is a notify port to post to.
        EXPECT_EQ(handle->replyPort != nullptr, notify);
        EXPECT_EQ(handle->dataConn, nullptr);
        EXPECT_EQ(handle->idleCallback, nullptr);
        EXPECT_EQ(handle->replyDeadline, 120000);
        session.finish();
        // Stays empty without a notify port: the listener exists in both rounds and must then hear
        // nothing, not even the QUIT.
        std::vector<std::string> posts;
        if (notify) {
            posts = kConnectPosts;
            posts.insert(posts.end(), {"QUIT\r\n", "221 bye\n"});
        }
        EXPECT_EQ(session.listener.texts(), posts);
    }
}

// The refusal reaches the listener although the caller gets no handle from which to read it, so
// the posted text is the one place where the 421 can be seen.
TEST(LIB_FTPConnect, RefusedGreetingIsPostedAndLeavesNothing) {
    Resources before = currentResources();
    {
        Session session({.greeting = "421 Too many users\r\n", .quitStep = false});
        session.server().closeControl();
        EXPECT_EQ(session.connect(), nullptr);
        EXPECT_EQ(
            session.listener.texts(),
            (std::vector<std::string>{"Connecting....", "Opening socket...",
                                      "Connected to server: 127.0.0.1", "421 Too many users\n"}));
        session.finish();
    }
    EXPECT_EQ(currentResources(), before);
}

// A server that accepts and never greets: the socket service's time-out ends the wait for the
// greeting, sooner than the reply deadline.
TEST(LIB_FTPConnect, SilentServerEndsWithTheSocketTimeout) {
    // The default holds beyond this test, so it is put back as soon as the connect has returned.
    SocketSetDefaultTimeout(1);
    Session session({.greeting = "", .quitStep = false});
    EXPECT_EQ(session.connect(), nullptr);
    SocketSetDefaultTimeout(SKIFF_SOCKET_DEFAULT_TIMEOUT);
    session.finish();
    // The client must not send anything before it has been greeted, not even a QUIT when it gives
    // up.
    EXPECT_EQ(session.controlReceived(), "");
}

TEST(LIB_FTPConnect, EveryAllocationFailureLeavesNothing) {
    StatusListener listener;
    bool connected = false;
    uint32_t failures = 0;
    // Fails the first allocation, then the second, and so on until a connect gets through. Four
    // allocations make rounds 1 to 4 fail and round 5 succeed. The bound of 20 ends the loop
    // should that never happen.
    for (uint32_t nth = 1; !connected && nth < 20; nth++) {
        SCOPED_TRACE(nth);
        Resources before = currentResources();
        {
            auto server = greetingServer();
            // Armed after the server has been made, so that the count begins with the connect's
            // own allocations.
            HostFailAllocation(nth);
            FTPHandle *handle =
                LIB_FTPConnect(nullptr, "127.0.0.1", server->port(), 30, listener.port());
            // Disarmed at once. In the round that connects, the failure has not been used up and
            // would otherwise hit a later allocation.
            HostFailAllocation(0);
            if (handle != nullptr) {
                connected = true;
                EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
                EXPECT_TRUE(server->wait()) << server->failure();
            } else {
                failures++;
            }
        }
        // The listener was made before the loop, so it is part of both counts; the server of this
        // round has gone by now.
        EXPECT_EQ(currentResources(), before);
    }
    EXPECT_TRUE(connected);
    // The record, the copy of the host name, the line buffer and resultText.
    EXPECT_EQ(failures, 4u);
}

TEST(LIB_FTPConnect, EverySocketFailureLeavesNothing) {
    // Each case arms one fault. The all-ones address is a special one: inet_addr gives INADDR_NONE
    // for it, the same value as for text that is no address, so it goes on to the look-up, and the
    // look-up is what fails.
    struct Case {
        const char *name;
        const char *host;
        void (*arrange)(SocketFaults &);
    } cases[] = {
        {"socket", "127.0.0.1", [](SocketFaults &f) { f.failAtSocket = 1; }},
        {"setsockopt", "127.0.0.1", [](SocketFaults &f) { f.failAtSetsockopt = 1; }},
        {"connect", "127.0.0.1", [](SocketFaults &f) { f.failAtConnect = 1; }},
        {"name look-up", "localhost", [](SocketFaults &f) { f.failLookup = 1; }},
        {"all-ones address is looked up", "255.255.255.255",
         [](SocketFaults &f) { f.failLookup = 1; }},
        {"greeting not received", "127.0.0.1", [](SocketFaults &f) { f.failAtRecv = 1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the resources are counted, so that the wrapper itself is not taken for a
        // leak.
        FaultySockets faulty;
        c.arrange(faulty.faults);
        Resources before = currentResources();
        {
            auto server = greetingServer();
            EXPECT_EQ(LIB_FTPConnect(nullptr, c.host, server->port(), 30, nullptr), nullptr);
        }
        EXPECT_EQ(currentResources(), before);
    }

    Resources before = currentResources();
    // Without the socket library there is nothing to connect with, so no server is needed and the
    // port number has no effect.
    HostHideLibrary("bsdsocket.library");
    EXPECT_EQ(LIB_FTPConnect(nullptr, "127.0.0.1", 21, 30, nullptr), nullptr);
    HostRestoreLibrary("bsdsocket.library");
    EXPECT_EQ(currentResources(), before);
}

// Each look-up would fail while the fault is armed, so a connect that succeeds shows that none was
// made.
TEST(LIB_FTPConnect, DottedHostIsUsedWithoutLookUp) {
    FaultySockets faulty;
    faulty.faults.failLookup = 1;
    Session session;
    EXPECT_NE(session.connect(), nullptr);
    session.finish();
}

TEST(LIB_FTPConnect, HostNameIsLookedUp) {
    Session session;
    session.start();
    // Called directly, as the test needs a host of its own. The server must have been started
    // first, and the handle goes to the session for finish() to quit.
    session.handle = LIB_FTPConnect(nullptr, "localhost", session.server().port(), 30, nullptr);
    ASSERT_NE(session.handle, nullptr);
    // The handle holds the address that was found, in the same form as for a dotted host.
    EXPECT_EQ(session.handle->serverAddr, inet_addr("127.0.0.1"));
    session.finish();
}

TEST(LIB_FTPConnect, PortsOutsideTheRange) {
    Resources before = currentResources();
    {
        auto server = greetingServer();
        // Zero and negative ports are refused, and nothing of the attempt may remain.
        EXPECT_EQ(LIB_FTPConnect(nullptr, "127.0.0.1", 0, 30, nullptr), nullptr);
        EXPECT_EQ(LIB_FTPConnect(nullptr, "127.0.0.1", -21, 30, nullptr), nullptr);
    }
    EXPECT_EQ(currentResources(), before);

    Session session;
    session.start();
    // The multiple of 65536 vanishes when the number is cut to 16 bits: for port 40000 the call
    // gets 236608, and its low 16 bits are 40000 again. The connect so reaches the server, while
    // the handle keeps the full number.
    int32_t port = 65536 * 3 + session.server().port();
    session.handle = LIB_FTPConnect(nullptr, "127.0.0.1", port, 30, nullptr);
    ASSERT_NE(session.handle, nullptr);
    EXPECT_EQ(session.handle->port, port);
    session.finish();
}

// The first digit of the reply to USER picks the path: 3 leads on to PASS, 2 is a finished login,
// and 5 or 1 ends it as refused. The last message is in each case the reply that decided the
// result.
TEST(LIB_FTPLogin, Paths) {
    struct Case {
        const char *name;
        const char *userReply;
        const char *passReply; // null: PASS must not be sent
        int32_t result;
        const char *response;
        controltest::Failure failure;
    } cases[] = {
        {"password asked and accepted",
         "331 Password required\r\n",
         "230 Logged in\r\n",
         1,
         "230 Logged in\n",
         {FTPFAIL_NONE}},
        {"password refused",
         "331 Password required\r\n",
         "530 Login incorrect\r\n",
         0,
         "530 Login incorrect\n",
         {FTPFAIL_SERVER, 530}},
        {"no password needed", "230 Welcome\r\n", nullptr, 1, "230 Welcome\n", {FTPFAIL_NONE}},
        {"user refused",
         "530 Not allowed\r\n",
         nullptr,
         0,
         "530 Not allowed\n",
         {FTPFAIL_SERVER, 530}},
        {"user reply of another digit",
         "120 Try later\r\n",
         nullptr,
         0,
         "120 Try later\n",
         {FTPFAIL_SERVER, 120}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        session.server().expect("USER anna", c.userReply);
        // Without this step a PASS has no place in the script, so it would not match the command
        // that is expected next.
        if (c.passReply != nullptr) {
            session.server().expect("PASS s3cret", c.passReply);
        }
        // FEAT follows an accepted login alone; after a refusal the next command is QUIT.
        if (c.result == 1) {
            session.server().expect("FEAT", "211 no features\r\n");
        }
        ASSERT_NE(session.connect(), nullptr);
        EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, "anna", "s3cret"), c.result);
        EXPECT_STREQ(LIB_FTPGetLastMessage(nullptr, session.handle), c.response);
        // A refusal carries the code of its reply, such as 530 or 120, as its second value.
        EXPECT_EQ(controltest::lastFailure(session.handle), c.failure);
        session.finish();
    }
}

TEST(LIB_FTPLogin, LengthLimits) {
    // 57 characters is the longest text accepted and 58 the first refused, for the user as well as
    // for the password.
    const std::string longest(57, 'u');
    const std::string tooLong(58, 'v');
    Session session;
    session.server().expect("USER " + longest, "331 Password required\r\n");
    session.server().expect("PASS " + longest, "230 Logged in\r\n");
    session.server().expect("FEAT", "211 no features\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, tooLong.c_str(), "p"), 0);
    // The user name is fine here, but the script has no step for "USER u". Both lengths must
    // therefore be checked before the first line is sent.
    EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, "u", tooLong.c_str()), 0);
    EXPECT_EQ(controltest::lastFailure(session.handle).kind, FTPFAIL_USAGE);
    // The refused calls have left the connection as it was, so the same handle can still log in.
    EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, longest.c_str(), longest.c_str()), 1);
    session.finish();
}

// After the connect the handle still holds the greeting, whose 220 begins with the digit of an
// accepted login. If USER gets no reply, that old text must not be judged in its place.
TEST(LIB_FTPLogin, AStaleGreetingIsNoLogin) {
    // The USER line cannot be sent.
    {
        FaultySockets faulty;
        Session session({.quitStep = false});
        session.server().closeControl();
        ASSERT_NE(session.connect(), nullptr);
        // Armed after the connect, so that it hits the USER line.
        faulty.faults.failAtSend = 1;
        EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, "anna", "s3cret"), 0);
        // EIO is the error of the failed send. In the second half the server closes in the normal
        // way, and there is no error number to report.
        EXPECT_EQ(controltest::lastFailure(session.handle),
                  (controltest::Failure{FTPFAIL_CLOSED, EIO}));
        session.finish();
        EXPECT_EQ(session.controlReceived().find("USER"), std::string::npos);
    }
    // The USER line goes out but the server ends the connection instead of replying.
    {
        Session session({.quitStep = false});
        // An empty reply text: the server reads the line, says nothing and goes on to close the
        // connection.
        session.server().expect("USER anna", "");
        session.server().closeControl();
        ASSERT_NE(session.connect(), nullptr);
        EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, "anna", "s3cret"), 0);
        EXPECT_EQ(controltest::lastFailure(session.handle), (controltest::Failure{FTPFAIL_CLOSED}));
        session.finish();
        // Without an answer to USER the password must not go out.
        EXPECT_EQ(session.controlReceived().find("PASS"), std::string::npos);
    }
}

// A CR or LF in either text is refused before anything is sent, USER included.
TEST(LIB_FTPLogin, LineBreaksAreRefusedBeforeUser) {
    // Covers CR LF with a second command behind it, a lone LF and a lone CR. The cases with a good
    // user and a bad password matter most: a check made just before PASS would come too late, as
    // USER would already have been sent.
    struct Case {
        const char *user;
        const char *password;
    } cases[] = {
        {"anna\r\nDELE x", "s3cret"},
        {"anna", "s3cret\r\nDELE x"},
        {"anna", "s3cret\n"},
        {"anna\r", "s3cret"},
    };
    Session session;
    ASSERT_NE(session.connect(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << skifftest::escapeBytes(c.user) << " "
                                        << skifftest::escapeBytes(c.password));
        EXPECT_EQ(LIB_FTPLogin(nullptr, session.handle, c.user, c.password), 0);
        // The text comes from the library and not from the server, but it is read in the same way
        // as a reply.
        EXPECT_STREQ(LIB_FTPGetLastMessage(nullptr, session.handle),
                     "Command contains a line break\n");
        EXPECT_EQ(controltest::lastFailure(session.handle).kind, FTPFAIL_USAGE);
    }
    session.finish();
    // Of the four attempts nothing may have reached the server; the one line it got is from
    // finish().
    EXPECT_EQ(session.controlReceived(), "QUIT\r\n");
}

TEST(LIB_FTPQuit, ReleasesEverythingEvenWhenQuitFails) {
    Resources before = currentResources();
    {
        Session session({.quitStep = false});
        session.server().closeControl();
        ASSERT_NE(session.connect(), nullptr);
        session.finish();
        // QUIT is still posted, and the text for a closed connection stands where the server's
        // reply would have been. The failed exchange must not stop the release that is checked
        // below.
        EXPECT_EQ(session.postsAfterConnect(),
                  (std::vector<std::string>{"QUIT\r\n", FTP_TEXT_REPLY_CLOSED}));
    }
    EXPECT_EQ(currentResources(), before);
}

TEST(LIB_FTPQuit, ReleasesAnOpenTransferFirst) {
    Resources before = currentResources();
    int peer = -1;
    {
        Session session({.checkLeaks = false}); // the peer end stays open past finish()
        FTPHandle *control = session.connect();
        ASSERT_NE(control, nullptr);

        // A data handle as an opened transfer has it, on a socketpair.
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        peer = ends[1];
        // MEMF_CLEAR leaves the remaining fields at zero, so the quit finds just what is set here.
        auto *data = static_cast<FTPHandle *>(AllocVec(sizeof(FTPHandle), MEMF_CLEAR));
        data->kind = FTPKIND_READ;
        data->sock = ends[0];
        data->buffer = static_cast<char *>(AllocVec(FTP_BUFFER_SIZE, MEMF_CLEAR));
        // These three are copies of the control handle's pointers, with no open or port of their
        // own, so closing the transfer must not release them. The socket and the buffer above do
        // belong to the data handle.
        data->socketBase = control->socketBase;
        data->notifyPort = control->notifyPort;
        data->replyPort = control->replyPort;
        data->ctrl = control;
        // The link by which the quit finds the open transfer; ctrl is the way back.
        control->dataConn = data;

        session.finish();
        // The order is the point: the transfer is closed while the control connection still
        // stands, and QUIT follows.
        EXPECT_EQ(session.postsAfterConnect(),
                  (std::vector<std::string>{"Close connection...", "QUIT\r\n", "221 bye\n"}));
        char byte;
        // A result of 0 is the end of the stream, so the other end has been closed. Were it still
        // open, MSG_DONTWAIT would give -1 instead of blocking the test.
        EXPECT_EQ(recv(peer, &byte, 1, MSG_DONTWAIT), 0);
        // Closed by hand before the resources are compared, since this end belongs to the test and
        // not to the library.
        close(peer);
    }
    EXPECT_EQ(currentResources(), before);
}

namespace {

// A port on 127.0.0.1 that nothing listens on: bound once by the system's choice, then closed.
int32_t closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    socklen_t length = sizeof address;
    // The port is still 0 from the zeroed address, which lets the system pick a free one.
    // getsockname then reads back the port that was chosen.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    close(fd);
    return ntohs(address.sin_port);
}

// The script has to be complete before the start. Unlike greetingServer this adds no greeting and
// no QUIT, so a script can also describe a server that never greets.
std::unique_ptr<ScriptedServer> scriptedGreeting(void (*script)(ScriptedServer &)) {
    auto server = std::make_unique<ScriptedServer>();
    server->setTimeout(3000);
    script(*server);
    server->start();
    return server;
}

} // namespace

// Uses a handle made beforehand, so the cause can still be read after a failed connect.
// LIB_FTPConnect returns null in the same situations and leaves nothing to ask.
TEST(LIB_FTPConnectHandle, EachFailureTellsItsKindAndLeavesABlankRecord) {
    using controltest::connectFailure;
    using controltest::Failure;
    struct Case {
        const char *name;
        const char *host;
        void (*arrange)(SocketFaults &);
        void (*script)(ScriptedServer &);
        // The second value depends on the kind: the socket's error number, such as EIO, the
        // server's reply code, such as 421, or nothing where neither exists, as for a failed
        // look-up.
        Failure failure;
    } cases[] = {
        {"socket",
         "127.0.0.1",
         [](SocketFaults &f) { f.failAtSocket = 1; },
         nullptr,
         {FTPFAIL_CONNECT, EIO}},
        {"setsockopt",
         "127.0.0.1",
         [](SocketFaults &f) { f.failAtSetsockopt = 1; },
         nullptr,
         {FTPFAIL_CONNECT, EIO}},
        {"connect",
         "127.0.0.1",
         [](SocketFaults &f) { f.failAtConnect = 1; },
         nullptr,
         {FTPFAIL_CONNECT, EIO}},
        {"name look-up",
         "localhost",
         [](SocketFaults &f) { f.failLookup = 1; },
         nullptr,
         {FTPFAIL_LOOKUP}},
        {"greeting not received",
         "127.0.0.1",
         [](SocketFaults &f) { f.failAtRecv = 1; },
         nullptr,
         {FTPFAIL_CLOSED, EIO}},
        {"greeting refused",
         "127.0.0.1",
         nullptr,
         [](ScriptedServer &s) {
             s.greet("421 Too many users\r\n");
             // The refusal has been sent before the close, so the failure must be told as the
             // server's 421 and not as a lost connection.
             s.closeControl();
         },
         {FTPFAIL_SERVER, 421}},
        {"closed before the greeting",
         "127.0.0.1",
         nullptr,
         [](ScriptedServer &s) { s.closeControl(); },
         {FTPFAIL_CLOSED}},
        {"greeting without a code",
         "127.0.0.1",
         nullptr,
         [](ScriptedServer &s) {
             // The line has no three-digit code, so it can be judged neither as a welcome nor as a
             // refusal. That is a protocol failure, although the connection is closed right after
             // it.
             s.greet("hello\r\n");
             s.closeControl();
         },
         {FTPFAIL_PROTOCOL}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FaultySockets faulty;
        if (c.arrange != nullptr) {
            c.arrange(faulty.faults);
        }
        Resources before = currentResources();
        {
            // Cases with a socket fault need no special server and get the plain one, which greets
            // in the usual way.
            auto server = c.script != nullptr ? scriptedGreeting(c.script) : greetingServer();
            EXPECT_EQ(connectFailure(c.host, server->port()), c.failure);
        }
        EXPECT_EQ(currentResources(), before);
    }

    // A refusal by the system itself rather than an armed fault, so ECONNREFUSED must come through
    // as it is.
    EXPECT_EQ(connectFailure("127.0.0.1", closedPort()), (Failure{FTPFAIL_CONNECT, ECONNREFUSED}));
    HostHideLibrary("bsdsocket.library");
    // With the library hidden no socket call is made, so the failure has a kind but no error
    // number.
    EXPECT_EQ(connectFailure("127.0.0.1", 21), (Failure{FTPFAIL_CONNECT}));
    HostRestoreLibrary("bsdsocket.library");
}

TEST(LIB_FTPConnectHandle, ASilentServerTimesOut) {
    SocketSetDefaultTimeout(1);
    auto server = scriptedGreeting([](ScriptedServer &s) {
        // The stall must outlast the client's time-out. If the server closed first, the failure
        // would be FTPFAIL_CLOSED and not FTPFAIL_TIMEOUT.
        s.stall(2500);
        s.closeControl();
    });
    EXPECT_EQ(controltest::connectFailure("127.0.0.1", server->port()).kind, FTPFAIL_TIMEOUT);
    SocketSetDefaultTimeout(SKIFF_SOCKET_DEFAULT_TIMEOUT);
}

TEST(LIB_FTPConnectHandle, AnAllocationFailureIsOutOfMemory) {
    auto server = greetingServer();
    // The record is made before the failure is armed, so the first allocation to fail belongs to
    // the connect and a handle remains to hold the cause.
    FTPHandle *handle = LIB_FTPInit(nullptr);
    ASSERT_NE(handle, nullptr);
    HostFailAllocation(1); // the copy of the host name
    EXPECT_EQ(LIB_FTPConnectHandle(nullptr, handle, "127.0.0.1", server->port(), 30, nullptr), 0);
    HostFailAllocation(0);
    EXPECT_EQ(controltest::lastFailure(handle), (controltest::Failure{FTPFAIL_MEMORY}));
    // The record may be connected once the cause is gone; options set before stay.
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_CONNMODE, FTP_MODE_ACTIVE), 1);
    // The failed attempt ended before it reached the server, so the server's single greeting is
    // still there for this one. A success also clears the earlier failure.
    EXPECT_EQ(LIB_FTPConnectHandle(nullptr, handle, "127.0.0.1", server->port(), 30, nullptr), 1);
    EXPECT_EQ(controltest::lastFailure(handle).kind, FTPFAIL_NONE);
    // The connect must not put the mode back to its passive default, while fields that were not
    // set get theirs.
    EXPECT_EQ(handle->connMode, uint32_t{FTP_MODE_ACTIVE});
    EXPECT_EQ(handle->hookInterval, 10);
    // A second connect on a live handle is refused as wrong use and leaves the first connection
    // alone: the QUIT below still gets its reply.
    EXPECT_EQ(LIB_FTPConnectHandle(nullptr, handle, "127.0.0.1", server->port(), 30, nullptr), 0);
    EXPECT_EQ(controltest::lastFailure(handle).kind, FTPFAIL_USAGE) << "already connected";
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
    EXPECT_TRUE(server->wait()) << server->failure();
}

namespace {

// Appends each status text to the vector that hook->data points to. The text is copied into a
// string, so the trace does not depend on how long the message stays valid.
intptr_t collectStatus(Hook *hook, void *, void *message) {
    static_cast<std::vector<std::string> *>(hook->data)
        ->emplace_back(static_cast<const char *>(message));
    return 0;
}

} // namespace

TEST(LIB_FTPConnectHandle, AStatusHookSetBeforeTracesTheWholeSessionWithoutAThread) {
    // trace and hook stand before the handle and must outlive it, because the quit still reports
    // through them.
    std::vector<std::string> trace;
    Hook hook = {collectStatus, &trace};
    auto server = greetingServer();
    FTPHandle *handle = LIB_FTPInit(nullptr);
    ASSERT_NE(handle, nullptr);
    // Set before the connect, as the first text is sent when the connect begins.
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_STATUSHOOK, (intptr_t)&hook), 1);
    ASSERT_EQ(LIB_FTPConnectHandle(nullptr, handle, "127.0.0.1", server->port(), 30, nullptr), 1);
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
    EXPECT_TRUE(server->wait()) << server->failure();
    // The same texts in the same order as a notify port gets, from the first step of the connect
    // to the reply to QUIT.
    EXPECT_EQ(trace, (std::vector<std::string>{"Connecting....", "Opening socket...",
                                               "Connected to server: 127.0.0.1", "220 ready\n",
                                               "QUIT\r\n", "221 bye\n"}));
}

// A refused connect reaches a hook with the texts a notify port would get.
TEST(LIB_FTPConnectHandle, AStatusHookHearsARefusedConnectAsAPortWould) {
    std::string error;
    // Listening and then closing gives a port that was free a moment ago and now refuses, so the
    // connect fails without any armed fault.
    int listener = skifftest::listenOn("127.0.0.1", error);
    ASSERT_GE(listener, 0) << error;
    int closedPort = skifftest::localPort(listener);
    close(listener);
    std::vector<std::string> trace;
    Hook hook = {collectStatus, &trace};
    FTPHandle *handle = LIB_FTPInit(nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_STATUSHOOK, (intptr_t)&hook), 1);
    EXPECT_EQ(LIB_FTPConnectHandle(nullptr, handle, "127.0.0.1", closedPort, 30, nullptr), 0);
    EXPECT_EQ(controltest::lastFailure(handle).kind, FTPFAIL_CONNECT);
    // The trace stops before "Connected to server", since no connection came about; the reason is
    // read from the handle.
    EXPECT_EQ(trace, (std::vector<std::string>{"Connecting....", "Opening socket..."}));
    // After a failed connect the record still belongs to the caller and has to be released, and
    // the quit succeeds although there is no server to say goodbye to.
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
}

/*
 * Checks the socket service that fails on demand, as steered by a SocketFaults record. The fixture
 * installs the record under the service's name and opens an instance, whose calls then consult the
 * record. Most faults are countdowns: 1 fails the next call of that kind, 2 the one after, and 0
 * leaves calls alone. Others are limits or switches that stay until the test clears them. Because
 * the service reads the record at call time, tests change it while the instance is open.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "skiff/host/socket.h"
#include "skiff/host/testing.h"
#include "tests/host/loopback.h"

namespace {

class FaultySockets : public ::testing::Test {
  protected:
    void SetUp() override {
        // Installed before the open, since an instance opened earlier would come from the plain
        // service.
        HostInstallFaultySockets(&faults);
        sb = open();
        ASSERT_NE(sb, nullptr);
    }
    void TearDown() override {
        CloseLibrary(&sb->lib);
        HostUnregisterLibrary("bsdsocket.library");
    }
    static SocketBase *open() {
        return reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0));
    }
    // Shared by the instances opened in a test and read during their calls, so it has to outlive
    // them.
    SocketFaults faults{};
    SocketBase *sb = nullptr;
};

// The steps of setting up a connection, each checked against the fault that targets it.
struct Step {
    const char *name;
    // A pointer to member, so that one loop can set and read a different counter for each step.
    int32_t SocketFaults::*counter;
};

const Step connectionSteps[] = {
    {"socket", &SocketFaults::failAtSocket},
    {"setsockopt", &SocketFaults::failAtSetsockopt},
    {"bind", &SocketFaults::failAtBind},
    {"listen", &SocketFaults::failAtListen},
    {"getsockname", &SocketFaults::failAtGetsockname},
    {"connect", &SocketFaults::failAtConnect},
    {"accept", &SocketFaults::failAtAccept},
    {"getpeername", &SocketFaults::failAtGetpeername},
};

// Runs every step once; returns the name of the first that failed, or "none".
const char *firstFailingStep(SocketBase *sb) {
    // A single thread plays both sides. The bind leaves the port at 0, the system picks a free
    // one, and getsockname writes it into address, which connect then uses. The chain stops at the
    // first failure, so later steps do not use up their counters.
    int32_t listener = sb->socket(sb, SKIFF_AF_INET, SKIFF_SOCK_STREAM, SKIFF_IPPROTO_TCP);
    if (listener < 0) {
        return "socket";
    }
    const char *failed = "none";
    int32_t one = 1;
    SocketAddress address{};
    address.in.sin_family = SKIFF_AF_INET;
    address.in.sin_addr = htonl(INADDR_LOOPBACK);
    int32_t length = sizeof address;
    // -1 marks a socket that was not made, so the loop at the end closes just those that exist,
    // whichever step failed.
    int32_t client = -1, server = -1;
    if (sb->setsockopt(sb, listener, SKIFF_SOL_SOCKET, SKIFF_SO_REUSEADDR, &one, 4) < 0) {
        failed = "setsockopt";
    } else if (sb->bind(sb, listener, &address.sa, sizeof address) < 0) {
        failed = "bind";
    } else if (sb->listen(sb, listener, 1) < 0) {
        failed = "listen";
    } else if (sb->getsockname(sb, listener, &address.sa, &length) < 0) {
        failed = "getsockname";
    } else if ((client = sb->socket(sb, SKIFF_AF_INET, SKIFF_SOCK_STREAM, 0)) < 0) {
        // Reported under the same name as the listener's socket call, so the result does not tell
        // which of the two failed.
        failed = "socket";
    } else if (sb->connect(sb, client, &address.sa, sizeof address) < 0) {
        failed = "connect";
    } else if ((server = sb->accept(sb, listener, &address.sa, &length)) < 0) {
        // By now connect has succeeded without anyone accepting, because the listener queues the
        // connection; that is why no second thread is needed.
        failed = "accept";
    } else if (sb->getpeername(sb, server, &address.sa, &length) < 0) {
        failed = "getpeername";
    }
    for (int32_t s : {client, server, listener}) {
        if (s >= 0) {
            sb->CloseSocket(sb, s);
        }
    }
    return failed;
}

} // namespace

TEST_F(FaultySockets, EachCounterFailsItsOwnStepOnce) {
    // A run without faults first, so that later failures can be put down to the counters.
    EXPECT_STREQ(firstFailingStep(sb), "none");
    for (const Step &step : connectionSteps) {
        // Set to 1, the counter strikes at the first call of its kind; it then stands at 0 and the
        // next run passes.
        faults.*step.counter = 1;
        EXPECT_STREQ(firstFailingStep(sb), step.name);
        EXPECT_EQ(faults.*step.counter, 0) << step.name;
        EXPECT_STREQ(firstFailingStep(sb), "none") << "after " << step.name;
    }
    // The second socket call of a run is the client's.
    faults.failAtSocket = 2;
    EXPECT_STREQ(firstFailingStep(sb), "socket");
}

TEST_F(FaultySockets, ShortSendsAndTheNthReceiveFailing) {
    int32_t client, server;
    ASSERT_TRUE(connectLoopback(sb, sb, &client, &server));
    // The limit cuts the 8 bytes to 3 and leaves the 2-byte send whole. With it off again, the
    // stream holds \"abc\", \"ij\" and \"klm\", 8 bytes in all.
    faults.shortSendLimit = 3;
    EXPECT_EQ(sb->send(sb, client, "abcdefgh", 8, 0), 3);
    EXPECT_EQ(sb->send(sb, client, "ij", 2, 0), 2);
    faults.shortSendLimit = 0;
    EXPECT_EQ(sb->send(sb, client, "klm", 3, 0), 3);

    // The first receive takes 3 bytes and the second fails. The third still finds the other 5, so
    // the buffer ends up complete.
    faults.failAtRecv = 2;
    char buffer[16] = {};
    EXPECT_EQ(sb->recv(sb, server, buffer, 3, 0), 3);
    EXPECT_EQ(sb->recv(sb, server, buffer + 3, 3, 0), -1);
    EXPECT_EQ(sb->recv(sb, server, buffer + 3, 5, 0), 5) << "the failed call consumed nothing";
    EXPECT_STREQ(buffer, "abcijklm");

    // The limit splits the two waiting bytes over two receives, although the buffer offers room
    // for 8.
    faults.shortRecvLimit = 1;
    ASSERT_EQ(sb->send(sb, client, "op", 2, 0), 2);
    EXPECT_EQ(sb->recv(sb, server, buffer, 8, 0), 1);
    EXPECT_EQ(sb->recv(sb, server, buffer + 1, 8, 0), 1);
    EXPECT_EQ(std::string(buffer, 2), "op");
    faults.shortRecvLimit = 0;

    faults.failAtSend = 1;
    EXPECT_EQ(sb->send(sb, client, "n", 1, 0), -1);
    EXPECT_EQ(sb->send(sb, client, "n", 1, 0), 1);
    sb->CloseSocket(sb, client);
    sb->CloseSocket(sb, server);
}

TEST_F(FaultySockets, WaitFailuresCountAcrossInstances) {
    SocketBase *other = open();
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, sb);
    // A zero timeout makes WaitSelect return at once; with no sockets to watch, a normal call
    // gives 0.
    TimeVal noWait{0, 0};
    // The countdown is in the shared record: the wait on sb is the first, the one on other the
    // second and so the one that fails.
    faults.failAtWait = 2;
    EXPECT_EQ(sb->WaitSelect(sb, 0, nullptr, nullptr, nullptr, &noWait, nullptr), 0);
    EXPECT_EQ(other->WaitSelect(other, 0, nullptr, nullptr, nullptr, &noWait, nullptr), -1);
    EXPECT_EQ(sb->WaitSelect(sb, 0, nullptr, nullptr, nullptr, &noWait, nullptr), 0);
    CloseLibrary(&other->lib);
}

TEST_F(FaultySockets, LookupAndAddressFaults) {
    EXPECT_NE(sb->gethostbyname(sb, "localhost"), nullptr);
    EXPECT_EQ(sb->inet_addr(sb, "127.0.0.1"), htonl(INADDR_LOOPBACK));
    // These two are switches and not countdowns: the first covers both gethostbyname and
    // getaddrinfo, which fail one after the other below.
    faults.failLookup = 1;
    faults.failInetAddr = 1;
    EXPECT_EQ(sb->gethostbyname(sb, "localhost"), nullptr);
    // Starts as a non-null value so that the check below proves that the failing call cleared it.
    AddrInfo *found = reinterpret_cast<AddrInfo *>(1);
    EXPECT_EQ(sb->getaddrinfo(sb, "::1", nullptr, nullptr, &found), SKIFF_EAI_FAIL);
    EXPECT_EQ(found, nullptr);
    // All bits set is the error result of inet_addr.
    EXPECT_EQ(sb->inet_addr(sb, "127.0.0.1"), 0xffffffffu);
    EXPECT_EQ(faults.failLookup, 1) << "these stay on until cleared";
}

TEST_F(FaultySockets, InstancesAreCountedAndUnregisteringRestoresThePlainService) {
    // The fixture's own instance is already part of this count.
    int32_t before = HostOpenSocketInstances();
    SocketBase *other = open();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(HostOpenSocketInstances(), before + 1);
    CloseLibrary(&other->lib);
    EXPECT_EQ(HostOpenSocketInstances(), before);

    HostUnregisterLibrary("bsdsocket.library");
    faults.failAtWait = 1;
    SocketBase *plain = open();
    ASSERT_NE(plain, nullptr);
    TimeVal noWait{0, 0};
    EXPECT_EQ(plain->WaitSelect(plain, 0, nullptr, nullptr, nullptr, &noWait, nullptr), 0);
    // Still armed, because the plain service does not look at the record. The wait on sb further
    // down is the one it strikes.
    EXPECT_EQ(faults.failAtWait, 1);
    CloseLibrary(&plain->lib);
    // sb, opened before, still consults the record.
    EXPECT_EQ(sb->WaitSelect(sb, 0, nullptr, nullptr, nullptr, &noWait, nullptr), -1);
}

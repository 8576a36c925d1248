/*
 * Exercises the socket service over real loopback connections: address records, data transfer,
 * name look-up, waiting on descriptors and time-outs. The service is a library instance whose
 * functions are called through its pointer and get that pointer again as first argument. The
 * fixture opens one instance per test and closes the tracked sockets before the library; tests
 * that need instances set up differently open and close their own. The defaults for time-out and
 * look-up family are shared by the process and take effect when an instance is opened, so tests
 * set one, open an instance and restore it.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <netdb.h>

#include <string>

#include "skiff/host/dos.h"
#include "skiff/host/socket.h"
#include "tests/host/loopback.h"
#include "tests/support/loopback.h"

namespace {

class SocketService : public ::testing::Test {
  protected:
    void SetUp() override {
        sb = reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0));
        ASSERT_NE(sb, nullptr);
    }
    void TearDown() override {
        for (int32_t s : opened) {
            sb->CloseSocket(sb, s);
        }
        CloseLibrary(&sb->lib);
    }
    // Registers a socket as soon as it is made and hands it back, so a test that a failed
    // assertion ends early still has it closed in TearDown.
    int32_t track(int32_t s) {
        opened.push_back(s);
        return s;
    }
    SocketBase *sb = nullptr;
    std::vector<int32_t> opened;
};

// A receive from a silent peer fails after the one-second time-out, not at once; the upper
// bound only guards against a wait without end.
void expectReceiveTimesOut(SocketBase *sb, int32_t s) {
    char byte;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sb->recv(sb, s, &byte, 1, 0), -1);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Half a second instead of a full one leaves room for timer inaccuracy, yet still tells a real
    // wait from a receive that fails at once.
    EXPECT_GE(waited, 0.5);
    EXPECT_LT(waited, 60.0);
}

} // namespace

TEST_F(SocketService, AddressRecordsAndBytesCrossALoopbackConnection) {
    SocketAddress listening{};
    int32_t listener = track(listenOnLoopback(sb, &listening));
    ASSERT_GE(listener, 0);
    EXPECT_EQ(listening.in.sin_family, SKIFF_AF_INET);
    EXPECT_EQ(listening.in.sin_addr, htonl(INADDR_LOOPBACK));
    EXPECT_NE(listening.in.sin_port, 0);

    int32_t client = track(sb->socket(sb, SKIFF_AF_INET, SKIFF_SOCK_STREAM, SKIFF_IPPROTO_TCP));
    int32_t one = 1;
    EXPECT_EQ(sb->setsockopt(sb, client, SKIFF_SOL_SOCKET, SKIFF_SO_REUSEADDR, &one, 4), 0);
    ASSERT_EQ(sb->connect(sb, client, &listening.sa, sizeof listening), 0);
    SocketAddress peer{};
    int32_t length = sizeof peer;
    int32_t server = track(sb->accept(sb, listener, &peer.sa, &length));
    ASSERT_GT(server, 0);
    // 28 bytes of room went in and 16 came out: accept rewrites the length to the size of the IPv4
    // record.
    EXPECT_EQ(length, 16);
    EXPECT_EQ(peer.in.sin_family, SKIFF_AF_INET);
    EXPECT_EQ(peer.in.sin_addr, htonl(INADDR_LOOPBACK));
    SocketAddress clientAddress{};
    length = sizeof clientAddress;
    ASSERT_EQ(sb->getsockname(sb, client, &clientAddress.sa, &length), 0);
    EXPECT_EQ(peer.in.sin_port, clientAddress.in.sin_port);

    EXPECT_EQ(sb->send(sb, client, "hello", 5, 0), 5);
    char buffer[16] = {};
    EXPECT_EQ(sb->recv(sb, server, buffer, sizeof buffer, 0), 5);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(sb->recv(sb, server, buffer, sizeof buffer, SKIFF_MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN) << "nothing has arrived";
    EXPECT_EQ(sb->send(sb, client, "again", 5, 0), 5);
    EXPECT_EQ(sb->recv(sb, server, buffer, sizeof buffer, SKIFF_MSG_DONTWAIT), 5);
    sb->shutdown(sb, client, 2);
    EXPECT_EQ(sb->recv(sb, server, buffer, sizeof buffer, 0), 0) << "the peer ended the data";
}

TEST_F(SocketService, IPv6RecordsCrossALoopbackConnection) {
    if (std::string why = skifftest::ipv6LoopbackMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    SocketAddress local{};
    local.in6.sin6_family = SKIFF_AF_INET6;
    local.in6.sin6_addr[15] = 1; // ::1
    int32_t listener = track(sb->socket(sb, SKIFF_AF_INET6, SKIFF_SOCK_STREAM, SKIFF_IPPROTO_TCP));
    ASSERT_GE(listener, 0);
    ASSERT_EQ(sb->bind(sb, listener, &local.sa, sizeof(SockAddrIn6)), 0);
    ASSERT_EQ(sb->listen(sb, listener, 1), 0);
    SocketAddress listening{};
    int32_t length = sizeof listening;
    ASSERT_EQ(sb->getsockname(sb, listener, &listening.sa, &length), 0);
    EXPECT_EQ(length, 28);
    EXPECT_EQ(listening.in6.sin6_len, 28);
    EXPECT_EQ(listening.in6.sin6_family, SKIFF_AF_INET6);
    EXPECT_EQ(std::memcmp(listening.in6.sin6_addr, local.in6.sin6_addr, 16), 0);
    EXPECT_NE(listening.in6.sin6_port, 0);

    int32_t client = track(sb->socket(sb, SKIFF_AF_INET6, SKIFF_SOCK_STREAM, SKIFF_IPPROTO_TCP));
    // 16 bytes cannot hold an IPv6 record of 28. The refusal leaves the socket unconnected, so the
    // same one can be connected on the next line.
    EXPECT_EQ(sb->connect(sb, client, &listening.sa, sizeof(SockAddrIn)), -1) << "short record";
    ASSERT_EQ(sb->connect(sb, client, &listening.sa, sizeof(SockAddrIn6)), 0);
    SocketAddress peer{};
    length = sizeof peer;
    int32_t server = track(sb->accept(sb, listener, &peer.sa, &length));
    ASSERT_GE(server, 0);
    EXPECT_EQ(length, 28);
    EXPECT_EQ(peer.in6.sin6_family, SKIFF_AF_INET6);
    SocketAddress named{}, peerOfClient{};
    length = sizeof named;
    ASSERT_EQ(sb->getsockname(sb, client, &named.sa, &length), 0);
    EXPECT_EQ(peer.in6.sin6_port, named.in6.sin6_port);
    length = sizeof peerOfClient;
    ASSERT_EQ(sb->getpeername(sb, client, &peerOfClient.sa, &length), 0);
    EXPECT_EQ(peerOfClient.in6.sin6_port, listening.in6.sin6_port);

    // A record going out is cut to the room given; the length says how much there was.
    SocketAddress cut{};
    // Eight bytes end just before sin6_addr, which starts at offset 8. The port is therefore
    // delivered, while the last address byte, 1 in the full ::1, keeps the zero that it was
    // initialised with.
    length = 8;
    ASSERT_EQ(sb->getpeername(sb, client, &cut.sa, &length), 0);
    EXPECT_EQ(length, 28);
    EXPECT_EQ(cut.in6.sin6_port, listening.in6.sin6_port);
    EXPECT_EQ(cut.in6.sin6_addr[15], 0) << "nothing beyond the room";
}

// The addresses of a look-up as "family text" strings, in the list's order.
std::vector<std::string> addressesOf(const AddrInfo *list) {
    std::vector<std::string> texts;
    for (; list != nullptr; list = list->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        SocketAddress record{};
        std::memcpy(&record, list->ai_addr, static_cast<size_t>(list->ai_addrlen));
        if (record.sa.sa_family == SKIFF_AF_INET6) {
            // inet_ntop is the system's and takes the system's family numbers, while the text
            // built below shows the service's own, 28 for IPv6 and 2 for IPv4.
            inet_ntop(AF_INET6, record.in6.sin6_addr, text, sizeof text);
        } else {
            inet_ntop(AF_INET, &record.in.sin_addr, text, sizeof text);
        }
        texts.push_back(std::to_string(list->ai_family) + " " + text);
    }
    return texts;
}

// Family 0 leaves the choice to the instance, and `error` receives the result code if the caller
// wants it. The texts are copied out before the list is freed, and freeaddrinfo is called after a
// failed look-up too, when there is no list.
std::vector<std::string> lookUp(SocketBase *sb, const char *node, int32_t family = 0,
                                int32_t *error = nullptr) {
    AddrInfo hints{};
    hints.ai_family = family;
    AddrInfo *found = nullptr;
    int32_t result = sb->getaddrinfo(sb, node, nullptr, &hints, &found);
    if (error != nullptr) {
        *error = result;
    }
    std::vector<std::string> texts = addressesOf(found);
    sb->freeaddrinfo(sb, found);
    return texts;
}

TEST_F(SocketService, LookUpGivesLiteralsOfEitherFamilyWithOrWithoutBrackets) {
    using Texts = std::vector<std::string>;
    // `expected` is empty exactly where the look-up must fail. Brackets fit only IPv6 literals and
    // must be closed, and a literal of one family gives nothing when the other is asked for.
    struct Case {
        const char *node;
        int32_t family;
        Texts expected;
    } cases[] = {
        {"::1", 0, {"28 ::1"}},
        {"[::1]", 0, {"28 ::1"}},
        {"[0:0::1]", 0, {"28 ::1"}},
        {"127.0.0.1", 0, {"2 127.0.0.1"}},
        {"[127.0.0.1]", 0, {}},
        {"[::1", 0, {}},
        {"::1", SKIFF_AF_INET, {}},
        {"[::1]", SKIFF_AF_INET, {}},
        {"127.0.0.1", SKIFF_AF_INET6, {}},
        {"::1", SKIFF_AF_INET6, {"28 ::1"}},
        {"", 0, {}},
    };
    for (const Case &c : cases) {
        int32_t error = -1;
        EXPECT_EQ(lookUp(sb, c.node, c.family, &error), c.expected) << c.node;
        EXPECT_EQ(error == 0, !c.expected.empty()) << c.node;
    }
    // A pointer that is deliberately neither null nor valid: the failed call must overwrite it
    // with null, or a caller would pass a stray list to freeaddrinfo.
    AddrInfo *found = reinterpret_cast<AddrInfo *>(1);
    EXPECT_EQ(sb->getaddrinfo(sb, nullptr, nullptr, nullptr, &found), SKIFF_EAI_NONAME);
    EXPECT_EQ(found, nullptr);
}

TEST_F(SocketService, LookUpKeepsTheResolversOrderAndTheInstancesFamily) {
    // What the system's resolver says about the name, stream sockets only, in its order.
    std::vector<std::string> resolver;
    addrinfo hints{};
    // Without a socket type the resolver may list one address several times, once per type, and
    // the two lists would not match entry for entry.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *system = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &system), 0);
    for (addrinfo *at = system; at != nullptr; at = at->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        bool v6 = at->ai_family == AF_INET6;
        inet_ntop(
            at->ai_family,
            v6 ? static_cast<void *>(&reinterpret_cast<sockaddr_in6 *>(at->ai_addr)->sin6_addr)
               : static_cast<void *>(&reinterpret_cast<sockaddr_in *>(at->ai_addr)->sin_addr),
            text, sizeof text);
        resolver.push_back(std::string(v6 ? "28 " : "2 ") + text);
    }
    freeaddrinfo(system);
    EXPECT_EQ(lookUp(sb, "localhost"), resolver);

    // From here a look-up with family 0 follows the instance, so the IPv4 literal gives nothing
    // while ::1 still passes.
    SocketSetLookupFamily(sb, SKIFF_AF_INET6);
    EXPECT_EQ(lookUp(sb, "127.0.0.1"), std::vector<std::string>{});
    EXPECT_EQ(lookUp(sb, "::1"), std::vector<std::string>{"28 ::1"});
    EXPECT_EQ(lookUp(sb, "127.0.0.1", SKIFF_AF_INET), std::vector<std::string>{"2 127.0.0.1"})
        << "the caller's family comes first";
    SocketSetDefaultLookupFamily(SKIFF_AF_INET);
    auto *later = reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0));
    // Restored before the assertion, which could otherwise end the test and leave later ones with
    // IPv4 only. `later` keeps IPv4 all the same, as its look-ups show.
    SocketSetDefaultLookupFamily(SKIFF_AF_UNSPEC);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(lookUp(later, "::1"), std::vector<std::string>{});
    EXPECT_EQ(lookUp(later, "127.0.0.1"), std::vector<std::string>{"2 127.0.0.1"});
    CloseLibrary(&later->lib);
}

TEST_F(SocketService, RejectsWhatIsNotAStreamOrAnAddressRecord) {
    // The service has its own family numbers, 28 for IPv6 among them, and 10 is refused instead of
    // being passed on to the system.
    EXPECT_EQ(sb->socket(sb, 10, SKIFF_SOCK_STREAM, 0), -1);
    EXPECT_EQ(sb->socket(sb, SKIFF_AF_INET, 2, 0), -1);
    int32_t s = track(sb->socket(sb, SKIFF_AF_INET, SKIFF_SOCK_STREAM, SKIFF_IPPROTO_TCP));
    SocketAddress address{};
    address.in.sin_family = 10;
    EXPECT_EQ(sb->bind(sb, s, &address.sa, sizeof address), -1);
    address.in.sin_family = SKIFF_AF_INET;
    EXPECT_EQ(sb->bind(sb, s, &address.sa, 8), -1) << "short record";
    EXPECT_EQ(sb->connect(sb, s, nullptr, 16), -1);
}

TEST_F(SocketService, SendToAClosedPeerFailsWithoutSignal) {
    int32_t client, server;
    ASSERT_TRUE(connectLoopback(sb, sb, &client, &server));
    track(client);
    sb->CloseSocket(sb, server);
    // The first sends may still be accepted; once the reset arrives a send fails
    // with EPIPE, and SIGPIPE would end this process.
    int32_t result = 0;
    for (int i = 0; i < 100 && result >= 0; i++) {
        result = sb->send(sb, client, "x", 1, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, EPIPE);
}

// sendfile has no flag against SIGPIPE: the instance keeps the signal from this process.
TEST_F(SocketService, SendfileToAClosedPeerFailsWithoutSignal) {
    FILE *source = tmpfile();
    ASSERT_NE(source, nullptr);
    // 200 bytes outlast the 10 sent first and the at most 100 single ones after them. At the end
    // of the file sendfile would give 0 and no error.
    ASSERT_EQ(fwrite(std::string(200, 'x').data(), 1, 200, source), 200u);
    // sendfile reads through the descriptor and not through the stream, so the buffered bytes must
    // reach the file first and the offset must go back to the start.
    fflush(source);
    rewind(source);
    int32_t client, server;
    ASSERT_TRUE(connectLoopback(sb, sb, &client, &server));
    track(client);
    EXPECT_EQ(sb->sendfile(sb, client, fileno(source), 10), 10);
    sb->CloseSocket(sb, server);
    // A reset first fails a send with ECONNRESET, the sends after it with EPIPE.
    int32_t result = 0;
    // errno counts only together with a result of -1, hence the pair. Unlike the loop for send,
    // this one goes on after other errors: the server closes with ten bytes unread, which resets
    // the connection.
    for (int i = 0; i < 100 && !(result == -1 && errno == EPIPE); i++) {
        result = sb->sendfile(sb, client, fileno(source), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, EPIPE);
    fclose(source);
}

// Received bytes go through a pipe into a file; a pipe asked for more than it holds fails
// instead of waiting, and the end of the stream gives 0.
TEST_F(SocketService, ReceivedBytesReachAFileThroughAPipe) {
    int32_t client, server;
    ASSERT_TRUE(connectLoopback(sb, sb, &client, &server));
    track(client);
    track(server);
    ASSERT_EQ(sb->send(sb, server, "hello", 5, 0), 5);
    // Ending the sending side lets the second recvpipe meet the end of the stream, while the five
    // bytes already sent still arrive first.
    ASSERT_EQ(sb->shutdown(sb, server, SHUT_WR), 0);
    int32_t pipe[2];
    ASSERT_EQ(MakePipe(pipe, 1 << 20), 1);
    char path[] = "/tmp/skiff-pipe-XXXXXX";
    int made = mkstemp(path);
    ASSERT_GE(made, 0);
    close(made);
    FileHandle *file = Open(path, MODE_NEWFILE);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(sb->recvpipe(sb, client, pipe[1], 1 << 20), 5);
    EXPECT_EQ(sb->recvpipe(sb, client, pipe[1], 1 << 20), 0);
    EXPECT_EQ(FWriteFromPipe(file, pipe[0], 3), 1);
    // The two bytes are written although the call fails, which is why the position afterwards is 3
    // + 2 = 5 and the file holds the whole of "hello".
    EXPECT_EQ(FWriteFromPipe(file, pipe[0], 3), 0) << "two bytes left, three asked for";
    EXPECT_EQ(Seek(file, 0, OFFSET_CURRENT), 5);
    Close(file);
    ClosePipe(pipe);
    EXPECT_EQ(pipe[0], -1);
    FILE *written = fopen(path, "rb");
    ASSERT_NE(written, nullptr);
    char content[8] = {};
    EXPECT_EQ(fread(content, 1, sizeof content, written), 5u);
    EXPECT_STREQ(content, "hello");
    fclose(written);
    unlink(path);
}

TEST_F(SocketService, WaitSelectHandlesADescriptorAbove1023) {
    // This number lies beyond the 1024 descriptors that the system's usual fd_set can hold, so the
    // sets have to be sized by the descriptor.
    constexpr int high = 1100;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The limit is one more than the highest descriptor number allowed, so 1100 needs at least
    // 1101. A process may raise its soft limit up to the hard one without privileges.
    if (limit.rlim_cur <= high) {
        if (limit.rlim_max <= high) {
            GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " is too low";
        }
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    int32_t client, server;
    ASSERT_TRUE(connectLoopback(sb, sb, &client, &server));
    track(client);
    ASSERT_EQ(dup2(server, high), high);
    // The duplicate at 1100 keeps the connection open after the low number is closed, so only the
    // duplicate is tracked.
    sb->CloseSocket(sb, server);
    track(high);

    // The client also sits in the read set: it has nothing to read and must be cleared.
    std::vector<uint32_t> readSet(SKIFF_FDSET_WORDS(high));
    // WaitSelect overwrites the sets with its answer, so they must be filled anew before each
    // wait.
    auto armRead = [&] {
        std::fill(readSet.begin(), readSet.end(), 0);
        SKIFF_FD_SET(high, readSet.data());
        SKIFF_FD_SET(client, readSet.data());
    };
    armRead();
    TimeVal shortWait{0, 50000};
    EXPECT_EQ(sb->WaitSelect(sb, high + 1, readSet.data(), nullptr, nullptr, &shortWait, nullptr),
              0);
    EXPECT_EQ(std::count(readSet.begin(), readSet.end(), 0u), (long)readSet.size());

    ASSERT_EQ(sb->send(sb, client, "!", 1, 0), 1);
    armRead();
    std::vector<uint32_t> writeSet(SKIFF_FDSET_WORDS(high));
    SKIFF_FD_SET(high, writeSet.data());
    // No time limit: returns because the descriptor is ready.
    EXPECT_EQ(
        sb->WaitSelect(sb, high + 1, readSet.data(), writeSet.data(), nullptr, nullptr, nullptr),
        2);
    // The 2 above counts one descriptor twice, since 1100 is both readable and writable. The
    // client was asked about for reading only and adds nothing.
    EXPECT_TRUE(SKIFF_FD_ISSET(high, readSet.data()));
    EXPECT_FALSE(SKIFF_FD_ISSET(client, readSet.data()));
    EXPECT_TRUE(SKIFF_FD_ISSET(high, writeSet.data()));
    char byte = 0;
    EXPECT_EQ(sb->recv(sb, high, &byte, 1, 0), 1);
    EXPECT_EQ(byte, '!');
}

TEST_F(SocketService, WaitSelectFailsForAClosedDescriptorOrBadTimeout) {
    int32_t s = sb->socket(sb, SKIFF_AF_INET, SKIFF_SOCK_STREAM, SKIFF_IPPROTO_TCP);
    ASSERT_GE(s, 0);
    // Closed by hand and not tracked, or TearDown would close the number again, which might belong
    // to another descriptor by then.
    sb->CloseSocket(sb, s);
    std::vector<uint32_t> set(SKIFF_FDSET_WORDS(s));
    SKIFF_FD_SET(s, set.data());
    TimeVal wait{1, 0};
    EXPECT_EQ(sb->WaitSelect(sb, s + 1, set.data(), nullptr, nullptr, &wait, nullptr), -1);
    TimeVal negative{-1, 0};
    // With no descriptors to look at, only the negative time can be what makes the call fail.
    EXPECT_EQ(sb->WaitSelect(sb, 0, nullptr, nullptr, nullptr, &negative, nullptr), -1);
}

TEST_F(SocketService, InetAddrTakesDottedAddressesOnly) {
    struct Case {
        const char *text;
        uint32_t address;
    };
    const Case cases[] = {
        {"127.0.0.1", htonl(0x7f000001)},
        {"127.1.2.3", htonl(0x7f010203)},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xffffffffu},
        {"localhost", 0xffffffffu},
        {"127.0.0.256", 0xffffffffu},
        {"", 0xffffffffu},
        {nullptr, 0xffffffffu},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sb->inet_addr(sb, c.text), c.address) << (c.text ? c.text : "(null)");
    }
}

TEST(SocketLookup, GethostbynameIsSafeFromSeveralThreads) {
    constexpr int threads = 8;
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<int> good(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([t, &good] {
            auto *sb = reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0));
            if (sb == nullptr) {
                return;
            }
            for (int i = 0; i < 50; i++) {
                HostEnt *entry = sb->gethostbyname(sb, "localhost");
                uint32_t address = 0;
                if (entry != nullptr && entry->h_length == 4 &&
                    entry->h_addrtype == SKIFF_AF_INET && entry->h_addr_list[0] != nullptr) {
                    std::memcpy(&address, entry->h_addr_list[0], 4);
                }
                // Adds 1 for a right answer and 0 otherwise, so a single wrong look-up leaves the
                // slot below 50. A thread whose instance did not open leaves it at 0.
                good[t] += address == htonl(INADDR_LOOPBACK);
            }
            EXPECT_EQ(sb->gethostbyname(sb, nullptr), nullptr);
            CloseLibrary(&sb->lib);
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    for (int t = 0; t < threads; t++) {
        EXPECT_EQ(good[t], 50) << "thread " << t;
    }
}

TEST_F(SocketService, InstanceTimeoutEndsARecvOnASilentPeer) {
    // Set before the pair is made, so both sockets are created under the one-second limit. The
    // server then sends nothing.
    SocketSetTimeout(sb, 1);
    int32_t client, server;
    ASSERT_TRUE(connectLoopback(sb, sb, &client, &server));
    track(client);
    track(server);
    expectReceiveTimesOut(sb, client);
}

// A program that never sets a time-out still has one; 0 asked for explicitly means none.
TEST(SocketTimeout, StatedDefaultUntilTheProgramSetsAnother) {
    auto *untouched = reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0));
    ASSERT_NE(untouched, nullptr);
    EXPECT_EQ(SocketGetTimeout(untouched), 60);
    SocketSetDefaultTimeout(0);
    auto *none = reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0));
    // `none` still reports 0 after this, so a changed default does not reach instances that are
    // already open.
    SocketSetDefaultTimeout(SKIFF_SOCKET_DEFAULT_TIMEOUT);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(SocketGetTimeout(none), 0);
    SocketSetTimeout(none, 7);
    EXPECT_EQ(SocketGetTimeout(none), 7);
    EXPECT_EQ(SocketGetTimeout(untouched), 60);
    CloseLibrary(&untouched->lib);
    CloseLibrary(&none->lib);
}

TEST(SocketTimeout, DefaultReachesLaterInstancesAndAcceptedSockets) {
    SocketSetDefaultTimeout(0);
    auto *plain = reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0));
    SocketSetDefaultTimeout(1);
    auto *timed = reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0));
    SocketSetDefaultTimeout(SKIFF_SOCKET_DEFAULT_TIMEOUT);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(timed, nullptr);
    int32_t client, server;
    // The silent peer is the plain instance's; the timed instance accepts.
    ASSERT_TRUE(connectLoopback(plain, timed, &client, &server));
    // The accepted socket follows the instance that accepted it. Under the plain instance's 0 this
    // receive would have no time limit.
    expectReceiveTimesOut(timed, server);
    plain->CloseSocket(plain, client);
    timed->CloseSocket(timed, server);
    CloseLibrary(&plain->lib);
    CloseLibrary(&timed->lib);
}

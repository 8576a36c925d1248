// Connecting to IPv6 servers and to names with many addresses: literals with and without
// brackets, a test resolver giving addresses that refuse before one that works, the limit of
// attempts, and the instance's look-up family.
#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/control/session.h"
#include "tests/support/loopback.h"

using controltest::currentResources;
using controltest::Resources;
using controltest::StatusListener;
using skifftest::ScriptedServer;

namespace {

// A socket service whose look-up gives a fixed list of addresses in that order and counts
// the connects; everything else is the plain service's.
struct ResolvingSockets {
    controltest::RecordingSockets recorder; // first: the instance pointer is the wrapper's
    // The look-up reads these anew on each call, so a test sets them before it connects.
    std::vector<std::string> addresses;     // texts; "other" is an entry of an unknown family
    // The node names asked for, in order. A test compares the whole list, so a second look-up for
    // one connect would show as well as a wrong name.
    std::vector<std::string> looked;
    int connects = 0;
    // Raised when a list is handed out and lowered when it is released, so 0 after a connect means
    // that no list was kept or released twice.
    int listsOut = 0;
};

// Holds just for the instance that openResolving hands out, whose address is also that of the
// whole ResolvingSockets. The pointer of the plain service passed here would be read as something
// it is not.
ResolvingSockets *resolverOf(SocketBase *sb) {
    return reinterpret_cast<ResolvingSockets *>(sb);
}

// One list node and its address in a single allocation. info has to stay first: releaseScripted
// gets an AddrInfo pointer and casts it back to the Entry, so that one delete frees both.
struct Entry {
    AddrInfo info;
    SocketAddress address;
};

// Turns the scripted texts into a linked list in their given order. The two unnamed parameters are
// ignored, so the caller's service and hints neither filter nor reorder the result.
int32_t scriptedLookUp(SocketBase *sb, const char *node, const char *, const AddrInfo *,
                       AddrInfo **result) {
    ResolvingSockets *resolver = resolverOf(sb);
    resolver->looked.push_back(node);
    AddrInfo *head = nullptr;
    // tail points at the link to fill next: head at first, then the ai_next of the newest node.
    // Appending therefore needs no special case for the first entry and keeps the order of the
    // texts.
    AddrInfo **tail = &head;
    for (const std::string &text : resolver->addresses) {
        // The empty braces zero the entry, which leaves ai_next null; the last node so ends the
        // list without further work.
        auto *entry = new Entry{};
        if (text == "other") {
            // A family that is neither IPv4 nor IPv6. It lets a test check that such an entry is
            // passed over without a connect being spent on it.
            entry->address.sa.sa_len = sizeof(SockAddr);
            entry->address.sa.sa_family = 99;
        } else if (text.find(':') != std::string::npos) {
            // A colon occurs in IPv6 texts and not in dotted IPv4 ones, which is enough to tell
            // the two apart here.
            entry->address.in6.sin6_len = sizeof(SockAddrIn6);
            entry->address.in6.sin6_family = SKIFF_AF_INET6;
            inet_pton(AF_INET6, text.c_str(), entry->address.in6.sin6_addr);
        } else {
            entry->address.in.sin_len = sizeof(SockAddrIn);
            entry->address.in.sin_family = SKIFF_AF_INET;
            inet_pton(AF_INET, text.c_str(), &entry->address.in.sin_addr);
        }
        entry->info.ai_family = entry->address.sa.sa_family;
        entry->info.ai_addrlen = entry->address.sa.sa_len;
        // Points into the same Entry, so the address lives exactly as long as its node.
        entry->info.ai_addr = &entry->address.sa;
        *tail = &entry->info;
        tail = &entry->info.ai_next;
    }
    *result = head;
    // No addresses means a failed look-up. listsOut is left alone, since the caller gets a null
    // list and has nothing to release.
    if (head == nullptr) {
        return SKIFF_EAI_NONAME;
    }
    resolver->listsOut++;
    return 0;
}

void releaseScripted(SocketBase *sb, AddrInfo *list) {
    resolverOf(sb)->listsOut--;
    while (list != nullptr) {
        // The link lies inside the entry about to be deleted, so it is read first.
        AddrInfo *next = list->ai_next;
        delete reinterpret_cast<Entry *>(list);
        list = next;
    }
}

// The count goes up before the call is passed on, so refused attempts are counted too. The plain
// service is called with its own instance pointer, not with the wrapper's.
int32_t countedConnect(SocketBase *sb, int32_t s, const SockAddr *address, int32_t length) {
    ResolvingSockets *resolver = resolverOf(sb);
    resolver->connects++;
    SocketBase *inner = resolver->recorder.inner;
    return inner->connect(inner, s, address, length);
}

// context is the pointer given to HostRegisterLibrary. Each open gets the same instance, which is
// why the counts are seen by the test whichever handle caused them.
Library *openResolving(void *context, uint32_t) {
    return &static_cast<ResolvingSockets *>(context)->recorder.base.lib;
}

// While it lives, "bsdsocket.library" is the resolving service (one instance, shared).
class TestResolver {
  public:
    // The plain service is opened first, while the name still leads to it. The three replaced
    // functions are set after wrapSockets so that they are not overwritten by it, and the
    // registration comes last, when the instance is complete.
    explicit TestResolver(std::vector<std::string> addresses)
        : inner_(reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0))) {
        controltest::wrapSockets(sockets.recorder, inner_);
        sockets.recorder.base.getaddrinfo = scriptedLookUp;
        sockets.recorder.base.freeaddrinfo = releaseScripted;
        sockets.recorder.base.connect = countedConnect;
        sockets.addresses = std::move(addresses);
        HostRegisterLibrary("bsdsocket.library", openResolving, nullptr, &sockets);
    }
    // The name is unregistered before the inner service is closed, so no later open can get a
    // wrapper that passes its calls on to a closed library.
    ~TestResolver() {
        HostUnregisterLibrary("bsdsocket.library");
        CloseLibrary(&inner_->lib);
    }
    // The registration holds the address of sockets, and a copied object would close inner_ a
    // second time.
    TestResolver(const TestResolver &) = delete;
    TestResolver &operator=(const TestResolver &) = delete;
    ResolvingSockets sockets;

  private:
    SocketBase *inner_;
};

// The server is already started when it is returned, so its port can be used at once. wait()
// reports success when a client has gone through the greeting and QUIT.
std::unique_ptr<ScriptedServer> greetingServer(const char *address) {
    auto server = std::make_unique<ScriptedServer>(address);
    server->setTimeout(3000);
    server->greet("220 ready\r\n");
    server->expect("QUIT", "221 bye\r\n");
    server->start();
    return server;
}

// A family that is neither of the two leaves the zeroed buffer as it is and gives an empty text,
// which matches no expected address.
std::string addressText(const SocketAddress &address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.sa.sa_family == SKIFF_AF_INET6) {
        inet_ntop(AF_INET6, address.in6.sin6_addr, text, sizeof text);
    } else if (address.sa.sa_family == SKIFF_AF_INET) {
        inet_ntop(AF_INET, &address.in.sin_addr, text, sizeof text);
    }
    return text;
}

// A server on serverAddress, found under a name that resolves to `resolved`, is reached on
// the connect with that count.
void expectReachedInOrder(const char *serverAddress, const std::vector<std::string> &resolved,
                          int connects) {
    SCOPED_TRACE(serverAddress);
    // Counted before the server, resolver and listener exist and compared after the inner block
    // has destroyed them, so what is still open then is left over from the connect.
    Resources before = currentResources();
    {
        auto server = greetingServer(serverAddress);
        TestResolver resolver(resolved);
        StatusListener listener;
        FTPHandle *handle =
            LIB_FTPConnect(nullptr, "twohomes.test", server->port(), 5, listener.port());
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(resolver.sockets.looked, std::vector<std::string>{"twohomes.test"});
        EXPECT_EQ(resolver.sockets.connects, connects);
        EXPECT_EQ(resolver.sockets.listsOut, 0);
        EXPECT_EQ(addressText(handle->peerAddress), serverAddress);
        // inet_addr reads dotted IPv4 text alone. For "::1" it gives INADDR_NONE, and serverAddr
        // is then expected to be 0 while peerAddress holds the real address.
        uint32_t v4 = inet_addr(serverAddress);
        EXPECT_EQ(handle->serverAddr, v4 == INADDR_NONE ? 0u : v4);
        EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
        EXPECT_TRUE(server->wait()) << server->failure();
        std::vector<std::string> texts = listener.texts();
        // Ends the test here if there are too few texts, because the next line reads the third
        // one.
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(texts[2], "Connected to server: twohomes.test") << "a name stays a name";
    }
    EXPECT_EQ(currentResources(), before);
}

} // namespace

TEST(ConnectByName, TriesTheAddressesInOrderUntilOneConnects) {
    expectReachedInOrder("127.0.0.1", {"::1", "127.0.0.2", "127.0.0.1"}, 3);
    expectReachedInOrder("127.0.0.1", {"other", "127.0.0.1", "127.0.0.2"}, 1);
}

TEST(ConnectByName, ReachesAnIPv6AddressInItsTurn) {
    if (std::string why = skifftest::ipv6LoopbackMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    expectReachedInOrder("::1", {"127.0.0.1", "::1"}, 2);
}

TEST(ConnectByName, GivesUpAfterEightAddressesLeavingNothingBehind) {
    auto server = greetingServer("127.0.0.1");
    // The server is already running at this point, so what it holds is part of both counts and
    // does not look like a leak.
    Resources before = currentResources();
    {
        std::vector<std::string> refusing;
        for (int i = 2; i < 12; i++) {
            refusing.push_back("127.0.0." + std::to_string(i));
        }
        refusing.push_back("127.0.0.1"); // would work, but is past the limit
        TestResolver resolver(refusing);
        EXPECT_EQ(LIB_FTPConnect(nullptr, "many.test", server->port(), 5, nullptr), nullptr);
        EXPECT_EQ(resolver.sockets.connects, 8);
        EXPECT_EQ(resolver.sockets.listsOut, 0);
    }
    EXPECT_EQ(currentResources(), before);
    {
        // An empty list makes scriptedLookUp fail, so the connect must end without a single
        // attempt.
        TestResolver resolver({});
        EXPECT_EQ(LIB_FTPConnect(nullptr, "nowhere.test", server->port(), 5, nullptr), nullptr);
        EXPECT_EQ(resolver.sockets.connects, 0);
    }
    EXPECT_EQ(currentResources(), before);
}

TEST(ConnectIPv6, LiteralsWithAndWithoutBracketsAreNamedInTheirUsualForm) {
    if (std::string why = skifftest::ipv6LoopbackMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // Four spellings of one address. The status text must read "::1" for each, so it has to be
    // made from the address and not copied from what the caller wrote.
    for (const char *host : {"::1", "[::1]", "[0:0:0:0:0:0:0:1]", "0::1"}) {
        SCOPED_TRACE(host);
        Resources before = currentResources();
        {
            auto server = greetingServer("::1");
            StatusListener listener;
            FTPHandle *handle = LIB_FTPConnect(nullptr, host, server->port(), 5, listener.port());
            ASSERT_NE(handle, nullptr) << "IPv6 loopback (::1) is needed";
            EXPECT_EQ(handle->serverAddr, 0u);
            EXPECT_EQ(handle->peerAddress.in6.sin6_family, SKIFF_AF_INET6);
            EXPECT_EQ(addressText(handle->peerAddress), "::1");
            // sin6_port is in network byte order, while the port field of the handle is in host
            // order.
            EXPECT_EQ(ntohs(handle->peerAddress.in6.sin6_port), server->port());
            EXPECT_EQ(handle->port, server->port());
            EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
            EXPECT_TRUE(server->wait()) << server->failure();
            EXPECT_EQ(listener.texts(),
                      (std::vector<std::string>{"Connecting....", "Opening socket...",
                                                "Connected to server: ::1", "220 ready\n",
                                                "QUIT\r\n", "221 bye\n"}));
        }
        EXPECT_EQ(currentResources(), before);
    }
}

TEST(ConnectIPv6, TheInstancesLookUpFamilyKeepsOutTheOther) {
    if (std::string why = skifftest::ipv6LoopbackMissing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    Resources before = currentResources();
    {
        auto server = greetingServer("::1");
        // The server does listen on ::1, so the null handle below comes from the look-up family
        // and not from a refused connect.
        SocketSetDefaultLookupFamily(SKIFF_AF_INET);
        EXPECT_EQ(LIB_FTPConnect(nullptr, "[::1]", server->port(), 5, nullptr), nullptr);
        SocketSetDefaultLookupFamily(SKIFF_AF_INET6);
        FTPHandle *handle = LIB_FTPConnect(nullptr, "[::1]", server->port(), 5, nullptr);
        // Put back before the ASSERT, which returns from the test when it fails and would leave
        // the IPv6 setting to the tests that follow.
        SocketSetDefaultLookupFamily(SKIFF_AF_UNSPEC);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
        EXPECT_TRUE(server->wait()) << server->failure();
    }
    EXPECT_EQ(currentResources(), before);
}

// Control and passive data connections through a proxy (LIB_FTPSetProxy), against the test
// proxy and the scripted server: what each kind of proxy is asked for, logins to the proxy,
// refusals, and the settings that cannot work.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/channel.h"
#include "skiff/host/testing.h"
#include "skiff/skiff.h"
#include "tests/support/fixtures.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_proxy.h"

using controltest::currentResources;
using controltest::expectResourcesBack;
using controltest::Resources;
using skifftest::ScriptedServer;
using skifftest::TestProxy;

namespace {

intptr_t collectStatus(Hook *hook, void *, void *message) {
    static_cast<std::vector<std::string> *>(hook->data)
        ->emplace_back(static_cast<const char *>(message));
    return 0;
}

struct Case {
    const char *name;
    TestProxy::Kind kind;
    std::string scheme;
    const char *host; // as the client names the server
    std::string user, password;
    const char *asked; // the server as the proxy is asked for it
};

class ThroughAProxy : public testing::TestWithParam<Case> {};

TEST_P(ThroughAProxy, ControlAndDataGoThroughItToTheServer) {
    const Case &c = GetParam();
    const Resources before = currentResources();
    std::vector<std::string> texts;
    // The URL carries the password percent-encoded; the proxy sees it decoded.
    std::string decoded = c.password;
    if (size_t at = decoded.find("%3A"); at != std::string::npos) {
        decoded.replace(at, 3, ":");
    }
    {
        TestProxy proxy(c.kind, c.user, decoded);
        ScriptedServer server;
        server.greet("220 behind a proxy\r\n");
        server.expect("TYPE I", "200 ok\r\n");
        server.expectPassive(skifftest::extendedPassive());
        server.expect("RETR a.bin", "150 go\r\n").sendData("through\n").then("226 done\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();
        Hook hook = {collectStatus, &texts};
        FTPHandle *handle = LIB_FTPInit(nullptr);
        ASSERT_NE(handle, nullptr);
        std::string login = c.user.empty() ? "" : c.user + ":" + c.password + "@";
        std::string url = c.scheme + "://" + login + "127.0.0.1:" + std::to_string(proxy.port());
        ASSERT_EQ(LIB_FTPSetProxy(nullptr, handle, url.c_str()), 1) << handle->response;
        LIB_FTPOptions(nullptr, handle, FTPOPT_STATUSHOOK, (intptr_t)&hook);
        LIB_FTPOptions(nullptr, handle, FTPOPT_CONNMODE, FTP_MODE_EXTPASSIVE);
        ASSERT_EQ(LIB_FTPConnectHandle(nullptr, handle, c.host, server.port(), 30, nullptr), 1)
            << handle->response;
        FTPHandle *data = nullptr;
        ASSERT_EQ(LIB_FTPAccess(nullptr, handle, &data, "a.bin", FTPACCESS_RETR, 'I', 0), 1)
            << handle->response;
        char bytes[64];
        int32_t n = LIB_FTPRead(nullptr, data, bytes, sizeof bytes);
        EXPECT_EQ(std::string(bytes, n > 0 ? (size_t)n : 0), "through\n");
        EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
        EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
        EXPECT_TRUE(server.wait()) << server.failure();
        std::vector<std::string> requests = proxy.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0], std::string(c.asked) + " " + std::to_string(server.port()));
        EXPECT_EQ(requests[1].rfind(std::string(c.asked) + " ", 0), 0u) << requests[1];
        EXPECT_TRUE(proxy.refusals().empty());
    }
    for (const std::string &text : texts) {
        if (!decoded.empty()) {
            EXPECT_EQ(text.find(decoded), std::string::npos) << text;
        }
    }
    expectResourcesBack(before);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ThroughAProxy,
    testing::Values(
        Case{"socks5", TestProxy::Kind::socks5, "socks5", "localhost", "", "", "127.0.0.1"},
        Case{"socks5_login", TestProxy::Kind::socks5, "socks5", "127.0.0.1", "alice", "s3cr%3At",
             "127.0.0.1"},
        Case{"socks5h_names_resolved_by_the_proxy", TestProxy::Kind::socks5, "socks5h", "localhost",
             "", "", "localhost"},
        Case{"socks4", TestProxy::Kind::socks4, "socks4", "localhost", "", "", "127.0.0.1"},
        Case{"socks4a", TestProxy::Kind::socks4, "socks4a", "localhost", "", "", "localhost"},
        Case{"http", TestProxy::Kind::http, "http", "localhost", "", "", "localhost"},
        Case{"http_login", TestProxy::Kind::http, "http", "127.0.0.1", "bob", "pw", "127.0.0.1"}),
    [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(Proxy, AWrongLoginFailsTheConnectWithTheProxysWord) {
    const struct {
        TestProxy::Kind kind;
        const char *scheme;
        const char *why;
    } cases[] = {
        {TestProxy::Kind::socks5, "socks5", "Proxy: it refused the user and password\n"},
        {TestProxy::Kind::http, "http", "Proxy: it refused the tunnel (HTTP/1.1 407"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scheme);
        TestProxy proxy(c.kind, "alice", "right");
        FTPHandle *handle = LIB_FTPInit(nullptr);
        ASSERT_NE(handle, nullptr);
        std::string url =
            std::string(c.scheme) + "://alice:wrong@127.0.0.1:" + std::to_string(proxy.port());
        ASSERT_EQ(LIB_FTPSetProxy(nullptr, handle, url.c_str()), 1);
        EXPECT_EQ(LIB_FTPConnectHandle(nullptr, handle, "127.0.0.1", 21, 30, nullptr), 0);
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, handle, nullptr), FTPFAIL_CONNECT);
        EXPECT_EQ(std::string(handle->response).rfind(c.why, 0), 0u) << handle->response;
        EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
    }
}

TEST(Proxy, ATargetTheProxyCannotReachIsItsRefusal) {
    TestProxy proxy(TestProxy::Kind::socks5);
    FTPHandle *handle = LIB_FTPInit(nullptr);
    ASSERT_NE(handle, nullptr);
    std::string url = "socks5h://127.0.0.1:" + std::to_string(proxy.port());
    ASSERT_EQ(LIB_FTPSetProxy(nullptr, handle, url.c_str()), 1);
    EXPECT_EQ(LIB_FTPConnectHandle(nullptr, handle, "example.invalid", 21, 30, nullptr), 0);
    EXPECT_STREQ(handle->response, "Proxy: it could not reach the server (connection refused)\n");
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
}

TEST(Proxy, SettingsThatCannotWorkAreRefused) {
    FTPHandle *handle = LIB_FTPInit(nullptr);
    ASSERT_NE(handle, nullptr);
    for (const char *url :
         {"ftp://127.0.0.1:1080", "socks5://", "socks5://127.0.0.1:0", "socks5://127.0.0.1:70000",
          "socks5://[::1", "http://h:1/path", "socks5://u%0Ax@h:1"}) {
        EXPECT_EQ(LIB_FTPSetProxy(nullptr, handle, url), 0) << url;
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, handle, nullptr), FTPFAIL_USAGE) << url;
    }
    EXPECT_EQ(LIB_FTPSetProxy(nullptr, handle, "socks5h://[::1]:1080"), 1);
    EXPECT_EQ(LIB_FTPSetProxy(nullptr, handle, nullptr), 1);
    EXPECT_EQ(handle->proxy, nullptr);
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
}

TEST(Proxy, ActiveModeAndAConnectedHandleAreRefused) {
    TestProxy proxy(TestProxy::Kind::socks5);
    ScriptedServer server;
    server.greet("220 behind a proxy\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    FTPHandle *handle = LIB_FTPInit(nullptr);
    ASSERT_NE(handle, nullptr);
    std::string url = "socks5://127.0.0.1:" + std::to_string(proxy.port());
    ASSERT_EQ(LIB_FTPSetProxy(nullptr, handle, url.c_str()), 1);
    ASSERT_EQ(LIB_FTPConnectHandle(nullptr, handle, "127.0.0.1", server.port(), 30, nullptr), 1);
    EXPECT_EQ(LIB_FTPSetProxy(nullptr, handle, nullptr), 0);
    EXPECT_EQ(LIB_FTPLastFailure(nullptr, handle, nullptr), FTPFAIL_USAGE);
    LIB_FTPOptions(nullptr, handle, FTPOPT_CONNMODE, FTP_MODE_ACTIVE);
    FTPHandle *data = nullptr;
    EXPECT_EQ(LIB_FTPOpenPort(nullptr, handle, &data, 'I', FTPKIND_READ), -1);
    EXPECT_EQ(LIB_FTPLastFailure(nullptr, handle, nullptr), FTPFAIL_USAGE);
    EXPECT_STREQ(handle->response, "Proxy: active mode does not go through a proxy\n");
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
    EXPECT_TRUE(server.wait()) << server.failure();
}

} // namespace

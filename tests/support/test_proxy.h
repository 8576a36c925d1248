#pragma once
// A proxy inside the test process, on 127.0.0.1 and a free port: SOCKS5 (with or without a
// user and password), SOCKS4/4a or HTTP CONNECT (with or without basic authentication). Each
// tunnel it is asked for is recorded as "host port" as the client named it; only loopback
// targets are reached ("localhost" is 127.0.0.1). Bytes are relayed both ways until both
// sides have closed.
//
//   TestProxy proxy(TestProxy::Kind::socks5, "alice", "secret");
//   ... client connects through 127.0.0.1:proxy.port() ...
//   EXPECT_EQ(proxy.requests(), (std::vector<std::string>{"127.0.0.1 2121"}));

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skifftest {

class TestProxy {
  public:
    enum class Kind { socks5, socks4, http };
    explicit TestProxy(Kind kind, std::string user = "", std::string password = "");
    // Stops accepting and ends every tunnel.
    ~TestProxy();
    TestProxy(const TestProxy &) = delete;
    TestProxy &operator=(const TestProxy &) = delete;

    int port() const { return port_; }
    // Every tunnel asked for, in order, whether it was granted or not.
    std::vector<std::string> requests() const;
    // Why tunnels were refused (a wrong login, a target that is not loopback), in order.
    std::vector<std::string> refusals() const;

  private:
    void acceptLoop();
    void serve(int client);
    bool handshake(int client, std::string &host, int &port);
    void refuse(const std::string &why);

    Kind kind_;
    std::string user_, password_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_, refusals_;
    std::vector<std::thread> tunnels_;
    std::thread acceptor_;
};

} // namespace skifftest

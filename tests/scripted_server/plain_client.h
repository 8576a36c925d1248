#pragma once
// A blocking loopback client over plain sockets, to drive the scripted server without the
// library. Every receive gives up after two seconds so a broken server fails the test instead
// of hanging it.

#include <string>

namespace skifftest {

class PlainClient {
  public:
    PlainClient() = default;
    ~PlainClient();
    PlainClient(const PlainClient &) = delete;
    PlainClient &operator=(const PlainClient &) = delete;

    bool connect(const std::string &address, int port);
    // Takes over a connection accepted elsewhere.
    void adopt(int fd);
    bool send(const std::string &bytes);
    // What one receive delivers; empty at the end of the stream or after the time limit.
    std::string receiveOnce();
    // Receives until the bytes so far end with `end`, or the stream ends.
    std::string receiveUntil(const std::string &end);
    // Receives until the server ends the stream.
    std::string receiveAll();
    // True when nothing arrives within ms.
    bool quietFor(int ms);
    void shutdownSending();
    void close();

  private:
    int fd_ = -1;
};

// Sends "PASV" on `control` and connects `data` to the address and port its reply names, which
// `named` receives; false when there is no such reply or no connection.
bool openPassive(PlainClient &control, PlainClient &data, std::string &named);
// A listening socket on 127.0.0.1 at a free port, for active-mode data connections.
int listenForData(int &port);
// Accepts one connection within timeoutMs; -1 if none came. `peer` gets its dotted address.
int acceptData(int listener, std::string &peer, int timeoutMs = 2000);
// The address and port named in a "227 ... (h1,h2,h3,h4,p1,p2)" reply; false if there is none.
bool parsePassiveReply(const std::string &reply, std::string &address, int &port);

} // namespace skifftest

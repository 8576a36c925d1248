// Shared fixtures of the library tests: handles on one end of a socketpair, a socket
// service wrapper that cuts receives and records sends, a client thread serving a notify
// port, and a snapshot of what the process holds with the check against it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "skiff/host/testing.h"
#include "skiff/skiff.h"

namespace controltest {

// Live allocations, open socket service instances and open descriptors of the process.
struct Resources {
    size_t allocations;
    int32_t socketInstances;
    int descriptors;
    bool operator==(const Resources &) const = default;
};
Resources currentResources();
// Fails the test unless the process holds the allocations, socket service instances and
// descriptors of `before`; open descriptors are listed when they differ.
void expectResourcesBack(const Resources &before);

// A handle's last failure as LIB_FTPLastFailure gives it: kind and detail.
struct Failure {
    int32_t kind;
    int32_t detail = 0;
    bool operator==(const Failure &) const = default;
};
Failure lastFailure(FTPHandle *handle);
void PrintTo(const Failure &failure, std::ostream *out);
// The failure of LIB_FTPConnectHandle on a blank record, released again; the call must fail.
Failure connectFailure(const char *host, int32_t port);

// Forwards to an inner instance; receives take at most `recvLimit` bytes (0: no limit) and
// every receive's room and every send's length is recorded.
struct RecordingSockets {
    SocketBase base; // first: the instance pointer is the wrapper's
    SocketBase *inner = nullptr;
    int32_t recvLimit = 0;
    std::vector<int32_t> recvRooms;
    std::vector<int32_t> sendLengths;
};
void wrapSockets(RecordingSockets &wrapper, SocketBase *inner);

// While it lives, every "bsdsocket.library" opened applies `faults`.
class FaultySockets {
  public:
    FaultySockets() { HostInstallFaultySockets(&faults); }
    ~FaultySockets() { HostUnregisterLibrary("bsdsocket.library"); }
    FaultySockets(const FaultySockets &) = delete;
    FaultySockets &operator=(const FaultySockets &) = delete;
    SocketFaults faults{};
};

// A handle of the given kind with a line buffer on one end of a socketpair; the test talks
// through the peer end. Its socket service is an instance of "bsdsocket.library" wrapped in
// a RecordingSockets. What the library did not release is freed at the end.
class PairedHandle {
  public:
    explicit PairedHandle(uint32_t kind);
    ~PairedHandle();
    PairedHandle(const PairedHandle &) = delete;
    PairedHandle &operator=(const PairedHandle &) = delete;

    FTPHandle *handle() const { return handle_; }
    RecordingSockets &recorder() { return recorder_; }
    // Forget the handle: the library released it.
    void released() { handle_ = nullptr; }

    void peerSend(std::string_view bytes) const;
    // Ends the peer's sending side: the handle's next receive gives 0.
    void peerEndSending() const;
    // Everything the handle has sent so far (does not wait for more).
    std::string peerReceived() const;
    int peer() const { return peer_; }

  private:
    FTPHandle *handle_;
    SocketBase *opened_;
    RecordingSockets recorder_;
    int peer_ = -1;
};

// A client thread that serves a notify port the way a client should: takes each status
// message, records it, runs `onMessage` (if set) and replies.
class StatusListener {
  public:
    struct Received {
        std::string text;
        uint16_t length;
        MsgPort *replyPort;
    };
    explicit StatusListener(std::function<void(const FTPStatusMessage &)> onMessage = {});
    ~StatusListener();
    StatusListener(const StatusListener &) = delete;
    StatusListener &operator=(const StatusListener &) = delete;

    MsgPort *port() const { return port_; }
    std::vector<Received> received();
    std::vector<std::string> texts();

  private:
    void serve();

    MsgPort *port_;
    Message stop_{};
    std::function<void(const FTPStatusMessage &)> onMessage_;
    std::mutex lock_;
    std::vector<Received> received_;
    std::thread thread_;
};

} // namespace controltest

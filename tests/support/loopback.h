#pragma once
// Non-blocking loopback sockets for the test servers. Every wait ends at a deadline or as soon as
// a StopSignal is raised, so a silent or broken peer never holds a test thread.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace skifftest {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline deadlineIn(int ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

// How a wait or transfer ended. On `failed` errno still holds the cause.
enum class Outcome { ok, closed, timedOut, stopped, failed };

// A flag that wakes every wait using it at once, from any thread.
class StopSignal {
  public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;
    void raise();
    bool raised() const { return raised_.load(); }
    int fd() const { return fd_; }

  private:
    int fd_;
    std::atomic<bool> raised_{false};
};

// Waits for `events` on fd; `ok` also covers hang-up and error, which the next call reports.
Outcome waitFor(int fd, short events, Deadline deadline, const StopSignal &stop);
// Sleeps for ms unless stopped first.
Outcome pause(int ms, const StopSignal &stop);

// A listening socket on address (dotted IPv4 or IPv6 text) at a port the system picks; -1 with
// `error` set.
int listenOn(const std::string &address, std::string &error);
// The local port of a bound socket, 0 when it cannot be read.
int localPort(int fd);

Outcome acceptOne(int listener, Deadline deadline, const StopSignal &stop, int &accepted);
// Connects to address:port, first binding to `from` when it is not empty.
Outcome connectTo(const std::string &address, int port, const std::string &from, Deadline deadline,
                  const StopSignal &stop, int &connected, std::string &error);
Outcome sendAll(int fd, std::string_view bytes, Deadline deadline, const StopSignal &stop);
// Appends what one receive delivers; `closed` at the end of the stream.
Outcome receiveSome(int fd, std::string &into, Deadline deadline, const StopSignal &stop);

// Empty when a socket can listen on ::1; otherwise why IPv6 tests cannot run here.
std::string ipv6LoopbackMissing();

// Closes fd unless it is -1, and sets it to -1.
void closeDescriptor(int &fd);

} // namespace skifftest

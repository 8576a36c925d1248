// The network time-out of one connect. The host gives a socket service instance the default
// time-out when the connect opens it, so a connect holds a lease on that default: connects
// asking for the same time-out run at once, one asking for another waits until they are done.
#ifndef SKIFF_PYTHON_SOCKET_TIMEOUT_H
#define SKIFF_PYTHON_SOCKET_TIMEOUT_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace skiffpy {

class TimeoutLease {
  public:
    // Waits until the default may be `seconds` (0: none) and sets it; call without the GIL.
    explicit TimeoutLease(int32_t seconds);
    ~TimeoutLease();
    TimeoutLease(const TimeoutLease &) = delete;
    TimeoutLease &operator=(const TimeoutLease &) = delete;

  private:
    struct Shared {
        std::mutex lock;
        std::condition_variable released;
        int32_t seconds = -1; // not set by us yet
        int holders = 0;
    };
    static Shared &shared();
};

} // namespace skiffpy

#endif

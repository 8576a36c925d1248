/*
 * Counts leases under one mutex; the default changes only while the count is zero.
 */
#include "socket_timeout.h"

#include <skiff/host/socket.h>

namespace skiffpy {

TimeoutLease::Shared &TimeoutLease::shared() {
    static Shared state;
    return state;
}

TimeoutLease::TimeoutLease(int32_t seconds) {
    Shared &state = shared();
    std::unique_lock<std::mutex> held(state.lock);
    state.released.wait(held, [&] { return state.holders == 0 || state.seconds == seconds; });
    // Unequal here means no holders. The value outlives its last lease, so 60 after 60 sets
    // nothing.
    if (state.seconds != seconds) {
        SocketSetDefaultTimeout(seconds);
        state.seconds = seconds;
    }
    state.holders++;
}

TimeoutLease::~TimeoutLease() {
    Shared &state = shared();
    std::lock_guard<std::mutex> held(state.lock);
    // Wakes all, since waiters wanting the same value can enter together.
    if (--state.holders == 0) {
        state.released.notify_all();
    }
}

} // namespace skiffpy

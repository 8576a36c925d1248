/*
 * Sorts failures by whether another try can help and works out the wait before it, keeping no
 * state.
 */
#include "engine/retry.h"

#include <algorithm>

namespace skiff::engine {

bool connection_lost(const failure &failed) noexcept {
    return failed.kind == errc::closed || failed.kind == errc::timed_out ||
           failed.kind == errc::connect;
}

bool may_pass(const failure &failed) noexcept {
    if (connection_lost(failed)) {
        return true;
    }
    return failed.kind == errc::refused && failed.detail >= 400 && failed.detail < 500;
}

std::chrono::milliseconds backoff(const retry_policy &policy, int attempt) noexcept {
    std::chrono::milliseconds delay = policy.first_delay;
    // Doubling stops at the cap: with delays of 1 s and 5 s, attempt 4 reaches 8 s and returns 5
    // s.
    for (int k = 1; k < attempt && delay < policy.longest_delay; k++) {
        delay *= 2;
    }
    return std::min(delay, policy.longest_delay);
}

} // namespace skiff::engine

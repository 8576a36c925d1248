/*
 * Parses a rate and holds a transfer to it by sleeping until its running total is due. Due times
 * count from the limit's construction, not the previous call, so a slow stretch can be caught up
 * later.
 */
#include "cli/rate_limit.h"

#include <charconv>
#include <limits>
#include <thread>

namespace cli {

bool parseRate(std::string_view text, int64_t &bytesPerSecond) {
    int64_t value = 0;
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts a minus sign, so "-5" parses and is turned away by its value.
    if (status != std::errc() || end == text.data() || value <= 0) {
        return false;
    }
    std::string_view suffix(end, static_cast<size_t>(text.data() + text.size() - end));
    int shift = 0;
    if (suffix == "K" || suffix == "k") {
        shift = 10;
    } else if (suffix == "M" || suffix == "m") {
        shift = 20;
    } else if (suffix == "G" || suffix == "g") {
        shift = 30;
    } else if (!suffix.empty()) {
        return false;
    }
    // Tested before shifting, so the shift can't overflow: with G the largest value accepted is
    // 8589934591.
    if (value > (std::numeric_limits<int64_t>::max() >> shift)) {
        return false;
    }
    bytesPerSecond = value << shift;
    return true;
}

std::chrono::steady_clock::time_point PacingClock::now() const {
    return std::chrono::steady_clock::now();
}

void PacingClock::sleepUntil(std::chrono::steady_clock::time_point due) const {
    std::this_thread::sleep_until(due);
}

const PacingClock &steadyPacingClock() {
    static const PacingClock clock;
    return clock;
}

RateLimit::RateLimit(int64_t bytesPerSecond, const PacingClock &clock)
    : bytesPerSecond_(bytesPerSecond), clock_(&clock), began_(clock.now()) {}

void RateLimit::pace(int64_t moved) const {
    if (bytesPerSecond_ <= 0 || moved <= 0) {
        return;
    }
    // `moved` is the total so far: 3000 bytes at 1000 a second are due 3 s after began_. A due
    // time already past doesn't wait.
    auto due = began_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(moved) /
                                                          static_cast<double>(bytesPerSecond_)));
    clock_->sleepUntil(due);
}

} // namespace cli

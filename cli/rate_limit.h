// --limit-rate: a transfer paced to at most a number of bytes a second, on average since it
// began, by waiting between its blocks.
#ifndef SKIFF_CLI_RATE_LIMIT_H
#define SKIFF_CLI_RATE_LIMIT_H

#include <chrono>
#include <cstdint>
#include <string_view>

namespace cli {

// "500", "100K", "1M", "2G" (k, m, g as well; powers of 1024) into bytes a second; false for
// anything else, 0, or more than fits.
bool parseRate(std::string_view text, int64_t &bytesPerSecond);

// The time a RateLimit reads and waits on; tests pass one that they move themselves.
class PacingClock {
  public:
    virtual ~PacingClock() = default;
    virtual std::chrono::steady_clock::time_point now() const;
    virtual void sleepUntil(std::chrono::steady_clock::time_point due) const;
};
// The steady clock, slept on.
const PacingClock &steadyPacingClock();

class RateLimit {
  public:
    // 0: no limit. The clock must outlive the limit.
    explicit RateLimit(int64_t bytesPerSecond, const PacingClock &clock = steadyPacingClock());
    // Waits until `moved` bytes since the start fit the rate.
    void pace(int64_t moved) const;

  private:
    int64_t bytesPerSecond_;
    const PacingClock *clock_;
    std::chrono::steady_clock::time_point began_;
};

} // namespace cli

#endif

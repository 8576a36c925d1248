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

class RateLimit {
  public:
    // 0: no limit.
    explicit RateLimit(int64_t bytesPerSecond);
    // Waits until `moved` bytes since the start fit the rate.
    void pace(int64_t moved) const;

  private:
    int64_t bytesPerSecond_;
    std::chrono::steady_clock::time_point began_;
};

} // namespace cli

#endif

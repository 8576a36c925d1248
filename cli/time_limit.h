// --max-time: one bound on the whole run after the local checks. Network waits are bounded by
// the socket time-out it shortens, replies and TLS handshakes by the library's reply deadline;
// listings and transfers are stopped through the library's idle callback (cli/data_watch.h),
// which runs while a data connection waits and after its reads, and through `abortFlag` from
// the progress hook.
#ifndef SKIFF_CLI_TIME_LIMIT_H
#define SKIFF_CLI_TIME_LIMIT_H

#include <chrono>
#include <cstdint>
#include <string>

#include "skiff/skiff.h"

namespace cli {

class TimeLimit {
  public:
    // From now on, `milliseconds` (0: no limit).
    void start(int64_t milliseconds);
    int64_t milliseconds() const { return milliseconds_; }
    // The limit in seconds as the user gave it: "10", "0.5".
    std::string text() const;
    bool passed() const;
    // `timeoutSeconds` (0: none) shortened to the limit, which it must not outlast.
    int boundedTimeout(int timeoutSeconds) const;
    // Bounds every reply and TLS handshake of `handle` from now on to the time left (and the
    // library's default).
    void boundReplies(FTPHandle *handle) const;
    // For the progress hook: asks the library to stop once the limit has passed.
    void check(FTPHandle *handle) const;

  private:
    int64_t milliseconds_ = 0;
    std::chrono::steady_clock::time_point end_;
};

// Asks the listing or transfer running on `control` to stop.
void stopTransfer(FTPHandle *control);

} // namespace cli

#endif

// --max-time: one bound on the whole run after the local checks. Network waits are bounded by
// the socket time-out it shortens, replies by the library's reply deadline; listings and
// transfers are stopped through the library's idle callback, which runs while a data
// connection waits and after its reads, and through `abortFlag` from the progress hook.
#ifndef SKIFF_CLI_TIME_LIMIT_H
#define SKIFF_CLI_TIME_LIMIT_H

#include <chrono>

#include "skiff/skiff.h"

namespace cli {

class TimeLimit {
  public:
    // From now on, `seconds` (0: no limit).
    void start(int seconds);
    int seconds() const { return seconds_; }
    bool passed() const;
    // `timeoutSeconds` (0: none) shortened to the limit, which it must not outlast.
    int boundedTimeout(int timeoutSeconds) const;
    // Makes every data connection of `handle` from now on stop once the limit has passed, and
    // bounds its replies to the time left.
    void watch(FTPHandle *handle) const;
    // Bounds every reply of `handle` from now on to the time left (and the library's default).
    void boundReplies(FTPHandle *handle) const;
    // For the progress hook: asks the library to stop once the limit has passed.
    void check(FTPHandle *handle) const;

  private:
    static int32_t onIdle(FTPHandle *data, int32_t bytes, intptr_t self);

    int seconds_ = 0;
    std::chrono::steady_clock::time_point end_;
};

} // namespace cli

#endif

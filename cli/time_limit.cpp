#include "cli/time_limit.h"

#include <algorithm>
#include <atomic>

#include "skiff/calls.h"

namespace cli {

namespace {

// How often a quiet data connection looks at the clock. A busy one does after every read of
// more than a byte: a trickle that never lets a wait run out must not escape the limit, and a
// look at the clock costs nothing beside a receive.
constexpr intptr_t idleMilliseconds = 200;
constexpr intptr_t checkEveryBytes = 1;

// The library reads the flag as a plain word, once per line or block.
void requestStop(FTPHandle *control) {
    std::atomic_ref<uint32_t>(control->abortFlag).store(1, std::memory_order_relaxed);
}

} // namespace

void TimeLimit::start(int seconds) {
    seconds_ = seconds;
    end_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

bool TimeLimit::passed() const {
    return seconds_ > 0 && std::chrono::steady_clock::now() >= end_;
}

int TimeLimit::boundedTimeout(int timeoutSeconds) const {
    if (seconds_ == 0) {
        return timeoutSeconds;
    }
    return timeoutSeconds == 0 || timeoutSeconds > seconds_ ? seconds_ : timeoutSeconds;
}

void TimeLimit::watch(FTPHandle *handle) const {
    if (seconds_ == 0) {
        return;
    }
    boundReplies(handle);
    // Data handles copy these when they are made; no option sets the callback itself.
    handle->idleCallback = onIdle;
    FTPOptions(handle, FTPOPT_IDLEARG, reinterpret_cast<intptr_t>(this));
    FTPOptions(handle, FTPOPT_IDLETIME, idleMilliseconds);
    FTPOptions(handle, FTPOPT_CBBYTES, checkEveryBytes);
}

void TimeLimit::boundReplies(FTPHandle *handle) const {
    if (seconds_ == 0) {
        return;
    }
    // Rounded up, and a moment beyond: a reply that runs out of time does so once the limit
    // has passed, so the failure is told as the limit's.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now())
            .count() +
        5;
    // A deadline of 0 would mean none; one that has passed is the shortest there is. The
    // one the session set (--reply-timeout) stays the longest.
    intptr_t longest = handle->replyDeadline > 0 ? handle->replyDeadline : INT32_MAX;
    intptr_t deadline = std::clamp<intptr_t>(left, 1, longest);
    FTPOptions(handle, FTPOPT_REPLYDEADLINE, deadline);
}

void TimeLimit::check(FTPHandle *handle) const {
    if (passed()) {
        requestStop(handle);
    }
}

int32_t TimeLimit::onIdle(FTPHandle *data, int32_t, intptr_t self) {
    const auto *limit = reinterpret_cast<const TimeLimit *>(self);
    if (!limit->passed()) {
        return 1;
    }
    // A read stops at once; a transfer's write goes on, so its loop is asked to stop as well.
    if (data->ctrl != nullptr) {
        requestStop(data->ctrl);
    }
    return 0;
}

} // namespace cli

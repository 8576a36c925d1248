#include "cli/time_limit.h"

#include <algorithm>
#include <atomic>

#include "skiff/calls.h"

namespace cli {

void stopTransfer(FTPHandle *control) {
    // The library reads the flag as a plain word, once per line or block.
    std::atomic_ref<uint32_t>(control->abortFlag).store(1, std::memory_order_relaxed);
}

void TimeLimit::start(int64_t milliseconds) {
    milliseconds_ = milliseconds;
    end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

std::string TimeLimit::text() const {
    std::string text = std::to_string(milliseconds_ / 1000);
    if (int64_t fraction = milliseconds_ % 1000; fraction != 0) {
        std::string digits = std::to_string(1000 + fraction).substr(1);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text;
}

bool TimeLimit::passed() const {
    return milliseconds_ > 0 && std::chrono::steady_clock::now() >= end_;
}

int TimeLimit::boundedTimeout(int timeoutSeconds) const {
    if (milliseconds_ == 0) {
        return timeoutSeconds;
    }
    // Socket time-outs are whole seconds: a fraction of one is rounded up.
    const int seconds = static_cast<int>((milliseconds_ + 999) / 1000);
    return timeoutSeconds == 0 || timeoutSeconds > seconds ? seconds : timeoutSeconds;
}

void TimeLimit::boundReplies(FTPHandle *handle) const {
    if (milliseconds_ == 0) {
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
        stopTransfer(handle);
    }
}

} // namespace cli

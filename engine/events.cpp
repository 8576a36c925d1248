/*
 * Adds up the progress of a batch of jobs and passes events from producers to a waiting consumer.
 * tally only counts as jobs report, and derives rate and time left when now() is called; it takes
 * no lock of its own. event_channel guards its queue with a mutex and hands events out oldest
 * first.
 */
#include "skiff/engine/events.hpp"

#include <limits>

namespace skiff::engine {

int64_t saturating_add(int64_t a, int64_t b) noexcept {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // Addition overflows only when both operands have the same sign, so the sign of b tells
        // which limit was passed.
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

tally::tally() : began_(std::chrono::steady_clock::now()) {}

void tally::job_added(int64_t size) {
    totals_.files_total++;
    if (size > 0) {
        totals_.bytes_total = saturating_add(totals_.bytes_total, size);
    }
}

void tally::job_ended(bool succeeded) {
    (succeeded ? totals_.files_done : totals_.files_failed)++;
}

void tally::moved(int64_t bytes) {
    if (bytes > 0) {
        totals_.bytes_done = saturating_add(totals_.bytes_done, bytes);
    }
}

totals tally::now() const {
    totals figures = totals_;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    figures.rate = seconds > 0 ? static_cast<double>(figures.bytes_done) / seconds : 0;
    // With 300 of 1000 bytes moved in 3 seconds, the rate is 100 and 7 seconds are left. No
    // estimate is given once more bytes have moved than were announced.
    if (figures.rate > 0 && figures.bytes_total >= figures.bytes_done) {
        double left = static_cast<double>(figures.bytes_total - figures.bytes_done) / figures.rate;
        if (left < 1e9) {
            figures.eta = std::chrono::seconds(static_cast<int64_t>(left));
        }
    }
    return figures;
}

void event_channel::push(event happened) {
    {
        std::lock_guard guard(lock_);
        events_.push_back(std::move(happened));
    }
    ready_.notify_one();
}

std::optional<event> event_channel::pop(std::chrono::steady_clock::time_point until) {
    std::unique_lock guard(lock_);
    // A look without a wait (poll) must not sleep: a wait on a passed time still enters the
    // kernel, and a caller that looks after each of many jobs would pay that each time.
    if (events_.empty() && until <= std::chrono::steady_clock::now()) {
        return std::nullopt;
    }
    // The predicate is checked again after each wakeup, so a spurious one does not reach front()
    // on an empty queue.
    if (!ready_.wait_until(guard, until, [&] { return !events_.empty(); })) {
        return std::nullopt;
    }
    event oldest = std::move(events_.front());
    events_.pop_front();
    return oldest;
}

} // namespace skiff::engine

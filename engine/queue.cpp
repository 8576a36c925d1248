#include "skiff/engine/queue.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/file_jobs.h"
#include "engine/retry.h"
#include "engine/segments.h"

namespace skiff::engine {

namespace {

struct queued {
    uint64_t id = 0;
    job work;
    int attempts = 0;
    int64_t bytes = 0;
    std::chrono::steady_clock::time_point not_before{};
    std::optional<digest_verdict> digest;
};

// The note of a run whose jobs would compare digests on a server that has none.
constexpr char kNoDigestNote[] = "the server offers no digest; sizes and times alone decide";

job_result result_of(const queued &entry, failure failed = {}) {
    return {entry.id,          entry.work.kind, entry.work.remote, entry.work.local,
            std::move(failed), entry.bytes,     entry.attempts,    entry.digest};
}

} // namespace

struct queue::state {
    state(pool &from, queue_options given) : connections(from), options(given) {}

    pool &connections;
    queue_options options;
    std::mutex lock;
    std::condition_variable_any changed;
    // A caller waiting for fewer than `room_below` unfinished jobs (0: none waits).
    std::condition_variable_any room;
    int room_below = 0;
    std::deque<queued> waiting;
    uint64_t next_id = 1;
    int outstanding = 0;          // jobs not ended, and segmented gets whose ranges still run
    std::optional<failure> fatal; // no connection can be had: every job fails with it
    tally figures;
    event_channel events;
    std::vector<job_result> failures;
    std::stop_source stopping;
    std::vector<std::jthread> workers;
    // The run's rate limit, shared by all its transfers.
    int64_t paced = 0;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    bool told_no_digest = false; // a server without digests is told of once a run

    void post(event_kind kind, job_result result, std::string text = {},
              std::chrono::milliseconds delay = {}) {
        // Called under `lock`: the figures go with the event that changed them.
        events.push({kind, std::move(result), delay, std::move(text), figures.now()});
    }

    void add_locked(job work, bool counts_as_file) {
        queued entry;
        entry.id = next_id++;
        if (counts_as_file) {
            figures.job_added(work.size);
        }
        entry.work = std::move(work);
        waiting.push_back(std::move(entry));
        outstanding++;
    }

    void pace(const queued &entry, int64_t bytes, const std::stop_token &stop) {
        std::unique_lock guard(lock);
        figures.moved(bytes);
        post(event_kind::progress, result_of(entry));
        if (options.limit_rate <= 0) {
            return;
        }
        paced = saturating_add(paced, bytes);
        auto due =
            began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(paced) /
                                                      static_cast<double>(options.limit_rate)));
        std::condition_variable_any wake;
        wake.wait_until(guard, stop, due, [] { return false; });
    }

    // A job that ended for good (or a segmented get's whole file).
    void ended_locked(const queued &entry, const failure &failed) {
        const bool ok = failed.kind == errc::none;
        figures.job_ended(ok);
        job_result result = result_of(entry, failed);
        if (!ok) {
            failures.push_back(result);
        }
        post(ok ? event_kind::done : event_kind::failed, std::move(result));
        one_less_locked();
    }

    void one_less_locked() {
        outstanding--;
        if (room_below > 0 && outstanding < room_below) {
            room_below = 0;
            room.notify_all();
        }
    }

    // A job due now, if one is; under `lock`.
    std::optional<queued> take_due_locked() {
        auto now = std::chrono::steady_clock::now();
        auto ready = std::find_if(waiting.begin(), waiting.end(),
                                  [&](const queued &entry) { return entry.not_before <= now; });
        if (ready == waiting.end()) {
            return std::nullopt;
        }
        queued entry = std::move(*ready);
        waiting.erase(ready);
        return entry;
    }

    std::optional<queued> take_due(const std::stop_token &stop) {
        std::lock_guard guard(lock);
        if (stop.stop_requested()) {
            return std::nullopt;
        }
        return take_due_locked();
    }

    std::optional<queued> take(const std::stop_token &stop) {
        std::unique_lock guard(lock);
        for (;;) {
            if (stop.stop_requested()) {
                return std::nullopt;
            }
            if (std::optional<queued> entry = take_due_locked()) {
                return entry;
            }
            if (waiting.empty()) {
                changed.wait(guard, stop, [&] { return !waiting.empty(); });
            } else {
                auto soonest = std::min_element(
                    waiting.begin(), waiting.end(),
                    [](const queued &a, const queued &b) { return a.not_before < b.not_before; });
                changed.wait_until(guard, stop, soonest->not_before, [] { return false; });
            }
        }
    }

    // Ends `entry` for good: a range tells its file, which may end the segmented get.
    void finish_entry(queued &entry, const failure &failed) {
        if (entry.work.kind == job_kind::get_range) {
            std::shared_ptr<segmented_file> file = entry.work.file;
            range_ended(*file, failed.kind == errc::none ? nullptr : &failed);
            std::lock_guard guard(lock);
            one_less_locked();
        } else {
            std::lock_guard guard(lock);
            ended_locked(entry, failed);
        }
        // No worker waits for an end (only for jobs to take): waking them all at each of a
        // thousand ends cost more CPU than the jobs.
    }

    // Runs `entry` on `kept`, the worker's connection from its last job, or on one acquired
    // now; a connection lost on the way is let go.
    void run_one(queued &entry, const std::stop_token &stop, std::optional<lease> &kept) {
        entry.attempts++;
        std::optional<failure> fatal_now;
        {
            std::lock_guard guard(lock);
            fatal_now = fatal;
        }
        if (fatal_now) {
            finish_entry(entry, *fatal_now);
            return;
        }
        if (!kept) {
            result<lease> taken = connections.acquire(stop);
            if (!taken) {
                failure failed = taken.error();
                // A connection refused for good (a 5xx greeting or login, a TLS failure) is
                // refused to every job: the run ends with it.
                if (!may_pass(failed) && failed.kind != errc::aborted) {
                    std::lock_guard guard(lock);
                    fatal = failed;
                }
                retry_or_end(entry, failed, connection_lost(failed));
                return;
            }
            kept.emplace(std::move(taken.value()));
        }
        lease &held = *kept;
        if (entry.work.kind != job_kind::get_range) {
            std::lock_guard guard(lock);
            post(event_kind::started, result_of(entry));
        }
        const job_kind before = entry.work.kind;
        work_context context{held.connection(),
                             entry.attempts,
                             stop,
                             [&](int64_t bytes) {
                                 entry.bytes = saturating_add(entry.bytes, bytes);
                                 pace(entry, bytes, stop);
                             },
                             [&](job made) {
                                 {
                                     std::lock_guard guard(lock);
                                     add_locked(std::move(made), false);
                                 }
                                 changed.notify_all();
                             },
                             [this, id = entry.id, original = entry.work,
                              attempts = entry.attempts](const failure &ended, int64_t bytes) {
                                 queued whole;
                                 whole.id = id;
                                 whole.work = original;
                                 whole.attempts = attempts;
                                 whole.bytes = bytes;
                                 {
                                     std::lock_guard guard(lock);
                                     ended_locked(whole, ended);
                                 }
                                 changed.notify_all();
                             },
                             [&](digest_verdict verdict) {
                                 entry.digest = verdict;
                                 std::lock_guard guard(lock);
                                 if (verdict == digest_verdict::unavailable &&
                                     !std::exchange(told_no_digest, true)) {
                                     post(event_kind::note, {}, kNoDigestNote);
                                 }
                             }};
        result<void> ran = attempt([&] { run_job(entry.work, context); });
        if (before == job_kind::get && entry.work.kind == job_kind::get_range) {
            // The get went on as ranges: its end comes from its file once every range has
            // ended, this one's last of all (it ends below).
            std::lock_guard guard(lock);
            outstanding++;
        }
        if (ran) {
            finish_entry(entry, {});
            return;
        }
        // The control connection tells whether it broke: a data connection cut short, or a
        // count that does not add up, leaves it usable.
        int32_t detail = 0;
        auto control =
            static_cast<errc>(FTPLastFailure(held.connection().native_handle(), &detail));
        const bool lost =
            connection_lost({control, detail, {}}) || ran.error().kind == errc::timed_out;
        if (lost) {
            held.discard();
            kept.reset();
        }
        retry_or_end(entry, ran.error(), lost);
    }

    void retry_or_end(queued &entry, const failure &failed, bool lost) {
        // A lost connection is the connection's fault, not the job's: its job goes back once
        // even without retries.
        const int tries = 1 + std::max(options.retry.retries, lost ? 1 : 0);
        if (may_pass(failed) && entry.attempts < tries && !stopping.stop_requested()) {
            auto delay = backoff(options.retry, entry.attempts);
            entry.not_before = std::chrono::steady_clock::now() + delay;
            entry.work.resume = true;
            {
                std::lock_guard guard(lock);
                if (entry.work.kind != job_kind::get_range) {
                    post(event_kind::retrying, result_of(entry, failed), failed.text, delay);
                }
                waiting.push_back(std::move(entry));
            }
            changed.notify_all();
            return;
        }
        finish_entry(entry, failed);
    }

    // A worker keeps its connection while jobs are due one after another: handing it back
    // and taking one again for each of many small jobs costs a wake-up of another thread
    // each time. Before it waits for work it gives the connection back, for a job another
    // worker holds.
    void work(std::stop_token stop) {
        std::optional<lease> kept;
        for (;;) {
            std::optional<queued> entry = kept ? take_due(stop) : std::nullopt;
            if (!entry) {
                kept.reset();
                entry = take(stop);
            }
            if (!entry) {
                return;
            }
            run_one(*entry, stop, kept);
        }
    }
};

queue::queue(pool &connections, queue_options options)
    : state_(std::make_unique<state>(connections, options)) {
    state *run = state_.get();
    connections.on_note([run](std::string text) {
        std::lock_guard guard(run->lock);
        run->post(event_kind::note, {}, std::move(text));
    });
}

queue::~queue() {
    request_stop();
    state_->workers.clear();
    state_->connections.on_note({});
}

result<uint64_t> queue::add(job work) {
    if (work.kind == job_kind::get_range) {
        return failure{errc::usage, 0, "range jobs are made by a segmented get"};
    }
    if (work.segments < 1 || work.segments > static_cast<int>(most_ranges)) {
        return failure{errc::usage, 0, "segments must be 1 to 64"};
    }
    uint64_t id = 0;
    {
        std::lock_guard guard(state_->lock);
        state_->add_locked(std::move(work), true);
        id = state_->next_id - 1;
    }
    // One job for one worker, woken once the lock is free for it to take the job.
    state_->changed.notify_one();
    return id;
}

void queue::start() {
    if (!state_->workers.empty()) {
        return;
    }
    for (int k = 0; k < std::max(1, state_->options.workers); k++) {
        state_->workers.emplace_back(
            [run = state_.get(), stop = state_->stopping.get_token()] { run->work(stop); });
    }
}

void queue::poll(const std::function<void(const event &)> &on_event) {
    while (std::optional<event> next = state_->events.pop(std::chrono::steady_clock::now())) {
        if (on_event) {
            on_event(*next);
        }
    }
}

void queue::poll_for(std::chrono::milliseconds longest,
                     const std::function<void(const event &)> &on_event) {
    if (std::optional<event> next =
            state_->events.pop(std::chrono::steady_clock::now() + longest)) {
        if (on_event) {
            on_event(*next);
        }
    }
    poll(on_event);
}

void queue::wait_below(std::size_t count, std::chrono::milliseconds longest) {
    std::unique_lock guard(state_->lock);
    const int below = static_cast<int>(std::min<std::size_t>(count, INT32_MAX));
    state_->room.wait_for(guard, state_->stopping.get_token(), longest, [&] {
        if (state_->outstanding < below) {
            return true;
        }
        state_->room_below = below;
        return false;
    });
}

std::size_t queue::unfinished() const {
    std::lock_guard guard(state_->lock);
    return static_cast<std::size_t>(state_->outstanding);
}

summary queue::finish(const std::function<void(const event &)> &on_event) {
    start();
    for (;;) {
        poll(on_event);
        {
            std::lock_guard guard(state_->lock);
            if (state_->outstanding == 0 || state_->stopping.stop_requested()) {
                break;
            }
        }
        poll_for(std::chrono::milliseconds(100), on_event);
    }
    state_->stopping.request_stop();
    state_->workers.clear();
    // After a stop: what never ran fails as stopped (a range, with its file).
    std::deque<queued> left;
    {
        std::lock_guard guard(state_->lock);
        left.swap(state_->waiting);
    }
    for (queued &entry : left) {
        state_->finish_entry(entry, {errc::aborted, 0, "stopped"});
    }
    poll(on_event);
    state_->connections.close_idle();
    std::lock_guard guard(state_->lock);
    return {state_->figures.now(), state_->failures};
}

void queue::request_stop() noexcept {
    state_->stopping.request_stop();
    state_->changed.notify_all();
}

} // namespace skiff::engine

/* A run of jobs on one server: N workers (std::jthread) take jobs in order over the
 * connections of a pool. A failure that may pass (a lost connection, a time-out, a 4xx
 * reply) goes back to the queue after a backoff and resumes where it stopped; a 5xx, a local
 * or a usage failure ends the job at once. A lost connection is closed and the worker
 * connects again. Jobs may be added while the run goes on (a walk feeds it); events reach the
 * caller on its own thread through poll() and finish().
 *
 *     skiff::engine::pool connections(library, server, {.max_connections = 8});
 *     skiff::engine::queue run(connections, {.workers = 8});
 *     run.add({.kind = job_kind::get, .remote = "/pub/a.iso", .local = "a.iso"});
 *     run.start();
 *     summary outcome = run.finish([](const event &e) { ... });
 */
#ifndef SKIFF_ENGINE_QUEUE_HPP
#define SKIFF_ENGINE_QUEUE_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "skiff/engine/events.hpp"
#include "skiff/engine/jobs.hpp"
#include "skiff/engine/pool.hpp"

namespace skiff::engine {

struct retry_policy {
    int retries = 0; /* tries after the first for a failure that may pass */
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds longest_delay{60000};
};

struct queue_options {
    int workers = 4;
    retry_policy retry;
    /* Bytes a second for all the run's transfers together (segments share it); 0: none. */
    int64_t limit_rate = 0;
};

struct summary {
    totals overall;
    std::vector<job_result> failures;
    bool ok() const noexcept { return failures.empty(); }
};

class queue {
  public:
    queue(pool &connections, queue_options options = {});
    /* Stops the workers and waits for them. */
    ~queue();
    queue(const queue &) = delete;
    queue &operator=(const queue &) = delete;

    /* Adds a job (from any thread, before or during the run); its id. A job of kind
     * get_range is the engine's own and refused (errc::usage). */
    result<uint64_t> add(job work);
    /* Starts the workers. */
    void start();
    /* Delivers the events that have come, on the calling thread; never waits. */
    void poll(const std::function<void(const event &)> &on_event);
    /* The same, waiting up to `longest` when none has come yet. */
    void poll_for(std::chrono::milliseconds longest,
                  const std::function<void(const event &)> &on_event);
    /* Jobs added that have not ended yet: what a caller feeding the run holds queued. */
    std::size_t unfinished() const;
    /* Waits until fewer than `count` jobs are unfinished, up to `longest` (or a stop); the
     * events are left for poll(). A caller feeding a full run sleeps here through the ends
     * of many jobs instead of waking at each. */
    void wait_below(std::size_t count, std::chrono::milliseconds longest);
    /* No more jobs will be added: delivers events until every job has ended. */
    summary finish(const std::function<void(const event &)> &on_event = {});
    /* Asks every job to stop (from any thread); stopped jobs fail with errc::aborted. */
    void request_stop() noexcept;

  private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace skiff::engine

#endif

/* What a run tells its caller: per job and overall (files, bytes, rate, ETA, failures). The
 * workers post events into a thread-safe channel; the caller takes them on its own thread
 * (queue::poll, queue::finish), so its callback needs no locks. */
#ifndef SKIFF_ENGINE_EVENTS_HPP
#define SKIFF_ENGINE_EVENTS_HPP

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "skiff/engine/jobs.hpp"

namespace skiff::engine {

/* Byte counts saturate at the largest int64_t: sizes are the server's word and may be huge. */
struct totals {
    uint64_t files_total = 0;
    uint64_t files_done = 0;
    uint64_t files_failed = 0;
    int64_t bytes_total = 0; /* of the jobs whose size is known */
    int64_t bytes_done = 0;
    double rate = 0;                         /* bytes a second since the run began */
    std::optional<std::chrono::seconds> eta; /* when the sizes and the rate tell */
};

enum class event_kind {
    started,  /* a job began (again) on a connection */
    progress, /* bytes of a job moved */
    retrying, /* a job failed in a way that may pass; it waits `delay` and goes again */
    done,     /* a job ended well */
    failed,   /* a job ended for good; result.failure says why */
    note,     /* something the caller should know that fails nothing (text) */
};

struct event {
    event_kind kind = event_kind::note;
    job_result result; /* the job so far; for note, empty */
    std::chrono::milliseconds delay{0};
    std::string text;
    totals overall;
};

/* Adds without overflow. */
int64_t saturating_add(int64_t a, int64_t b) noexcept;

/* The overall figures, kept by the workers under the channel's lock. */
class tally {
  public:
    tally();
    void job_added(int64_t size);
    void job_ended(bool succeeded);
    void moved(int64_t bytes);
    totals now() const;

  private:
    totals totals_;
    std::chrono::steady_clock::time_point began_;
};

/* Workers push; the caller's thread pops. */
class event_channel {
  public:
    void push(event happened);
    /* The oldest event, waiting until `until` at most; nothing when none came. */
    std::optional<event> pop(std::chrono::steady_clock::time_point until);

  private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<event> events_;
};

} // namespace skiff::engine

#endif

// What a job runs with: its connection, the run's stop, the count of bytes moved (which
// also paces them to the run's rate) and a way to add the jobs it makes (a segmented get's
// ranges). A job's failure is thrown as skiff::error.
#ifndef SKIFF_ENGINE_WORK_H
#define SKIFF_ENGINE_WORK_H

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>

#include "skiff/engine/digest.hpp"
#include "skiff/engine/jobs.hpp"
#include "skiff/skiff.hpp"

namespace skiff::engine {

struct work_context {
    session &connection;
    int attempt;
    std::stop_token stop;
    std::function<void(int64_t bytes)> moved;
    std::function<void(job made)> enqueue;
    // A segmented get whose ranges went to the queue ends when its last range does: this
    // call then gives the file's end (failure kind none when whole) and its bytes.
    std::function<void(const failure &ended, int64_t bytes)> finished_later;
    // A job that compared digests first tells the verdict.
    std::function<void(digest_verdict)> compared;
};

// Whether the job ended, or went on as other jobs that end it through finished_later.
enum class job_end { ended, continues };

// The most one receive of a one-stream get moves into its file; a text get's lines gather in
// blocks of this much, each written at once: the kernel then fills a page cache page once (a
// read into a mapped window zero-filled it first).
inline constexpr std::size_t write_block = 1 << 20;

void throw_if_stopped(const std::stop_token &stop);

// Reads from `reading` until `want` bytes of `block` are filled (counted in `filled`, also
// when a read throws) or the data ends; true at the end of the data.
bool fill_block(transfer &reading, std::span<std::byte> block, std::size_t want,
                std::size_t &filled);

} // namespace skiff::engine

#endif

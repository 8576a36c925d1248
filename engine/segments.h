// Segmented get: one file in ranges, each a range job of the run's queue on a connection of
// its own, read from its restart offset and received straight into its place in
// NAME.skiff-part (FTPReadToFile), whose status file (NAME.skiff-segments) keeps each range's
// position so that a resumed get goes on where every range stopped. Only a whole file is renamed
// over NAME; a failure leaves NAME as it was (and no part file where no status could be
// kept, since only the status tells its gaps from bytes). Nothing is reserved ahead: the part file
// grows with what really arrives, so a SIZE that lies costs no space. The last range reads to the
// end of the data, so a SIZE smaller than the file or a restart the server ignored is caught.
#ifndef SKIFF_ENGINE_SEGMENTS_H
#define SKIFF_ENGINE_SEGMENTS_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/local_open.h"
#include "engine/segment_status.h"
#include "engine/work.h"
#include "skiff/engine/jobs.hpp"

namespace skiff::engine {

// A range shorter than this is not worth a connection of its own.
inline constexpr int64_t smallest_range = 1 << 20;

struct segmented_file {
    segmented_file() = default;
    ~segmented_file();
    segmented_file(const segmented_file &) = delete;
    segmented_file &operator=(const segmented_file &) = delete;

    std::mutex lock;
    std::string remote;
    local_place place; // the target's folder and name
    int part = -1;
    int status = -1; // -1: no status file could be kept
    int64_t size = 0;
    std::vector<byte_range> ranges;
    std::size_t ranges_open = 0;
    std::optional<failure> failed; // the first range that failed for good
    int64_t bytes = 0;             // moved by every range
    std::function<void(const failure &, int64_t)> finished;
};

// The get of `work` in ranges when it should go so (a known size of at least two ranges,
// type I, a restart the server takes, or a status file of a stopped segmented get being
// resumed): continues when its ranges went to the queue, ended when it was already whole.
// Nothing when the get should go as one stream; nothing is written then.
std::optional<job_end> get_in_segments(job &work, work_context &context, int64_t size);

// Runs one range job.
void get_range(job &work, work_context &context);

// A range job ended for good (`failed` null when its range is in): the last one to end
// renames a whole part file over the target, or keeps it and its status for a resume.
void range_ended(segmented_file &file, const failure *failed);

} // namespace skiff::engine

#endif

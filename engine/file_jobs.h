// The work of each kind of job on a logged-in connection: whole-file get (through a part
// file renamed over the target only when whole, or in segments) and put, MKD, DELE and a
// local file's time. Every byte count from the server is checked against what arrived.
#ifndef SKIFF_ENGINE_FILE_JOBS_H
#define SKIFF_ENGINE_FILE_JOBS_H

#include "engine/work.h"
#include "skiff/engine/jobs.hpp"

namespace skiff::engine {

// Runs `work` (which a segmented get turns into its first range job); throws skiff::error.
job_end run_job(job &work, work_context &context);

} // namespace skiff::engine

#endif

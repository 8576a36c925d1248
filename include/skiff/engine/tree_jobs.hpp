/* A walk's transfers (walk.hpp) as jobs of the queue (queue.hpp): a get into its folder
 * beneath the local tree's root, through its part file, or a put from it. The queue opens the
 * local side beneath the root's descriptor, which the local tree keeps open: it must outlive
 * the run. */
#ifndef SKIFF_ENGINE_TREE_JOBS_HPP
#define SKIFF_ENGINE_TREE_JOBS_HPP

#include <functional>

#include "skiff/engine/jobs.hpp"
#include "skiff/engine/queue.hpp"
#include "skiff/engine/walk.hpp"

namespace skiff::engine {

/* The job for one transfer; `resume` goes on from a part file (get) or the remote size. A
 * transfer to compare becomes a job that compares digests first. */
job tree_job(const tree_transfer &transfer, const local_tree &local, bool resume = false);

/* A sink that adds each transfer to `run` while the walk goes on; a job the queue refuses
 * goes to `refused` with the reason. */
transfer_sink queue_sink(queue &run, const local_tree &local, bool resume,
                         std::function<void(const tree_transfer &, const failure &)> refused);

} // namespace skiff::engine

#endif

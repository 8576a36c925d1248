#include "skiff/engine/tree_jobs.hpp"

namespace skiff::engine {

job tree_job(const tree_transfer &transfer, const local_tree &local, bool resume) {
    job work;
    work.kind = transfer.direction == mirror_direction::down ? job_kind::get : job_kind::put;
    work.remote = join_remote(transfer.remote_folder, transfer.name);
    work.local = transfer.local_folder.empty()
                     ? std::filesystem::path(transfer.name)
                     : std::filesystem::path(transfer.local_folder) / transfer.name;
    work.local_folder = local.root();
    work.resume = resume;
    work.size = transfer.size;
    work.unless_same_digest = transfer.compare_digest;
    return work;
}

transfer_sink queue_sink(queue &run, const local_tree &local, bool resume,
                         std::function<void(const tree_transfer &, const failure &)> refused) {
    return [&run, local, resume, refused = std::move(refused)](const tree_transfer &transfer) {
        result<uint64_t> added = run.add(tree_job(transfer, local, resume));
        if (!added && refused) {
            refused(transfer, added.error());
        }
    };
}

} // namespace skiff::engine

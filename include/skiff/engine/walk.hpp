/* The mirror's walk, both ways: folder by folder, it lists the source and the target, plans
 * the folder (mirror_plan.hpp), makes and removes at once and hands each file to move to a
 * sink while the walk goes on. It holds only the folders still to visit, never the tree's
 * listings; a folder reached through a link is entered once (known by the server's path
 * for it), and depth, path length, folders and entries of a run are bounded. Local paths
 * are all beneath the local tree's root (local_tree.hpp). Every failure is an event for its
 * entry; the walk goes on with the rest. */
#ifndef SKIFF_ENGINE_WALK_HPP
#define SKIFF_ENGINE_WALK_HPP

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "skiff/engine/local_tree.hpp"
#include "skiff/engine/mirror_plan.hpp"
#include "skiff/engine/remote_folders.hpp"

namespace skiff::engine {

/* One file for the sink to move. When the sink is called, the walk's connection is in
 * `remote_folder`, so the sink may move the file at once on it by its name, or hand it to
 * other connections by its full path. */
struct tree_transfer {
    mirror_direction direction = mirror_direction::down;
    std::string remote_folder; /* absolute, as entered */
    std::string name;          /* the same at both sides */
    std::string local_folder;  /* beneath the local root, '/' between names; empty: the root */
    int64_t size = -1;         /* the source's; -1 when not known */
    std::string shown;         /* the source's path for messages */
    bool replaces = false;     /* the target has an entry of that name */
    std::optional<int64_t> exact_time = {}; /* the source's time where it is exact (a machine
                                          listing), for the copy to take without asking */
    bool compare_digest = false; /* size and time agree: moved only when the digests differ */
};

enum class walk_event_kind {
    made_folder,    /* `path` was made at the target */
    removed,        /* `path` was removed from the target */
    skipped_link,   /* `detail`: the link's target */
    refused,        /* `detail`: why */
    failed,         /* a listing, folder, removal or bound; `detail`: why */
    would_transfer, /* dry run: what would be done, nothing was */
    would_make_folder,
    would_remove,
    already_walked, /* a folder reached again through a link; `detail`: its server path */
    would_compare,  /* dry run: a file whose digests would be compared (moved if they differ) */
};

struct walk_event {
    walk_event_kind kind;
    std::string path; /* of the entry: the source's path, the target's for removals */
    std::string detail;
    errc failure = errc::none; /* of failed: local, or the connection's (its reply stays) */
};

struct walk_options {
    mirror_policy policy;
    bool follow_links = false; /* remote links (down) and local links to files (up) */
    bool dry_run = false;
    int deepest = 64;
    std::size_t most_folders = 1'000'000;
    std::size_t most_entries = 50'000'000;
    std::size_t longest_path = PATH_MAX - 1; /* of a folder's path at either side */
    std::function<bool()> stop_requested;    /* checked before each folder and file */
    std::string remote_shown; /* the remote root as events name it; empty: as given */
};

struct walk_summary {
    std::size_t folders = 0;
    std::size_t entries = 0;
    std::size_t failures = 0; /* failed and refused events */
    bool stopped = false;
};

using transfer_sink = std::function<void(const tree_transfer &)>;
using event_sink = std::function<void(const walk_event &)>;

/* The remote folder `remote` (absolute, or relative to the folder the connection is in)
 * into the local tree, whose root is shown as `local_shown` in events; a dry run may pass
 * no tree for a root that is not there yet. */
walk_summary walk_down(remote_folders &remote, const std::string &remote_root,
                       const local_tree *local, const std::string &local_shown,
                       const walk_options &options, const transfer_sink &transfers,
                       const event_sink &events);

/* The local tree into the remote folder `remote_root`, which must exist (it is entered). */
walk_summary walk_up(const local_tree &local, const std::string &local_shown,
                     remote_folders &remote, const std::string &remote_root,
                     const walk_options &options, const transfer_sink &transfers,
                     const event_sink &events);

/* Where a download job writes: the folder opened beneath the root and the part file begun
 * in it (kept for a resume when `resume` is set). */
struct download_target {
    unique_fd folder;
    std::string name;
    int64_t part_size = 0; /* what a resumed part file holds */

    /* The part file's path for the library's path-based calls, valid while this lives. */
    std::string part_path() const { return path_beneath(folder.get(), part_name_of(name)); }
    /* Renames the whole part file over the name. */
    result<void> finish() const { return finish_part(folder.get(), name); }
};

result<download_target> prepare_download(const local_tree &local, const tree_transfer &job,
                                         bool resume);

} // namespace skiff::engine

#endif

/* The mirror's decisions for one folder, as pure functions over the source folder's entries
 * and the target folder's: what to move, what to make and enter, what to remove, and what to
 * refuse and why. Nothing here touches a file or a connection; the walk (walk.hpp) carries
 * the plan out, and a dry run hands it to the caller instead. */
#ifndef SKIFF_ENGINE_MIRROR_PLAN_HPP
#define SKIFF_ENGINE_MIRROR_PLAN_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skiff/engine/glob.hpp"
#include "skiff/skiff.hpp"

namespace skiff::engine {

enum class entry_kind { file, folder, link, other };

/* One entry of either side as the planner sees it. */
struct tree_entry {
    std::string name;
    entry_kind kind = entry_kind::file;
    int64_t size = -1;            /* of a file; -1 when not known */
    std::optional<int64_t> mtime; /* seconds since 1970, UTC */
    bool exact_time = false;      /* mtime to the second (a local file, MLSD, MDTM) */
    std::string link_target;
    std::string unique_id = {}; /* the server's id of what the name stands for (MLSD), or empty */
};

/* A remote listing's entries: sizes that are no sizes (negative) unknown, listed times exact
 * only from a machine listing (a long listing gives minutes at best); "." and ".." left out. */
std::vector<tree_entry> remote_entries(const FTPFileEntry *head);

enum class mirror_direction { down, up };

struct mirror_policy {
    bool delete_extra = false; /* remove what the source does not have */
    bool only_newer = false;   /* also move a file of the same size whose source is newer */
    bool allow_control_characters = false; /* in local names (never CR, LF or NUL remotely) */
    name_filter filter;
    /* A file that size and time would leave alone is compared by digest, and moved when the
     * digests differ. */
    bool compare_digests = false;
};

enum class plan_action {
    transfer,          /* missing at the target, another size, or proven newer */
    transfer_if_newer, /* the same size under only_newer, times not exact: ask, then decide */
    keep,              /* the same at both sides */
    compare_digest,    /* the same size and time, with compare_digests: moved if digests differ */
    make_folder,       /* a folder the target lacks: made, then entered */
    enter_folder,      /* a folder both sides have */
    remove,            /* only at the target, with delete_extra */
    skip_link,         /* a link the walk did not resolve: reported, and present */
    refuse,            /* cannot be mirrored; `detail` says why */
};

struct plan_step {
    plan_action action;
    std::string name;
    entry_kind kind = entry_kind::file;     /* the source's (the target's for remove) */
    int64_t size = -1;                      /* the source file's */
    std::string detail;                     /* why refused; a skipped link's target */
    bool replaces = false;                  /* the target has an entry of that name */
    std::optional<int64_t> exact_time = {}; /* the source's time where it is exact */
};

/* The steps for one folder: the source's entries in their order, then the removals. Every
 * name the source lists counts as present (links, refused and filtered-out names too), so
 * only a name it truly lacks is removed, and only with delete_extra; part and status files
 * of ours are never taken as entries of either side. */
std::vector<plan_step> plan_folder(const std::vector<tree_entry> &source,
                                   const std::vector<tree_entry> &target,
                                   const mirror_policy &policy, mirror_direction direction);

/* For transfer_if_newer once the times are known: whether the source is the newer. */
bool source_is_newer(std::optional<int64_t> source_time, std::optional<int64_t> target_time);

} // namespace skiff::engine

#endif

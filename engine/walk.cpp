#include "skiff/engine/walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <vector>

namespace skiff::engine {

namespace {

// A folder still to visit, or (`finish`) the removals of a folder, done once everything
// beneath it has been walked.
struct Pending {
    bool finish = false;
    std::string remote;      // absolute, as entered
    std::string local;       // beneath the local root
    std::string shownSource; // for events
    std::string shownTarget;
    int depth = 0;
    bool targetExists = true;
    std::vector<plan_step> removals;
};

std::string joinLocal(const std::string &folder, const std::string &name) {
    return join_remote(folder, name);
}

entry_kind kindOfLocal(local_kind kind) {
    switch (kind) {
    case local_kind::folder:
        return entry_kind::folder;
    case local_kind::link:
        return entry_kind::link;
    case local_kind::file:
        return entry_kind::file;
    default:
        return entry_kind::other;
    }
}

tree_entry fromLocal(const local_entry &entry) {
    tree_entry converted{entry.name,
                         kindOfLocal(entry.kind),
                         entry.kind == local_kind::file ? entry.size : -1,
                         entry.mtime,
                         true,
                         {}};
    return converted;
}

std::optional<int64_t> timeOf(const std::vector<tree_entry> &entries, const std::string &name) {
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const tree_entry &entry) { return entry.name == name; });
    return found != entries.end() ? found->mtime : std::nullopt;
}

// `target` (absolute, or relative to `folder`) with its "." and ".." parts resolved.
std::string normalPath(const std::string &folder, const std::string &target) {
    std::vector<std::string> parts;
    const std::string whole = target.starts_with('/') ? target : folder + "/" + target;
    for (std::size_t at = 0; at <= whole.size();) {
        std::size_t end = std::min(whole.find('/', at), whole.size());
        std::string part = whole.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        at = end + 1;
    }
    std::string path;
    for (const std::string &part : parts) {
        path += "/" + part;
    }
    return path.empty() ? "/" : path;
}

class Walk {
  public:
    Walk(remote_folders &remote, const local_tree *local, const walk_options &options,
         const transfer_sink &transfers, const event_sink &events, mirror_direction direction)
        : remote_(remote), local_(local), options_(options), transfers_(transfers), events_(events),
          direction_(direction) {}

    walk_summary run(const std::string &remoteRoot, const std::string &localShown) {
        // An absolute root is taken as the server's name for it: no PWD to ask.
        auto entered = remote_.enter(remoteRoot, !remoteRoot.starts_with('/'));
        if (!entered) {
            fail(down() ? remoteRoot : localShown, entered.error());
            return summary_;
        }
        where_ = *entered;
        seen_.insert(*entered);
        if (struct stat status; local_ != nullptr && fstat(local_->root(), &status) == 0) {
            seenLocal_.insert({status.st_dev, status.st_ino});
        }
        Pending root;
        root.remote = *entered;
        const std::string &remoteShown =
            options_.remote_shown.empty() ? remoteRoot : options_.remote_shown;
        root.shownSource = down() ? remoteShown : localShown;
        root.shownTarget = down() ? localShown : remoteShown;
        root.targetExists = !down() || local_ != nullptr;
        stack_.push_back(std::move(root));
        while (!stack_.empty()) {
            if (summary_.stopped || stopRequested()) {
                summary_.stopped = true;
                break;
            }
            Pending next = std::move(stack_.back());
            stack_.pop_back();
            if (next.finish) {
                removeAll(next);
            } else {
                visit(next);
            }
        }
        return summary_;
    }

  private:
    bool down() const { return direction_ == mirror_direction::down; }
    // Links are followed in the local source of an upload only, never in a target.
    bool followsLocalLinks() const { return !down() && options_.follow_links; }
    bool stopRequested() const { return options_.stop_requested && options_.stop_requested(); }

    void emit(walk_event_kind kind, const std::string &path, const std::string &detail = {},
              errc failure = errc::none) {
        if (kind == walk_event_kind::failed || kind == walk_event_kind::refused) {
            ++summary_.failures;
        }
        if (events_) {
            events_(walk_event{kind, path, detail, failure});
        }
    }
    // A bound of the walk's own.
    void fail(const std::string &path, const std::string &why) {
        emit(walk_event_kind::failed, path, why, errc::usage);
    }
    void fail(const std::string &path, const failure &why) {
        emit(walk_event_kind::failed, path, why.text, why.kind);
    }

    // The local folder's entries; a folder not there yet (dry run) has none.
    std::optional<std::vector<tree_entry>> localEntries(const Pending &at, unique_fd &folder) {
        std::vector<tree_entry> entries;
        if (!at.targetExists && down()) {
            return entries;
        }
        auto opened = followsLocalLinks() ? local_->open_folder_through_links(at.local)
                                          : local_->open_folder(at.local, false);
        if (!opened) {
            fail(down() ? at.shownTarget : at.shownSource, opened.error());
            return std::nullopt;
        }
        folder = std::move(*opened);
        auto listed = list_folder(folder.get());
        if (!listed) {
            fail(down() ? at.shownTarget : at.shownSource, listed.error());
            return std::nullopt;
        }
        for (const local_entry &entry : *listed) {
            tree_entry converted = fromLocal(entry);
            // Up, a followed link is what it leads to.
            struct stat status;
            if (followsLocalLinks() && entry.kind == local_kind::link &&
                fstatat(folder.get(), entry.name.c_str(), &status, 0) == 0) {
                if (S_ISREG(status.st_mode)) {
                    converted = {
                        entry.name, entry_kind::file, status.st_size, status.st_mtime, true, {}};
                } else if (S_ISDIR(status.st_mode)) {
                    converted.kind = entry_kind::folder;
                }
            }
            entries.push_back(std::move(converted));
        }
        return entries;
    }

    std::optional<std::vector<tree_entry>> remoteEntries(const Pending &at) {
        if (!at.targetExists && !down()) {
            return std::vector<tree_entry>();
        }
        if (!enter(at.remote)) {
            fail(down() ? at.shownSource : at.shownTarget, lastFailure_);
            return std::nullopt;
        }
        auto listed = remote_.list();
        if (!listed) {
            fail(down() ? at.shownSource : at.shownTarget, listed.error());
            return std::nullopt;
        }
        summary_.entries += listed->size();
        if (summary_.entries > options_.most_entries) {
            fail(down() ? at.shownSource : at.shownTarget,
                 "more than " + std::to_string(options_.most_entries) +
                     " entries in one run; not walked");
            return std::nullopt;
        }
        return std::move(*listed);
    }

    // Enters `path` unless the connection is there already (every call of remote_folders
    // leaves it in the folder it was entered last).
    bool enter(const std::string &path) {
        if (where_ == path) {
            return true;
        }
        auto entered = remote_.enter(path, false);
        if (!entered) {
            where_.clear();
            lastFailure_ = entered.error();
            return false;
        }
        where_ = path;
        return true;
    }

    // Follows the remote links of a folder (down): each becomes what it leads to; the server
    // paths of the folders among them go to `realPaths`. False when the connection could not
    // come back to the folder, whose files must not be fetched from another.
    bool resolveLinks(const Pending &at, std::vector<tree_entry> &entries,
                      std::unordered_map<std::string, std::string> &realPaths) {
        bool followed = false;
        for (tree_entry &entry : entries) {
            if (entry.kind != entry_kind::link) {
                continue;
            }
            followed = true;
            resolved_link resolved = remote_.resolve_link(at.remote, entry.name);
            if (resolved.kind == entry_kind::folder) {
                entry.kind = entry_kind::folder;
                // Some servers name a folder entered through a link by the link's path; the
                // listed target then tells where it really is.
                if (resolved.real_path == join_remote(at.remote, entry.name) &&
                    !entry.link_target.empty()) {
                    resolved.real_path = normalPath(at.remote, entry.link_target);
                }
                realPaths[entry.name] = resolved.real_path;
            } else if (resolved.kind == entry_kind::file) {
                entry.kind = entry_kind::file;
                entry.size = resolved.size;
            }
        }
        if (followed) {
            where_.clear(); // entered again by its path, whatever the links did
            return enter(at.remote);
        }
        return true;
    }

    bool moveNeeded(const plan_step &step, const std::vector<tree_entry> &source,
                    const std::vector<tree_entry> &target) {
        if (step.action == plan_action::transfer) {
            return true;
        }
        std::optional<int64_t> remoteTime = remote_.exact_time(step.name);
        return down() ? source_is_newer(remoteTime, timeOf(target, step.name))
                      : source_is_newer(timeOf(source, step.name), remoteTime);
    }

    void visit(const Pending &at) {
        if (++summary_.folders > options_.most_folders) {
            fail(at.shownSource, "more than " + std::to_string(options_.most_folders) +
                                     " folders in one run; not walked");
            return;
        }
        auto remoteListing = remoteEntries(at);
        if (!remoteListing) {
            return;
        }
        unique_fd folder;
        auto localListing = localEntries(at, folder);
        if (!localListing) {
            return;
        }
        uniqueIds_.clear();
        for (const tree_entry &entry : *remoteListing) {
            if (!entry.unique_id.empty()) {
                uniqueIds_[entry.name] = entry.unique_id;
            }
        }
        std::unordered_map<std::string, std::string> realPaths;
        if (down() && options_.follow_links) {
            if (!resolveLinks(at, *remoteListing, realPaths)) {
                fail(at.shownSource, lastFailure_);
                return;
            }
        }
        const std::vector<tree_entry> &source = down() ? *remoteListing : *localListing;
        const std::vector<tree_entry> &target = down() ? *localListing : *remoteListing;
        std::vector<Pending> children;
        Pending finish{.finish = true,
                       .remote = at.remote,
                       .local = at.local,
                       .shownSource = at.shownSource,
                       .shownTarget = at.shownTarget,
                       .depth = at.depth,
                       .targetExists = at.targetExists,
                       .removals = {}};
        for (const plan_step &step : plan_folder(source, target, options_.policy, direction_)) {
            const std::string sourcePath = joinLocal(at.shownSource, step.name);
            switch (step.action) {
            case plan_action::keep:
                break;
            case plan_action::transfer:
            case plan_action::transfer_if_newer:
                if (stopRequested()) {
                    summary_.stopped = true;
                    return;
                }
                if (moveNeeded(step, source, target)) {
                    transfer(at, step, sourcePath, false);
                } else if (options_.policy.compare_digests) {
                    transfer(at, step, sourcePath, true);
                }
                break;
            case plan_action::compare_digest:
                if (stopRequested()) {
                    summary_.stopped = true;
                    return;
                }
                transfer(at, step, sourcePath, true);
                break;
            case plan_action::make_folder:
            case plan_action::enter_folder:
                if (auto child = folderFor(at, step, folder, realPaths)) {
                    children.push_back(std::move(*child));
                }
                break;
            case plan_action::remove:
                finish.removals.push_back(step);
                break;
            case plan_action::skip_link:
                emit(walk_event_kind::skipped_link, sourcePath, step.detail);
                break;
            case plan_action::refuse:
                emit(walk_event_kind::refused, sourcePath, step.detail);
                break;
            }
        }
        if (!finish.removals.empty()) {
            stack_.push_back(std::move(finish));
        }
        std::move(children.rbegin(), children.rend(), std::back_inserter(stack_));
    }

    // `compared`: the file moves only if its digests differ, which the transfer's job finds.
    void transfer(const Pending &at, const plan_step &step, const std::string &sourcePath,
                  bool compared) {
        if (options_.dry_run) {
            emit(compared ? walk_event_kind::would_compare : walk_event_kind::would_transfer,
                 sourcePath);
            return;
        }
        transfers_(tree_transfer{direction_, at.remote, step.name, at.local, step.size, sourcePath,
                                 step.replaces, step.exact_time, compared});
    }

    // The child folder to walk for a make or enter step, made at the target first; nothing
    // after an event that says why not.
    std::optional<Pending> folderFor(const Pending &at, const plan_step &step,
                                     const unique_fd &folder,
                                     const std::unordered_map<std::string, std::string> &real) {
        Pending child;
        child.remote = join_remote(at.remote, step.name);
        child.local = joinLocal(at.local, step.name);
        child.shownSource = joinLocal(at.shownSource, step.name);
        child.shownTarget = joinLocal(at.shownTarget, step.name);
        child.depth = at.depth + 1;
        if (child.depth > options_.deepest) {
            fail(child.shownSource,
                 "more than " + std::to_string(options_.deepest) + " folders deep; not entered");
            return std::nullopt;
        }
        if (child.remote.size() > options_.longest_path ||
            child.shownTarget.size() > options_.longest_path ||
            child.shownSource.size() > options_.longest_path) {
            fail(child.shownSource, "path too long; not entered");
            return std::nullopt;
        }
        auto link = real.find(step.name);
        const std::string &serverPath = link != real.end() ? link->second : child.remote;
        if (!seen_.insert(serverPath).second) {
            emit(walk_event_kind::already_walked, child.shownSource, serverPath);
            return std::nullopt;
        }
        // A server whose machine listing shows a link to a folder as that folder still gives
        // the folder's own id: a folder is entered once whatever names lead to it.
        if (auto id = uniqueIds_.find(step.name);
            down() && id != uniqueIds_.end() && !seenUnique_.insert(id->second).second) {
            emit(walk_event_kind::already_walked, child.shownSource, serverPath);
            return std::nullopt;
        }
        // A local folder reached through links is known by its device and inode.
        struct stat status;
        if (followsLocalLinks() && fstatat(folder.get(), step.name.c_str(), &status, 0) == 0 &&
            !seenLocal_.insert({status.st_dev, status.st_ino}).second) {
            emit(walk_event_kind::already_walked, child.shownSource, child.shownSource);
            return std::nullopt;
        }
        child.targetExists = step.action == plan_action::enter_folder;
        if (step.action == plan_action::enter_folder) {
            return child;
        }
        const std::string &made = child.shownTarget;
        if (options_.dry_run || !at.targetExists) {
            emit(walk_event_kind::would_make_folder, made);
            return child;
        }
        result<void> outcome =
            down() ? make_folder(folder.get(), step.name) : remote_.make_folder(step.name);
        if (!outcome) {
            fail(made, outcome.error());
            return std::nullopt;
        }
        emit(walk_event_kind::made_folder, made);
        child.targetExists = true;
        return child;
    }

    void removeAll(const Pending &at) {
        std::optional<unique_fd> folder;
        if (!options_.dry_run) {
            if (down()) {
                auto opened = local_->open_folder(at.local, false);
                if (!opened) {
                    fail(at.shownTarget, opened.error());
                    return;
                }
                folder = std::move(*opened);
            } else if (!enter(at.remote)) {
                fail(at.shownTarget, lastFailure_);
                return;
            }
        }
        for (const plan_step &step : at.removals) {
            const std::string path = joinLocal(at.shownTarget, step.name);
            if (options_.dry_run) {
                emit(walk_event_kind::would_remove, path);
                continue;
            }
            tree_entry entry{step.name, step.kind, step.size, std::nullopt, false, {}};
            result<void> removed =
                down() ? remove_entry(folder->get(), step.name) : remote_.remove(at.remote, entry);
            if (removed) {
                emit(walk_event_kind::removed, path);
            } else {
                fail(path, removed.error());
                where_.clear();
                if (!down() && !enter(at.remote)) {
                    return; // lost the folder: its other removals would go astray
                }
            }
        }
    }

    remote_folders &remote_;
    const local_tree *local_;
    const walk_options &options_;
    const transfer_sink &transfers_;
    const event_sink &events_;
    mirror_direction direction_;
    std::vector<Pending> stack_;
    std::unordered_set<std::string> seen_;       // server paths of the folders queued
    std::unordered_set<std::string> seenUnique_; // the server's ids of the folders queued
    std::unordered_map<std::string, std::string> uniqueIds_; // of the folder being planned
    std::set<std::pair<dev_t, ino_t>> seenLocal_; // local folders queued, when links are followed
    std::string where_;                           // the folder the connection is in; empty: unknown
    failure lastFailure_;
    walk_summary summary_;
};

} // namespace

walk_summary walk_down(remote_folders &remote, const std::string &remote_root,
                       const local_tree *local, const std::string &local_shown,
                       const walk_options &options, const transfer_sink &transfers,
                       const event_sink &events) {
    return Walk(remote, local, options, transfers, events, mirror_direction::down)
        .run(remote_root, local_shown);
}

walk_summary walk_up(const local_tree &local, const std::string &local_shown,
                     remote_folders &remote, const std::string &remote_root,
                     const walk_options &options, const transfer_sink &transfers,
                     const event_sink &events) {
    return Walk(remote, &local, options, transfers, events, mirror_direction::up)
        .run(remote_root, local_shown);
}

result<download_target> prepare_download(const local_tree &local, const tree_transfer &job,
                                         bool resume) {
    auto folder = local.open_folder(job.local_folder, false);
    if (!folder) {
        return folder.error();
    }
    auto begun = begin_part(folder->get(), job.name, resume);
    if (!begun) {
        return begun.error();
    }
    return download_target{std::move(*folder), job.name, *begun};
}

} // namespace skiff::engine

#include "skiff/engine/mirror_plan.hpp"

#include <set>
#include <string_view>
#include <unordered_map>

#include "skiff/engine/local_tree.hpp"

namespace skiff::engine {

namespace {

entry_kind kindOfListed(uint32_t type) {
    switch (type) {
    case FTPENTRY_DIR:
        return entry_kind::folder;
    case FTPENTRY_LINK:
        return entry_kind::link;
    default:
        return entry_kind::file;
    }
}

// Why the source's `name` cannot be written at the target; nothing when it can.
std::optional<std::string> nameProblem(const std::string &name, const mirror_policy &policy,
                                       mirror_direction direction) {
    if (is_part_or_status_name(name)) {
        return "named like a part or status file of a download";
    }
    if (direction == mirror_direction::down) {
        return local_name_problem(name, policy.allow_control_characters);
    }
    // A remote name travels in a command line: CR, LF and NUL would end or cut it.
    if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return "name holds a line end or NUL";
    }
    return local_name_problem(name, policy.allow_control_characters);
}

plan_step stepFor(const tree_entry &from, const tree_entry *at, const mirror_policy &policy,
                  mirror_direction direction) {
    plan_step step{plan_action::keep, from.name, from.kind, from.size, {}, at != nullptr, {}};
    if (from.exact_time) {
        step.exact_time = from.mtime;
    }
    switch (from.kind) {
    case entry_kind::link:
        step.action = plan_action::skip_link;
        step.detail = from.link_target;
        return step;
    case entry_kind::other:
        step.action = plan_action::refuse;
        step.detail = "not a regular file";
        return step;
    case entry_kind::folder:
        if (at == nullptr) {
            step.action = plan_action::make_folder;
        } else if (at->kind == entry_kind::folder) {
            step.action = plan_action::enter_folder;
        } else if (at->kind == entry_kind::link) {
            // A local link is replaced by a real folder; a remote one is the server's to
            // resolve when it is entered.
            step.action = direction == mirror_direction::down ? plan_action::make_folder
                                                              : plan_action::enter_folder;
        } else {
            step.action = plan_action::refuse;
            step.detail = "a file is in the way of the folder";
        }
        return step;
    case entry_kind::file:
        break;
    }
    if (at != nullptr && at->kind == entry_kind::folder) {
        step.action = plan_action::refuse;
        step.detail = "a folder is in the way of the file";
        return step;
    }
    if (at == nullptr || at->kind != entry_kind::file || from.size < 0 || at->size != from.size) {
        step.action = plan_action::transfer;
        return step;
    }
    const plan_action unchanged =
        policy.compare_digests ? plan_action::compare_digest : plan_action::keep;
    if (!policy.only_newer) {
        step.action = unchanged;
    } else if (from.exact_time && at->exact_time) {
        step.action = source_is_newer(from.mtime, at->mtime) ? plan_action::transfer : unchanged;
    } else {
        step.action = plan_action::transfer_if_newer;
    }
    return step;
}

} // namespace

std::vector<tree_entry> remote_entries(const FTPFileEntry *head) {
    std::vector<tree_entry> entries;
    for (const FTPFileEntry *listed = head; listed != nullptr; listed = listed->next) {
        tree_entry entry;
        entry.name = listed->name != nullptr ? listed->name : "";
        entry.kind = kindOfListed(listed->type);
        if (entry.kind == entry_kind::link) {
            entry.link_target = listed->linkTarget != nullptr ? listed->linkTarget : "";
        }
        if (listed->uniqueId != nullptr) {
            entry.unique_id = listed->uniqueId;
        }
        if (entry.name == "." || entry.name == "..") {
            continue;
        }
        entry.size = entry.kind == entry_kind::file && listed->size >= 0 ? listed->size : -1;
        if (int64_t when = listed->mtime64 != 0 ? listed->mtime64 : listed->mtime; when != 0) {
            entry.mtime = when;
            // A machine listing's time is to the second; its date text is the bare digits
            // (YYYYMMDDhhmm) where a long listing's has a month word or separators.
            const std::string_view date = listed->dateText;
            entry.exact_time =
                date.size() == 12 && date.find_first_not_of("0123456789") == std::string_view::npos;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool source_is_newer(std::optional<int64_t> source_time, std::optional<int64_t> target_time) {
    return source_time && target_time && *source_time > *target_time;
}

std::vector<plan_step> plan_folder(const std::vector<tree_entry> &source,
                                   const std::vector<tree_entry> &target,
                                   const mirror_policy &policy, mirror_direction direction) {
    std::unordered_map<std::string, const tree_entry *> there;
    for (const tree_entry &entry : target) {
        if (!is_part_or_status_name(entry.name)) {
            there.emplace(entry.name, &entry);
        }
    }
    std::vector<plan_step> steps;
    std::set<std::string> present;
    for (const tree_entry &from : source) {
        if (from.name.empty() || from.name == "." || from.name == "..") {
            continue;
        }
        if (!present.insert(from.name).second) {
            steps.push_back({plan_action::refuse, from.name, from.kind, from.size,
                             "listed twice: a name clash"});
            continue;
        }
        if (auto problem = nameProblem(from.name, policy, direction)) {
            steps.push_back({plan_action::refuse, from.name, from.kind, from.size, *problem});
            continue;
        }
        bool admitted = from.kind == entry_kind::folder ? policy.filter.admits_folder(from.name)
                                                        : policy.filter.admits_file(from.name);
        if (!admitted) {
            continue;
        }
        auto found = there.find(from.name);
        steps.push_back(
            stepFor(from, found != there.end() ? found->second : nullptr, policy, direction));
    }
    if (policy.delete_extra) {
        for (const tree_entry &entry : target) {
            // A name no folder can hold (a '/', "..", a line end in a command) is no entry
            // of this folder: removing it would reach elsewhere.
            bool removable = !local_name_problem(entry.name, true) &&
                             (direction == mirror_direction::down ||
                              entry.name.find_first_of("\r\n") == std::string::npos);
            if (removable && !present.contains(entry.name) && !is_part_or_status_name(entry.name)) {
                steps.push_back({plan_action::remove, entry.name, entry.kind, entry.size, {}});
            }
        }
    }
    return steps;
}

} // namespace skiff::engine

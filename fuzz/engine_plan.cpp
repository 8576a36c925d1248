// The mirror's planner on any two folders a hostile server and a local tree can present.
// Input: a first byte of policy bits (delete, only-newer, control characters allowed, up,
// compare digests),
// then lines "<side><kind><size> <name>" (side s or t, kind f d l o). Whatever the names, a
// step names an entry of its side, only a name the source lacks is removed and only with
// delete, and nothing that would be written has a name the target cannot hold or one of our
// part and status names; a part file's name fits where its file's does; digests are compared
// only when asked, and only for a file the target has.
#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "skiff/engine/local_tree.hpp"
#include "skiff/engine/mirror_plan.hpp"

using fuzzsupport::require;
using namespace skiff::engine;

namespace {

entry_kind kindOf(char c) {
    switch (c) {
    case 'd':
        return entry_kind::folder;
    case 'l':
        return entry_kind::link;
    case 'o':
        return entry_kind::other;
    default:
        return entry_kind::file;
    }
}

void readEntries(std::string_view text, std::vector<tree_entry> &source,
                 std::vector<tree_entry> &target) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.size() < 2) {
            continue;
        }
        tree_entry entry;
        entry.kind = kindOf(line[1]);
        size_t at = 2;
        int64_t size = 0;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9' && size < (1LL << 50)) {
            size = size * 10 + (line[at++] - '0');
        }
        entry.size = entry.kind == entry_kind::file ? size : -1;
        entry.name = std::string(line.substr(std::min(at + 1, line.size())));
        (line[0] == 's' ? source : target).push_back(std::move(entry));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    mirror_policy policy;
    policy.delete_extra = (data[0] & 1) != 0;
    policy.only_newer = (data[0] & 2) != 0;
    policy.allow_control_characters = (data[0] & 4) != 0;
    policy.compare_digests = (data[0] & 16) != 0;
    const mirror_direction direction =
        (data[0] & 8) != 0 ? mirror_direction::up : mirror_direction::down;
    std::vector<tree_entry> source, target;
    readEntries(std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1), source,
                target);

    std::set<std::string> sourceNames, targetNames;
    for (const tree_entry &entry : source) {
        sourceNames.insert(entry.name);
    }
    for (const tree_entry &entry : target) {
        targetNames.insert(entry.name);
    }
    for (const plan_step &step : plan_folder(source, target, policy, direction)) {
        require(step.name != "." && step.name != ".." && !step.name.empty(),
                "a step for . or .. or no name");
        if (step.action == plan_action::remove) {
            require(policy.delete_extra, "a removal without delete");
            require(targetNames.contains(step.name) && !sourceNames.contains(step.name),
                    "a removal of a name the source has");
            require(!is_part_or_status_name(step.name), "a removal of a part or status file");
            continue;
        }
        require(sourceNames.contains(step.name), "a step for a name the source lacks");
        if (step.action == plan_action::compare_digest) {
            require(policy.compare_digests, "a digest compare not asked for");
            require(step.kind == entry_kind::file && targetNames.contains(step.name),
                    "a digest compare of what is no file at both sides");
        }
        const bool writes =
            step.action == plan_action::transfer || step.action == plan_action::transfer_if_newer ||
            step.action == plan_action::compare_digest || step.action == plan_action::make_folder;
        if (writes) {
            require(!local_name_problem(step.name, policy.allow_control_characters),
                    "a name the target cannot hold is written");
            require(!is_part_or_status_name(step.name), "a part or status name is written");
            require(step.name.find_first_of("\r\n") == std::string::npos ||
                        direction == mirror_direction::down,
                    "a line end in a remote name");
            if (step.name.size() <= 255) {
                const std::string part = part_name_of(step.name);
                require(part.size() <= 255 && part.ends_with(part_suffix) &&
                            part == part_name_of(step.name),
                        "a part name that does not fit or changes");
                const std::string status = status_name_of(step.name);
                require(status.size() <= 255 && status.ends_with(status_suffix) &&
                            status == status_name_of(step.name) && status != part,
                        "a status name that does not fit or changes");
            }
        }
    }
    return 0;
}

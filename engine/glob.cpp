/*
 * Decides which names pass a filter of shell patterns: a matching exclude pattern wins over
 * include, and an empty include list admits every file not excluded.
 */
#include "skiff/engine/glob.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace skiff::engine {

namespace {

bool anyMatches(const std::vector<std::string> &patterns, const std::string &name) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string &pattern) { return glob_matches(pattern, name); });
}

} // namespace

bool glob_matches(const std::string &pattern, const std::string &name) {
    // With FNM_PERIOD a leading dot needs a literal dot, so "*" does not match ".profile".
    return fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

bool name_filter::admits_file(const std::string &name) const {
    return (include.empty() || anyMatches(include, name)) && !anyMatches(exclude, name);
}

bool name_filter::admits_folder(const std::string &name) const {
    // Include patterns are not asked: "*.c" would otherwise shut out the folder "src" and the
    // files in it.
    return !anyMatches(exclude, name);
}

} // namespace skiff::engine

/* Shell-style name patterns ('*', '?', '[...]'; a leading '.' matched only by a '.') and the
 * include/exclude filter of a tree operation built on them. */
#ifndef SKIFF_ENGINE_GLOB_HPP
#define SKIFF_ENGINE_GLOB_HPP

#include <string>
#include <string_view>
#include <vector>

namespace skiff::engine {

bool glob_matches(const std::string &pattern, const std::string &name);

/* Files pass when `include` is empty or one of its patterns matches, and no pattern of
 * `exclude` does; a folder passes unless `exclude` matches it. */
struct name_filter {
    std::vector<std::string> include;
    std::vector<std::string> exclude;

    bool admits_file(const std::string &name) const;
    bool admits_folder(const std::string &name) const;
};

} // namespace skiff::engine

#endif

/* The server side of a tree walk: folders entered by their absolute path (never by CDUP, so
 * a folder reached through a link is left the way it was entered), listed, made and
 * removed. remote_folders is what the walk needs; handle_folders provides it over one
 * logged-in control connection. */
#ifndef SKIFF_ENGINE_REMOTE_FOLDERS_HPP
#define SKIFF_ENGINE_REMOTE_FOLDERS_HPP

#include <optional>
#include <string>
#include <vector>

#include "skiff/engine/mirror_plan.hpp"
#include "skiff/skiff.hpp"

namespace skiff::engine {

/* What a followed link leads to: a folder with its path once entered, or a file. */
struct resolved_link {
    entry_kind kind = entry_kind::link; /* link: it leads nowhere the server lets us go */
    int64_t size = -1;
    std::string real_path; /* of a folder */
};

class remote_folders {
  public:
    virtual ~remote_folders() = default;
    /* Enters the folder `path`; with `real_path`, the server's name for it once entered
     * (PWD), else `path` itself. */
    virtual result<std::string> enter(const std::string &path, bool real_path) = 0;
    /* The long listing of the folder entered last. */
    virtual result<std::vector<tree_entry>> list() = 0;
    /* What the link `name` of the folder `folder` (entered last) leads to; `folder` is
     * entered again afterwards. */
    virtual resolved_link resolve_link(const std::string &folder, const std::string &name) = 0;
    /* The time of the file `name` of the folder entered last to the second, if it has one. */
    virtual std::optional<int64_t> exact_time(const std::string &name) = 0;
    /* Makes the folder `name` in the folder entered last. */
    virtual result<void> make_folder(const std::string &name) = 0;
    /* Removes `entry` of the folder `folder` (entered last): a folder with all it holds;
     * `folder` is entered again afterwards. */
    virtual result<void> remove(const std::string &folder, const tree_entry &entry) = 0;
};

/* remote_folders over a connected, logged-in control handle it does not own. Failures
 * carry the handle's failure kind and last text, which stays in the handle for the caller;
 * errc::usage is a refusal of our own (a folder too deep, a listed name that is no entry),
 * its text not in the handle. */
class handle_folders final : public remote_folders {
  public:
    explicit handle_folders(FTPHandle *control) : control_(control) {}
    result<std::string> enter(const std::string &path, bool real_path) override;
    result<std::vector<tree_entry>> list() override;
    resolved_link resolve_link(const std::string &folder, const std::string &name) override;
    std::optional<int64_t> exact_time(const std::string &name) override;
    result<void> make_folder(const std::string &name) override;
    result<void> remove(const std::string &folder, const tree_entry &entry) override;

  private:
    result<void> removeInside(const std::string &path, int depth);
    FTPHandle *control_;
};

/* `folder` and `name` joined by one '/'. */
std::string join_remote(const std::string &folder, const std::string &name);

} // namespace skiff::engine

#endif

/* A local folder tree written and read only beneath the target folder's descriptor: every
 * open, create, rename and delete names one entry of an open folder, and no link is ever
 * followed (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, one
 * O_NOFOLLOW component at a time where not). A link in the way of a folder or of a finished
 * download is replaced, never followed. Every local failure is a skiff::failure of kind
 * errc::local with errno as its detail, for that one entry; nothing here throws but
 * std::bad_alloc. */
#ifndef SKIFF_ENGINE_LOCAL_TREE_HPP
#define SKIFF_ENGINE_LOCAL_TREE_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skiff/engine/jobs.hpp"
#include "skiff/skiff.hpp"

namespace skiff::engine {

/* An open descriptor, closed when destroyed. */
class unique_fd {
  public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    ~unique_fd();
    unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

enum class local_kind { missing, file, folder, link, other };

struct local_entry {
    std::string name;
    local_kind kind = local_kind::missing;
    int64_t size = 0;  /* of a file */
    int64_t mtime = 0; /* seconds since 1970, UTC */
};

/* The suffixes of the part and status files (part_suffix, status_suffix) are jobs.hpp's. */

/* Whether `name` is one of ours (a part or status file): never a mirror's entry. */
bool is_part_or_status_name(std::string_view name);

/* The part file of `name`: NAME.skiff-part, or where that would not fit in one name of the
 * file system, a shortened NAME with a digest of the whole name, the same on every run. */
std::string part_name_of(std::string_view name);

/* The status file of a segmented get of `name` (NAME.skiff-segments), shortened as
 * part_name_of shortens, so that every name that fits the file system has one. */
std::string status_name_of(std::string_view name);

/* Why `name` cannot be an entry of a local folder: empty, "." or "..", a '/' or NUL, or
 * (unless allowed) a control character (C0, DEL); nothing when it can. */
std::optional<std::string> local_name_problem(std::string_view name,
                                              bool allow_control_characters = false);

/* A path the library's path-based calls can open that resolves to the entry `name` of the
 * open folder `folder` (through /proc/self/fd), so the folder is the one opened beneath the
 * target even if a link replaces it meanwhile; valid while `folder` stays open. */
std::string path_beneath(int folder, std::string_view name);

/* What `name` is in the open folder (never following a link); kind missing when absent. */
local_entry entry_at(int folder, std::string_view name);

/* Every entry of the open folder but "." and "..", links as links. */
result<std::vector<local_entry>> list_folder(int folder);

/* Makes `name` a real folder of `folder`: kept when it is one, made when missing, a link
 * in its place replaced; a file or anything else there is refused (ENOTDIR). */
result<void> make_folder(int folder, std::string_view name);

/* Removes `name` from `folder`: a file or link itself (never what it leads to), a folder
 * with everything beneath it; an absent entry is no failure. */
result<void> remove_entry(int folder, std::string_view name);

/* Opens the part file of `name` for a download to write through path_beneath: with `resume`
 * an existing regular part file is kept (its size is where to go on), anything else in its
 * place is removed and a new empty file made without following a link. The size kept. */
result<int64_t> begin_part(int folder, std::string_view name, bool resume);

/* Renames the whole part file over `name`; a link there is replaced, a folder refused. */
result<void> finish_part(int folder, std::string_view name);

/* The target folder of a tree operation, shared by the jobs that write beneath it. */
class local_tree {
  public:
    /* Opens `root` (as named: it may itself be a link the caller chose), made first with
     * its parents when `create` is set. */
    static result<local_tree> open(const std::string &root, bool create);

    /* The folder `relative` beneath the root ('/' between names; empty for the root), each
     * name opened without following a link; with `create`, as make_folder makes them. */
    result<unique_fd> open_folder(std::string_view relative, bool create) const;

    /* The same through links, for a source the caller asked to follow links in (an upload
     * with links followed); never for a folder that is written. */
    result<unique_fd> open_folder_through_links(std::string_view relative) const;

    int root() const noexcept { return root_->get(); }

  private:
    explicit local_tree(std::shared_ptr<unique_fd> root) : root_(std::move(root)) {}
    std::shared_ptr<unique_fd> root_;
};

} // namespace skiff::engine

#endif

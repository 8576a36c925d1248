/*
 * Works on a local folder tree through directory descriptors instead of full paths, so each step
 * acts on a folder already open. local_tree holds the root, and open_folder yields a descriptor
 * beneath it that the free functions use to list, create and remove entries. A download calls
 * begin_part to get the offset to write from, fills the part file, then calls finish_part to
 * rename it to its final name. Except for the root itself and open_folder_through_links, links are
 * not followed. Failures come back as values that carry errno in detail.
 */
#include "skiff/engine/local_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace skiff::engine {

namespace {

// O_NOFOLLOW guards only the last part of a path, so these flags suit opens of a single name, one
// level at a time.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A folder tree deeper than this is not removed: each level holds a descriptor.
constexpr int kDeepestRemoval = 256;

// The errno value is passed in, not read here, so callers can save it before a cleanup call
// changes it.
failure localFailure(int error, std::string_view what) {
    return failure{errc::local, error, std::string(what) + ": " + std::strerror(error)};
}

local_kind kindOf(mode_t mode) {
    if (S_ISREG(mode)) {
        return local_kind::file;
    }
    if (S_ISDIR(mode)) {
        return local_kind::folder;
    }
    if (S_ISLNK(mode)) {
        return local_kind::link;
    }
    return local_kind::other;
}

// FNV-1a: a stable digest for shortened part and status names, not a security measure.
uint32_t digestOf(std::string_view text) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 16777619u;
    }
    return hash;
}

// NAME and `suffix`, or where that would not fit in one name of the file system, NAME cut
// short with a digest of the whole name before the suffix, the same on every run.
std::string withSuffix(std::string_view name, std::string_view suffix) {
    constexpr std::size_t kLongestName = NAME_MAX;
    if (name.size() + suffix.size() <= kLongestName) {
        return std::string(name) + std::string(suffix);
    }
    char digest[10];
    std::snprintf(digest, sizeof digest, "~%08x", digestOf(name));
    // The 9 is "~" plus eight hex digits. With a NAME_MAX of 255 and a 5-byte suffix, keep starts
    // at 241, and 241 + 9 + 5 is 255 again. The name is longer than keep here, so name[keep] is
    // within it.
    std::size_t keep = kLongestName - suffix.size() - 9;
    // Cut before a UTF-8 continuation byte, so the shortened name stays well formed.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    return std::string(name.substr(0, keep)) + digest + std::string(suffix);
}

// `shown`: the entry's path beneath the folder the removal began in, for the message.
result<void> removeBeneath(int folder, const std::string &name, const std::string &shown,
                           int depth) {
    struct stat status;
    if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry that is already gone counts as removed; the unlinkat calls below treat ENOENT
        // the same way.
        return errno == ENOENT ? result<void>() : localFailure(errno, "delete " + shown);
    }
    // A link lands here too, since the status was read without following it: the link goes and its
    // target stays.
    if (!S_ISDIR(status.st_mode)) {
        if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            return localFailure(errno, "delete " + shown);
        }
        return {};
    }
    if (depth >= kDeepestRemoval) {
        return localFailure(ELOOP, "delete " + shown);
    }
    unique_fd inside(openat(folder, name.c_str(), kFolderFlags));
    if (!inside) {
        return localFailure(errno, "delete " + shown);
    }
    // The listing is complete before the first deletion, so removing entries cannot disturb a
    // directory scan in progress.
    auto entries = list_folder(inside.get());
    if (!entries) {
        return localFailure(entries.error().detail, "delete " + shown);
    }
    // One failure does not stop the loop: the other entries are still removed, and the first error
    // is the one reported. The folder itself is then left alone, as it is not empty.
    std::optional<failure> first;
    for (const local_entry &entry : *entries) {
        auto removed = removeBeneath(inside.get(), entry.name, shown + "/" + entry.name, depth + 1);
        if (!removed && !first) {
            first = removed.error();
        }
    }
    if (first) {
        return *first;
    }
    if (unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return localFailure(errno, "delete " + shown);
    }
    return {};
}

// One step of open_folder: the folder `name` of `parent`, made or put in place of a link
// when `create` is set.
result<unique_fd> openChild(int parent, const std::string &name, const std::string &shown,
                            bool create) {
    if (create) {
        if (auto made = make_folder(parent, name); !made) {
            failure why = made.error();
            // make_folder knows only the last name; the message is built again with the whole path
            // shown to the user.
            why.text = localFailure(why.detail, "mkdir " + shown).text;
            return why;
        }
    }
    // Opened without following links even right after make_folder, because the entry may have been
    // replaced in between.
    unique_fd child(openat(parent, name.c_str(), kFolderFlags));
    if (!child) {
        // A link opened with O_NOFOLLOW fails with ELOOP; say what is there.
        int error = errno == ELOOP ? ENOTDIR : errno;
        return localFailure(error, shown);
    }
    return child;
}

// openat2 resolves the whole path beneath the root in one call; nothing when the kernel (or
// a filter in front of it) does not offer it.
std::optional<result<unique_fd>> openWhole(int root, const std::string &relative) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) {
        return result<unique_fd>(unique_fd(static_cast<int>(fd)));
    }
    // E2BIG and EINVAL are how openat2 rejects a structure or flags it does not support, so these
    // also send the caller to the step-by-step walk. Other errors are final.
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL) {
        return std::nullopt;
    }
    return result<unique_fd>(localFailure(errno == ELOOP ? ENOTDIR : errno, relative));
}

} // namespace

unique_fd::~unique_fd() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool is_part_or_status_name(std::string_view name) {
    // withSuffix keeps the suffix whole at the end, so shortened names are recognised as well.
    return name.ends_with(part_suffix) || name.ends_with(status_suffix);
}

std::string part_name_of(std::string_view name) {
    return withSuffix(name, part_suffix);
}

std::string status_name_of(std::string_view name) {
    return withSuffix(name, status_suffix);
}

// Returns nothing for a usable name, otherwise the reason it is refused. Bytes are taken as
// unsigned, so UTF-8 bytes from 0x80 up do not pass for control characters.
std::optional<std::string> local_name_problem(std::string_view name,
                                              bool allow_control_characters) {
    if (name.empty()) {
        return "empty name";
    }
    if (name == "." || name == "..") {
        return "not a name of its own";
    }
    for (unsigned char c : name) {
        if (c == '/' || c == '\0') {
            return "name holds a '/' or NUL";
        }
        if (!allow_control_characters && (c < 0x20 || c == 0x7f)) {
            return "name holds a control character";
        }
    }
    return std::nullopt;
}

std::string path_beneath(int folder, std::string_view name) {
    // The path leads through this process's descriptor table, so it holds only while the folder
    // descriptor stays open.
    return "/proc/self/fd/" + std::to_string(folder) + "/" + std::string(name);
}

local_entry entry_at(int folder, std::string_view name) {
    local_entry entry{std::string(name)};
    struct stat status;
    // The entry itself is examined, not a link's target. On any failure only the name is set and
    // the other fields keep their defaults.
    if (fstatat(folder, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.kind = kindOf(status.st_mode);
        entry.size = S_ISREG(status.st_mode) ? status.st_size : 0;
        entry.mtime = status.st_mtime;
    }
    return entry;
}

result<std::vector<local_entry>> list_folder(int folder) {
    // fdopendir takes over the descriptor and closedir closes it, so the caller's own must be
    // duplicated.
    int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return localFailure(errno, "read folder");
    }
    DIR *listing = fdopendir(copy);
    if (listing == nullptr) {
        int error = errno;
        close(copy);
        return localFailure(error, "read folder");
    }
    rewinddir(listing); // the copy shares its position with the descriptor it came from
    std::vector<local_entry> entries;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because entry_at may have set it in between.
    errno = 0;
    while (const dirent *item = readdir(listing)) {
        std::string_view name = item->d_name;
        if (name != "." && name != "..") {
            entries.push_back(entry_at(folder, name));
        }
        errno = 0;
    }
    int error = errno;
    closedir(listing);
    if (error != 0) {
        return localFailure(error, "read folder");
    }
    return entries;
}

// Succeeds at once if the folder exists. A link of that name is removed, even one that points to a
// folder, and a directory is made in its place; a file or other entry is kept and reported as
// ENOTDIR.
result<void> make_folder(int folder, std::string_view name) {
    std::string text(name);
    local_entry there = entry_at(folder, text);
    if (there.kind == local_kind::folder) {
        return {};
    }
    if (there.kind == local_kind::link && unlinkat(folder, text.c_str(), 0) != 0) {
        return localFailure(errno, "mkdir " + text);
    }
    if (there.kind == local_kind::file || there.kind == local_kind::other) {
        return localFailure(ENOTDIR, "mkdir " + text);
    }
    if (mkdirat(folder, text.c_str(), 0777) != 0 && errno != EEXIST) {
        return localFailure(errno, "mkdir " + text);
    }
    // Made by another at the same moment is fine, if it is a folder.
    if (entry_at(folder, text).kind != local_kind::folder) {
        return localFailure(ENOTDIR, "mkdir " + text);
    }
    return {};
}

result<void> remove_entry(int folder, std::string_view name) {
    const std::string text(name);
    return removeBeneath(folder, text, text, 0);
}

// Returns the offset at which writing starts. Resuming over a part file of 1000 bytes gives 1000
// and leaves it untouched; in the other successful cases a new, empty part file is made and the
// result is 0.
result<int64_t> begin_part(int folder, std::string_view name, bool resume) {
    // Refused before a byte moves: the part file would fit, the final name never.
    if (name.size() > NAME_MAX) {
        return localFailure(ENAMETOOLONG, std::string(name));
    }
    const std::string part = part_name_of(name);
    local_entry there = entry_at(folder, part);
    if (resume && there.kind == local_kind::file) {
        return there.size;
    }
    if (there.kind != local_kind::missing) {
        // Whatever holds the part's name is cleared, a folder with its contents included, since
        // O_EXCL below fails on any existing entry.
        if (auto removed = remove_entry(folder, part); !removed) {
            return removed.error();
        }
    }
    unique_fd made(
        openat(folder, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!made) {
        return localFailure(errno, std::string(name));
    }
    return int64_t{0};
}

result<void> finish_part(int folder, std::string_view name) {
    const std::string target(name);
    if (entry_at(folder, target).kind == local_kind::folder) {
        return localFailure(EISDIR, target);
    }
    // Both names lie in the same folder, so the rename replaces an existing file in one step, and
    // a link at the target is replaced rather than followed.
    if (renameat(folder, part_name_of(name).c_str(), folder, target.c_str()) != 0) {
        return localFailure(errno, target);
    }
    return {};
}

result<local_tree> local_tree::open(const std::string &root, bool create) {
    if (create) {
        std::error_code error;
        std::filesystem::create_directories(root, error);
        if (error) {
            return localFailure(error.value(), "mkdir " + root);
        }
    }
    // There is no O_NOFOLLOW here: the root may itself be reached through a link, unlike the
    // folders beneath it.
    unique_fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return localFailure(errno, root);
    }
    return local_tree(std::make_shared<unique_fd>(std::move(fd)));
}

result<unique_fd> local_tree::open_folder(std::string_view relative, bool create) const {
    const std::string path(relative);
    if (path.empty()) {
        // The caller owns and closes the result, so it gets a duplicate and the tree keeps its
        // root.
        int copy = fcntl(root(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            return localFailure(errno, ".");
        }
        return unique_fd(copy);
    }
    // openat2 with these flags cannot make missing folders, so creating always takes the walk
    // below.
    if (!create) {
        if (auto whole = openWhole(root(), path)) {
            return std::move(*whole);
        }
    }
    unique_fd current;
    std::size_t at = 0;
    // For "a/b" the rounds open "a" (at 0, end 1) and "b" (at 2, end 3), and at becomes 4, past
    // the size of 3. The test is <= so that "a/" gets a second round with an empty name, which is
    // refused with EINVAL.
    while (at <= path.size()) {
        std::size_t end = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, end - at);
        const std::string shown = path.substr(0, end);
        if (local_name_problem(name, true)) {
            return localFailure(EINVAL, shown);
        }
        auto child = openChild(current ? current.get() : root(), name, shown, create);
        if (!child) {
            return child.error();
        }
        current = std::move(*child);
        at = end + 1;
    }
    return current;
}

result<unique_fd> local_tree::open_folder_through_links(std::string_view relative) const {
    const std::string path = relative.empty() ? "." : std::string(relative);
    // Links are followed wherever they lead, so the folder may lie outside the root; use
    // open_folder where it must stay beneath.
    unique_fd folder(openat(root(), path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return localFailure(errno, path);
    }
    return folder;
}

} // namespace skiff::engine

/*
 * Turns a local path into an open folder descriptor plus a plain file name, so that later opens do
 * not resolve the folder path again. open_place chooses how the folder is opened by whether a base
 * descriptor was given, and open_in then works relative to the result. Failures to open the folder
 * leave through raise_local, which needs the errno value of the failed step.
 */
#include "engine/local_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "skiff/skiff.hpp"

namespace skiff::engine {

namespace {

int open_folder_beneath(int base, const std::filesystem::path &folder) {
    if (folder.empty()) {
        // A duplicate, because local_place closes what it holds and the base must stay open for
        // its owner.
        return fcntl(base, F_DUPFD_CLOEXEC, 0);
    }
    open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, base, folder.c_str(), &how, sizeof how));
    // Any other error is the kernel's answer about this path, such as a link on the way, and must
    // not be retried by the walk below.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
        return fd;
    }
    // No openat2 (or a filter forbids it): one part at a time, never through a link.
    int at = fcntl(base, F_DUPFD_CLOEXEC, 0);
    for (const std::filesystem::path &part : folder) {
        if (at < 0) {
            return -1;
        }
        if (part == "..") {
            close(at);
            errno = EXDEV;
            return -1;
        }
        if (part.empty() || part == ".") {
            continue;
        }
        int next = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may overwrite errno, which open_place still has to report for a failed openat.
        int saved = errno;
        close(at);
        errno = saved;
        at = next;
    }
    return at;
}

} // namespace

local_place::~local_place() {
    if (folder_ >= 0 && folder_ != AT_FDCWD) {
        close(folder_);
    }
}

local_place::local_place(local_place &&other) noexcept
    : folder_(std::exchange(other.folder_, -1)), name_(std::move(other.name_)) {}

local_place &local_place::operator=(local_place &&other) noexcept {
    // The swap leaves the old descriptor in other, whose destructor closes it.
    std::swap(folder_, other.folder_);
    std::swap(name_, other.name_);
    return *this;
}

void raise_local(const std::string &what, int error_number) {
    throw error(errc::local, error_number, what + ": " + std::strerror(error_number));
}

local_place open_place(int base, const std::filesystem::path &path) {
    std::string name = path.filename().string();
    // "dir/" has an empty last part and "dir/.." ends in "..": neither names a file.
    if (name.empty() || name == "." || name == "..") {
        throw error(errc::usage, 0, "no local file name in " + path.string());
    }
    std::filesystem::path folder = path.parent_path();
    int fd = -1;
    if (base < 0) {
        fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else if (path.is_absolute()) {
        // fd is still -1, so the check below reports this error like a failed open.
        errno = EXDEV;
    } else {
        fd = open_folder_beneath(base, folder);
    }
    if (fd < 0) {
        raise_local("cannot open the folder of " + path.string(), errno);
    }
    return local_place(fd, std::move(name));
}

int open_in(const local_place &place, const std::string &name, int flags, int mode) {
    return openat(place.folder(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

} // namespace skiff::engine

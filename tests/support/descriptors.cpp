/*
 * Reads /proc/self/fd to count the process's open descriptors or to describe them line by line.
 * Both functions pass a visitor to one shared walk, which leaves out the descriptor it opens
 * itself.
 */
#include "tests/support/descriptors.h"

#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

namespace skifftest {

namespace {

// Calls visit(fd) for every open descriptor except the directory's own; false if unreadable.
template <typename Visit> bool forEachDescriptor(Visit visit) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        // Skips "." and "..", which atoi would turn into descriptor 0.
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        if (fd != own)
            visit(fd);
    }
    closedir(dir);
    return true;
}

} // namespace

int openDescriptorCount() {
    int count = 0;
    return forEachDescriptor([&count](int) { ++count; }) ? count : -1;
}

std::string describeOpenDescriptors() {
    std::string lines;
    forEachDescriptor([&lines](int fd) {
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        char target[256];
        // readlink adds no terminating zero, so the string is built from the returned length; a
        // failed read shows as "?".
        ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        lines += std::to_string(fd) + " -> " +
                 (length > 0 ? std::string(target, static_cast<size_t>(length)) : "?") + "\n";
    });
    return lines;
}

} // namespace skifftest

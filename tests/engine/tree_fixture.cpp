/*
 * Gives each object a temporary base folder with a target and an outside folder side by side, the
 * outside filled with files that a followed link could damage. A test takes a snapshot of the
 * outside, works on the target and compares with a second snapshot. The destructor removes the
 * whole base.
 */
#include "tests/engine/tree_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace enginetest {

namespace fs = std::filesystem;

TargetAndOutside::TargetAndOutside() {
    std::string pattern = (fs::temp_directory_path() / "skiff-engine-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so pattern is the real path only after this
    // call.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    base_ = pattern;
    target_ = base_ / "target";
    outside_ = base_ / "outside";
    fs::create_directory(target_);
    fs::create_directory(outside_);
    writeFile(outside_ / "precious.txt", "precious");
    fs::create_directory(outside_ / "deeper");
    writeFile(outside_ / "deeper/also.txt", "also");
}

TargetAndOutside::~TargetAndOutside() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
}

std::map<std::string, std::string> TargetAndOutside::snapshot(const fs::path &folder) {
    std::map<std::string, std::string> found;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = fs::relative(it->path(), folder).string();
        // Links come first because is_directory() follows them: a link to a folder would be
        // recorded as a folder.
        if (it->is_symlink()) {
            found[relative] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            found[relative] = "<folder>";
        } else {
            found[relative] = readFile(it->path());
        }
    }
    return found;
}

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace enginetest

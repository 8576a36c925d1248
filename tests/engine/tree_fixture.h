#pragma once
// A temporary folder with a target folder and an outside folder beside it, for the tests of
// local trees: whatever a test does in the target, the outside must stay as it was.

#include <filesystem>
#include <map>
#include <string>

namespace enginetest {

class TargetAndOutside {
  public:
    TargetAndOutside();
    ~TargetAndOutside();
    TargetAndOutside(const TargetAndOutside &) = delete;
    TargetAndOutside &operator=(const TargetAndOutside &) = delete;

    const std::filesystem::path &target() const { return target_; }
    const std::filesystem::path &outside() const { return outside_; }
    // Every path beneath `folder` with its content ("<folder>" for folders, "-> x" for links).
    static std::map<std::string, std::string> snapshot(const std::filesystem::path &folder);

  private:
    std::filesystem::path base_;
    std::filesystem::path target_;
    std::filesystem::path outside_;
};

std::string readFile(const std::filesystem::path &path);
void writeFile(const std::filesystem::path &path, const std::string &bytes);

} // namespace enginetest

// The folder a job's local file lies in, opened so that nothing resolves outside the
// caller's folder: beneath it, no "..", no absolute path and no link on the way (openat2
// RESOLVE_BENEATH where the kernel has it, else one O_NOFOLLOW step per part). Without a
// caller's folder the path is the user's own and opened as given.
#ifndef SKIFF_ENGINE_LOCAL_OPEN_H
#define SKIFF_ENGINE_LOCAL_OPEN_H

#include <filesystem>
#include <string>

namespace skiff::engine {

// An open folder and a name in it; closes the folder when destroyed.
class local_place {
  public:
    local_place() = default;
    local_place(int folder, std::string name) noexcept : folder_(folder), name_(std::move(name)) {}
    ~local_place();
    local_place(local_place &&other) noexcept;
    local_place &operator=(local_place &&other) noexcept;
    local_place(const local_place &) = delete;
    local_place &operator=(const local_place &) = delete;

    int folder() const noexcept { return folder_; }
    const std::string &name() const noexcept { return name_; }

  private:
    int folder_ = -1;
    std::string name_;
};

// The place of `path` (beneath `base` when base >= 0); throws skiff::error(errc::local).
local_place open_place(int base, const std::filesystem::path &path);

// openat in the place's folder with O_NOFOLLOW and O_CLOEXEC; -1 with errno on failure.
int open_in(const local_place &place, const std::string &name, int flags, int mode = 0666);

// Throws skiff::error(errc::local) naming `what` and errno.
[[noreturn]] void raise_local(const std::string &what, int error_number);

} // namespace skiff::engine

#endif

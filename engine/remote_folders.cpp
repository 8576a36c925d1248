/*
 * Works through one FTP control connection whose current folder is shared state: enter() moves it,
 * while list(), exact_time(), make_folder() and the deletes act on whatever folder it stands in.
 * Link probing and folder removal therefore move away and then go back to the caller's folder.
 * Errors travel as result values, built from the library's last recorded failure.
 */
#include "skiff/engine/remote_folders.hpp"

#include "skiff/engine/local_tree.hpp"

namespace skiff::engine {

namespace {

// Folders removed on the server are walked as deep as this and no deeper.
constexpr int kDeepestRemoval = 64;

// The cast relies on errc and the library's failure codes sharing their numbers. `otherwise` fills
// in when a step failed here though the library recorded no failure.
failure lastFailure(FTPHandle *control, errc otherwise = errc::refused) {
    int32_t detail = 0;
    auto kind = static_cast<errc>(FTPLastFailure(control, &detail));
    return failure{kind == errc::none ? otherwise : kind, detail, detail::last_text(control)};
}

result<void> checked(FTPHandle *control, int32_t outcome) {
    if (outcome != 1) {
        return lastFailure(control);
    }
    return {};
}

} // namespace

// "/pub" and "a" give "/pub/a", "/" and "a" give "/a", and an empty folder gives the bare name.
std::string join_remote(const std::string &folder, const std::string &name) {
    if (folder.empty()) {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Without `real_path` the path comes back as it was given, at the cost of one command. If asking
// for the real path fails, the current folder has already changed.
result<std::string> handle_folders::enter(const std::string &path, bool real_path) {
    if (FTPChdir(control_, path.c_str()) != 1) {
        return lastFailure(control_);
    }
    if (!real_path) {
        return path;
    }
    char where[FTP_RESPONSE_SIZE] = {};
    // Any name the server gives is its absolute one ("C:/pub" on some), to CWD to later.
    if (FTPGetPath(control_, where, sizeof where) != 1 || where[0] == '\0') {
        return lastFailure(control_, errc::protocol);
    }
    return std::string(where);
}

result<std::vector<tree_entry>> handle_folders::list() {
    listing entries(FTPDir(control_, 0, nullptr));
    // A listing cut short kept what came, but it is not the folder's; only a 2xx ends one.
    if (FTPLastFailure(control_, nullptr) != FTPFAIL_NONE || control_->response[0] != '2') {
        return lastFailure(control_, errc::protocol);
    }
    // An empty listing has no first entry to point at, so begin() must not be dereferenced then.
    return remote_entries(entries.empty() ? nullptr : &*entries.begin());
}

// Finds what a link leads to by trying it: a path that can be entered is a folder, one that has a
// size is a file. `folder` should be absolute, since it is entered again from wherever the probe
// ended.
resolved_link handle_folders::resolve_link(const std::string &folder, const std::string &name) {
    resolved_link resolved;
    const std::string path = join_remote(folder, name);
    if (auto inside = enter(path, true)) {
        resolved.kind = entry_kind::folder;
        resolved.real_path = *inside;
    } else {
        int64_t size = -1;
        if (FTPSize(control_, path.c_str(), &size) == 1 && size >= 0) {
            resolved.kind = entry_kind::file;
            resolved.size = size;
        }
    }
    if (!enter(folder, false)) {
        resolved.kind = entry_kind::link; // lost the folder: nothing of the link is usable
    }
    return resolved;
}

std::optional<int64_t> handle_folders::exact_time(const std::string &name) {
    char answer[64] = {};
    // One byte of the zeroed buffer is held back so that the text stays terminated.
    if (FTPModDate(control_, name.c_str(), answer, sizeof answer - 1) != 1) {
        return std::nullopt;
    }
    std::optional<std::chrono::sys_seconds> when = parse_modification_time(answer);
    if (!when) {
        return std::nullopt;
    }
    return when->time_since_epoch().count();
}

result<void> handle_folders::make_folder(const std::string &name) {
    return checked(control_, FTPMakeDir(control_, name.c_str()));
}

// Empties the folder but leaves deleting it to the caller, and may end with the session standing
// in it or below it.
result<void> handle_folders::removeInside(const std::string &path, int depth) {
    // remove() starts at depth 1, so depths 1 to 63 are emptied and a folder at depth 64 fails the
    // removal.
    if (depth >= kDeepestRemoval) {
        return failure{errc::usage, 0, path + ": too deep to remove"};
    }
    if (auto entered = enter(path, false); !entered) {
        return entered.error();
    }
    auto entries = list();
    if (!entries) {
        return entries.error();
    }
    std::optional<failure> first;
    for (const tree_entry &entry : *entries) {
        // A listed name with a '/' or "..", or a line end, would reach outside the folder.
        if (local_name_problem(entry.name, true) ||
            entry.name.find_first_of("\r\n") != std::string::npos) {
            if (!first) {
                first = failure{errc::usage, 0, path + ": a listed name is no entry of it"};
            }
            continue;
        }
        result<void> removed;
        if (entry.kind == entry_kind::folder) {
            removed = removeInside(join_remote(path, entry.name), depth + 1);
            if (removed) {
                // The recursion moved the session into the child; the bare name below is right
                // only from `path`.
                removed = enter(path, false)
                              ? checked(control_, FTPDeleteDir(control_, entry.name.c_str()))
                              : result<void>(lastFailure(control_));
            }
        } else {
            removed = checked(control_, FTPDeleteFile(control_, entry.name.c_str()));
        }
        // The first failure is kept and the loop goes on, so the other entries are still removed.
        if (!removed && !first) {
            first = removed.error();
        }
    }
    if (first) {
        return *first;
    }
    return {};
}

// The session must already stand in `folder`: a plain entry is deleted by its bare name.
result<void> handle_folders::remove(const std::string &folder, const tree_entry &entry) {
    if (entry.kind != entry_kind::folder) {
        return checked(control_, FTPDeleteFile(control_, entry.name.c_str()));
    }
    result<void> emptied = removeInside(join_remote(folder, entry.name), 1);
    // Go back even when emptying failed, so the caller's next relative command acts on the right
    // folder.
    if (auto back = enter(folder, false); !back) {
        return back.error();
    }
    if (!emptied) {
        return emptied;
    }
    return checked(control_, FTPDeleteDir(control_, entry.name.c_str()));
}

} // namespace skiff::engine

#include "cli/tree.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "cli/parallel.h"
#include "cli/report.h"
#include "cli/transfers.h"
#include "skiff/calls.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

struct RemoteEntry {
    std::string name;
    uint32_t type;
    int64_t size;
    std::string linkTarget;
    std::optional<time_t> listedTime = {}; // exact, from a machine listing
};

// Keeps the first failure of a run over many files; later files are still tried.
struct Outcome {
    ExitCode code = exitOk;
    void add(ExitCode next) {
        if (code == exitOk) {
            code = next;
        }
    }
};

std::string joinPath(const std::string &folder, const std::string &name) {
    if (folder.empty() || folder == ".") {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string lastPart(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string nameOf(const FTPFileEntry *entry) {
    return entry->name != nullptr ? entry->name : "";
}

// The long listing of the session's current folder; nullopt after reporting a failure. A
// listing counts only with its 2xx completion reply.
std::optional<std::vector<RemoteEntry>> listHere(Session &session, const std::string &what,
                                                 Outcome &outcome) {
    FTPHandle *handle = session.handle();
    handle->response[0] = '\0';
    FTPFileEntry *list = FTPDir(handle, 0, nullptr);
    // FTPDir gave a machine listing (FTPOPT_DIRMLSD): its times are exact, no MDTM needed.
    const bool exact = FTPFeature(handle, "MLST", nullptr, 0) == 1;
    std::vector<RemoteEntry> entries;
    for (const FTPFileEntry *entry = list; entry != nullptr; entry = entry->next) {
        std::string name = nameOf(entry);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            continue; // nothing a folder of this one can hold
        }
        entries.push_back({name, entry->type, entry->size,
                           entry->linkTarget != nullptr ? entry->linkTarget : "",
                           exact && entry->dateText[0] != '\0'
                               ? std::optional<time_t>(static_cast<time_t>(entry->mtime64))
                               : std::nullopt});
    }
    FTPDeleteFileList(&list);
    if (!lastReply(handle).starts_with('2')) {
        outcome.add(session.fail(what));
        return std::nullopt;
    }
    return entries;
}

// The remote file's time from MDTM in seconds since 1970 (UTC), or nullopt.
std::optional<time_t> remoteTime(Session &session, const std::string &name) {
    char answer[64] = {};
    if (!FTPModDate(session.handle(), name.c_str(), answer, sizeof answer - 1)) {
        return std::nullopt;
    }
    std::string stamp = withoutLineEnd(answer);
    std::tm parts{};
    if (stamp.size() < 14 ||
        strptime(stamp.substr(0, 14).c_str(), "%Y%m%d%H%M%S", &parts) == nullptr) {
        return std::nullopt;
    }
    return timegm(&parts);
}

std::optional<time_t> localTime(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status.st_mtime;
}

int64_t localSize(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : -1;
}

void note(const Invocation &invocation, const std::string &text) {
    if (!invocation.quiet) {
        std::fprintf(stderr, "%s\n", printable(text, stderr).c_str());
    }
}

// What --dry-run prints for a change it does not make.
void wouldDo(const std::string &text) {
    std::printf("%s\n", printable(text, stdout).c_str());
}

void reportLink(const Invocation &invocation, const std::string &path, const std::string &target) {
    note(invocation, "skipping link " + path + (target.empty() ? "" : " -> " + target));
}

// --follow-links: what a remote link leads to, found by entering it (a folder) or asking its
// size (a file); the entry as it was when neither works (a link that leads nowhere).
RemoteEntry followed(Session &session, const RemoteEntry &entry) {
    if (entry.type != FTPENTRY_LINK) {
        return entry;
    }
    RemoteEntry target = entry;
    if (FTPChdir(session.handle(), entry.name.c_str())) {
        if (FTPCDUp(session.handle())) {
            target.type = FTPENTRY_DIR;
        }
        return target;
    }
    int64_t size = -1;
    if (FTPSize(session.handle(), entry.name.c_str(), &size) == 1) {
        target.type = FTPENTRY_FILE;
        target.size = size;
    }
    return target;
}

// Followed links may lead in a circle; no real tree is deeper than this.
constexpr int kDeepestFolder = 64;

bool tooDeep(int depth, const std::string &path, Outcome &outcome) {
    if (depth < kDeepestFolder) {
        return false;
    }
    reportError(path + ": more than " + std::to_string(kDeepestFolder) +
                " folders deep (links in a circle?); not entered");
    outcome.add(exitFailed);
    return true;
}

// Whether a file is to be moved: missing at the target, another size, or with --only-newer a
// source newer than the target.
bool needsTransfer(int64_t sourceSize, int64_t targetSize, std::optional<time_t> sourceTime,
                   std::optional<time_t> targetTime, const Invocation &invocation) {
    if (targetSize < 0 || sourceSize != targetSize) {
        return true;
    }
    return invocation.onlyNewer && sourceTime && targetTime && *sourceTime > *targetTime;
}

// ---- Down ----------------------------------------------------------------------------

void removeLocal(const std::string &path, const Invocation &invocation, Outcome &outcome) {
    if (invocation.dryRun) {
        wouldDo("delete " + path);
        return;
    }
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
        reportError("delete " + path + ": " + error.message());
        outcome.add(exitFailed);
    } else if (invocation.verbose) {
        note(invocation, "* deleted " + path);
    }
}

// Mirrors the session's current remote folder into the local folder `local`; `shown` is its
// path for messages.
void syncDown(Session &session, const std::string &shown, const std::string &local,
              const Invocation &invocation, TransferSink &sink, Outcome &outcome, int depth = 0) {
    auto entries = listHere(session, "dir " + shown, outcome);
    if (!entries) {
        return;
    }
    const std::string remoteFolder = sink.gathers() ? session.currentFolder() : "";
    std::map<std::string, bool> present;
    for (const RemoteEntry &listed : *entries) {
        if (session.timeLimit().passed()) {
            return;
        }
        const RemoteEntry entry = invocation.followLinks ? followed(session, listed) : listed;
        const std::string path = joinPath(shown, entry.name);
        const std::string target = joinPath(local, entry.name);
        present[entry.name] = true;
        if (entry.type == FTPENTRY_LINK) {
            reportLink(invocation, path, entry.linkTarget);
            continue;
        }
        if (entry.type == FTPENTRY_DIR) {
            if (!fs::is_directory(target)) {
                if (invocation.dryRun) {
                    wouldDo("mkdir " + target);
                } else if (!fs::create_directory(target)) {
                    reportError("mkdir " + target + ": " + std::strerror(errno));
                    outcome.add(exitFailed);
                    continue;
                }
            }
            if (tooDeep(depth, path, outcome)) {
                continue;
            }
            if (!FTPChdir(session.handle(), entry.name.c_str())) {
                outcome.add(session.fail("cd " + path));
                continue;
            }
            syncDown(session, path, target, invocation, sink, outcome, depth + 1);
            if (!FTPCDUp(session.handle())) {
                outcome.add(session.fail("cd .. from " + path));
                return;
            }
            continue;
        }
        int64_t have = localSize(target);
        std::optional<time_t> sourceTime;
        if (invocation.onlyNewer && have == entry.size) {
            sourceTime = entry.listedTime ? entry.listedTime : remoteTime(session, entry.name);
        }
        if (!needsTransfer(entry.size, have, sourceTime, localTime(target), invocation)) {
            continue;
        }
        if (invocation.dryRun) {
            wouldDo("get " + path);
            continue;
        }
        sink.add(remoteFolder, entry.size,
                 [name = entry.name, target, size = entry.size,
                  time = entry.listedTime](Session &on, const Invocation &options) {
                     Invocation forFile = options;
                     forFile.remoteTime = true; // the next run compares against the remote time
                     return getFile(
                         on, name, target, forFile,
                         {.nameOverwrite = true, .listedSize = size, .listedTime = time});
                 });
    }
    if (!invocation.deleteExtra || !fs::is_directory(local)) {
        return;
    }
    std::error_code error;
    std::vector<std::string> extra;
    for (const fs::directory_entry &item : fs::directory_iterator(local, error)) {
        std::string name = item.path().filename().string();
        if (!present.contains(name)) {
            extra.push_back(name);
        }
    }
    std::sort(extra.begin(), extra.end());
    for (const std::string &name : extra) {
        removeLocal(joinPath(local, name), invocation, outcome);
    }
}

// ---- Up ------------------------------------------------------------------------------

// Removes the entry `name` of the session's current remote folder: a file, or a folder with
// all it holds. `shown` is its path for messages.
void removeRemote(Session &session, const RemoteEntry &entry, const std::string &shown,
                  const Invocation &invocation, Outcome &outcome) {
    if (invocation.dryRun) {
        wouldDo("delete " + shown);
        return;
    }
    FTPHandle *handle = session.handle();
    if (entry.type != FTPENTRY_DIR) {
        if (!FTPDeleteFile(handle, entry.name.c_str())) {
            outcome.add(session.fail("rm " + shown));
        }
        return;
    }
    if (!FTPChdir(handle, entry.name.c_str())) {
        outcome.add(session.fail("cd " + shown));
        return;
    }
    if (auto inside = listHere(session, "dir " + shown, outcome)) {
        for (const RemoteEntry &item : *inside) {
            removeRemote(session, item, joinPath(shown, item.name), invocation, outcome);
        }
    }
    if (!FTPCDUp(handle)) {
        outcome.add(session.fail("cd .. from " + shown));
        return;
    }
    if (!FTPDeleteDir(handle, entry.name.c_str())) {
        outcome.add(session.fail("rmdir " + shown));
    }
}

// Mirrors the local folder `local` into the session's current remote folder; `shown` is the
// remote folder's path for messages.
void syncUp(Session &session, const std::string &local, const std::string &shown,
            const Invocation &invocation, TransferSink &sink, Outcome &outcome, int depth = 0) {
    std::map<std::string, RemoteEntry> remote;
    if (auto entries = listHere(session, "dir " + shown, outcome)) {
        for (RemoteEntry &entry : *entries) {
            remote.emplace(entry.name, std::move(entry));
        }
    } else {
        return;
    }
    std::vector<fs::directory_entry> items;
    std::error_code error;
    for (const fs::directory_entry &item : fs::directory_iterator(local, error)) {
        items.push_back(item);
    }
    if (error) {
        reportError("read " + local + ": " + error.message());
        outcome.add(exitFailed);
        return;
    }
    std::sort(items.begin(), items.end());
    std::map<std::string, bool> present;
    FTPHandle *handle = session.handle();
    const std::string remoteFolder = sink.gathers() ? session.currentFolder() : "";
    for (const fs::directory_entry &item : items) {
        if (session.timeLimit().passed()) {
            return;
        }
        const std::string name = item.path().filename().string();
        const std::string source = item.path().string();
        const std::string path = joinPath(shown, name);
        present[name] = true;
        std::error_code statusError;
        fs::file_status status =
            invocation.followLinks ? item.status(statusError) : item.symlink_status(statusError);
        if (fs::is_symlink(status) || (invocation.followLinks && statusError)) {
            std::error_code linkError;
            reportLink(invocation, source, fs::read_symlink(item.path(), linkError).string());
            continue;
        }
        auto found = remote.find(name);
        if (fs::is_directory(status)) {
            bool exists = found != remote.end() && found->second.type == FTPENTRY_DIR;
            if (!exists) {
                if (invocation.dryRun) {
                    wouldDo("mkdir " + path);
                    continue; // nothing to list inside a folder that is not there
                }
                if (!FTPMakeDir(handle, name.c_str())) {
                    outcome.add(session.fail("mkdir " + path));
                    continue;
                }
            }
            if (tooDeep(depth, path, outcome)) {
                continue;
            }
            if (!FTPChdir(handle, name.c_str())) {
                outcome.add(session.fail("cd " + path));
                continue;
            }
            syncUp(session, source, path, invocation, sink, outcome, depth + 1);
            if (!FTPCDUp(handle)) {
                outcome.add(session.fail("cd .. from " + path));
                return;
            }
            continue;
        }
        if (!fs::is_regular_file(status)) {
            note(invocation, "skipping " + source + ": not a regular file");
            continue;
        }
        int64_t have =
            found != remote.end() && found->second.type == FTPENTRY_FILE ? found->second.size : -1;
        int64_t size = localSize(source);
        std::optional<time_t> targetTime;
        if (invocation.onlyNewer && have == size) {
            targetTime =
                found->second.listedTime ? found->second.listedTime : remoteTime(session, name);
        }
        if (!needsTransfer(size, have, localTime(source), targetTime, invocation)) {
            continue;
        }
        if (invocation.dryRun) {
            wouldDo("put " + source);
            continue;
        }
        if (invocation.verbose && have >= 0) {
            note(invocation, "* overwriting " + path);
        }
        sink.add(remoteFolder, size, [source, name](Session &on, const Invocation &options) {
            Invocation forFile = options;
            forFile.createDirs = false; // the folders are made on the way down
            return putFile(on, source, name, forFile);
        });
    }
    if (!invocation.deleteExtra) {
        return;
    }
    for (const auto &[name, entry] : remote) {
        if (!present.contains(name)) {
            removeRemote(session, entry, joinPath(shown, name), invocation, outcome);
        }
    }
}

// Enters `path` on the server, one part at a time, making the parts that are missing when
// `make` is set (and not a dry run); false after reporting the failure.
bool enterRemote(Session &session, const std::string &path, bool make, const Invocation &invocation,
                 Outcome &outcome) {
    FTPHandle *handle = session.handle();
    std::string walked;
    size_t at = 0;
    if (path.starts_with('/')) {
        if (!FTPChdir(handle, "/")) {
            outcome.add(session.fail("cd /"));
            return false;
        }
        walked = "/";
        at = 1;
    }
    while (at < path.size()) {
        size_t end = path.find('/', at);
        std::string part = path.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? path.size() : end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        walked = joinPath(walked, part);
        if (FTPChdir(handle, part.c_str())) {
            continue;
        }
        if (!make) {
            outcome.add(session.fail("cd " + walked));
            return false;
        }
        if (invocation.dryRun) {
            wouldDo("mkdir " + walked);
            return false; // what lies below it would only be made too
        }
        if (!FTPMakeDir(handle, part.c_str()) || !FTPChdir(handle, part.c_str())) {
            outcome.add(session.fail("mkdir " + walked));
            return false;
        }
    }
    return true;
}

// Returns to the folder a command started in.
ExitCode returnTo(Session &session, const std::string &folder, ExitCode code) {
    if (!folder.empty() && !FTPChdir(session.handle(), folder.c_str())) {
        ExitCode back = session.fail("cd " + folder);
        return code != exitOk ? code : back;
    }
    return code;
}

// Splits a remote pattern into its folder (empty for the current one) and its last part.
std::pair<std::string, std::string> splitPattern(const std::string &pattern) {
    size_t slash = pattern.rfind('/');
    if (slash == std::string::npos) {
        return {"", pattern};
    }
    return {slash == 0 ? "/" : pattern.substr(0, slash), pattern.substr(slash + 1)};
}

} // namespace

bool matchesPattern(const std::string &pattern, const std::string &name) {
    return fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

ExitCode getMatching(Session &session, const std::vector<std::string> &patterns,
                     const Invocation &invocation) {
    Outcome outcome;
    TransferSink sink(session, invocation);
    const std::string start = session.currentFolder();
    for (const std::string &pattern : patterns) {
        auto [folder, last] = splitPattern(pattern);
        if (!folder.empty() && !enterRemote(session, folder, false, invocation, outcome)) {
            outcome.code = returnTo(session, start, outcome.code);
            continue;
        }
        size_t matched = 0;
        const std::string remoteFolder = sink.gathers() ? session.currentFolder() : "";
        if (auto entries = listHere(session, "mget " + pattern, outcome)) {
            for (const RemoteEntry &listed : *entries) {
                if (!matchesPattern(last, listed.name)) {
                    continue;
                }
                const RemoteEntry entry =
                    invocation.followLinks ? followed(session, listed) : listed;
                if (entry.type == FTPENTRY_LINK) {
                    reportLink(invocation, joinPath(folder, entry.name), entry.linkTarget);
                    continue;
                }
                if (entry.type != FTPENTRY_FILE) {
                    continue;
                }
                ++matched;
                if (session.timeLimit().passed()) {
                    break;
                }
                sink.add(
                    remoteFolder, entry.size,
                    [name = entry.name, size = entry.size](Session &on, const Invocation &options) {
                        return getFile(on, name, name, options,
                                       {.nameOverwrite = true, .listedSize = size});
                    });
            }
            if (matched == 0) {
                reportError("mget: no remote file matches " + pattern);
                outcome.add(exitFailed);
            }
        }
        if (!folder.empty()) {
            outcome.code = returnTo(session, start, outcome.code);
        }
    }
    outcome.add(sink.finish());
    return outcome.code;
}

ExitCode putMatching(Session &session, const std::vector<std::string> &patterns,
                     const Invocation &invocation) {
    Outcome outcome;
    TransferSink sink(session, invocation);
    const std::string remoteFolder = sink.gathers() ? session.currentFolder() : "";
    for (const std::string &pattern : patterns) {
        glob_t found{};
        int result = glob(pattern.c_str(), 0, nullptr, &found);
        size_t matched = 0;
        for (size_t i = 0; result == 0 && i < found.gl_pathc; ++i) {
            std::string path = found.gl_pathv[i];
            struct stat status;
            int statResult =
                invocation.followLinks ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
            if (statResult != 0 || !S_ISREG(status.st_mode)) {
                if (statResult == 0 && S_ISLNK(status.st_mode)) {
                    std::error_code ignored;
                    reportLink(invocation, path, fs::read_symlink(path, ignored).string());
                }
                continue;
            }
            ++matched;
            if (session.timeLimit().passed()) {
                break;
            }
            sink.add(remoteFolder, status.st_size, [path](Session &on, const Invocation &options) {
                return putFile(on, path, lastPart(path), options);
            });
        }
        globfree(&found);
        if (matched == 0) {
            reportError("mput: no local file matches " + pattern);
            outcome.add(exitFailed);
        }
    }
    outcome.add(sink.finish());
    return outcome.code;
}

ExitCode mirrorDown(Session &session, const std::string &remote, const std::string &local,
                    const Invocation &invocation) {
    Outcome outcome;
    const std::string target = local.empty() ? lastPart(remote) : local;
    const std::string start = session.currentFolder();
    if (!enterRemote(session, remote, false, invocation, outcome)) {
        return returnTo(session, start, outcome.code);
    }
    if (!fs::is_directory(target)) {
        if (invocation.dryRun) {
            wouldDo("mkdir " + target);
        } else {
            std::error_code error;
            fs::create_directories(target, error);
            if (error) {
                reportError("mkdir " + target + ": " + error.message());
                return returnTo(session, start, exitFailed);
            }
        }
    }
    TransferSink sink(session, invocation);
    syncDown(session, remote, target, invocation, sink, outcome);
    outcome.add(sink.finish());
    return returnTo(session, start, outcome.code);
}

ExitCode mirrorUp(Session &session, const std::string &local, const std::string &remote,
                  const Invocation &invocation) {
    Outcome outcome;
    if (!fs::is_directory(local)) {
        reportError("mirror -R " + local + ": not a local folder");
        return exitFailed;
    }
    const std::string target = remote.empty() ? lastPart(local) : remote;
    const std::string start = session.currentFolder();
    if (enterRemote(session, target, true, invocation, outcome)) {
        TransferSink sink(session, invocation);
        syncUp(session, local, target, invocation, sink, outcome);
        outcome.add(sink.finish());
    } else if (invocation.dryRun && outcome.code == exitOk) {
        // The remote folder is not there yet: everything in it would be put.
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(local, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            std::string path = it->path().string();
            wouldDo((it->is_directory() ? "mkdir " : "put ") + path);
        }
    }
    return returnTo(session, start, outcome.code);
}

ExitCode makeRemotePath(Session &session, const std::string &path, const Invocation &invocation) {
    Outcome outcome;
    const std::string start = session.currentFolder();
    enterRemote(session, path, true, invocation, outcome);
    return returnTo(session, start, outcome.code);
}

ExitCode removeRemoteTree(Session &session, const std::string &path, const Invocation &invocation) {
    Outcome outcome;
    FTPHandle *handle = session.handle();
    // A file goes at once; only a folder is entered.
    if (FTPDeleteFile(handle, path.c_str())) {
        return exitOk;
    }
    auto [folder, last] = splitPattern(path);
    const std::string start = session.currentFolder();
    if (!folder.empty() && !enterRemote(session, folder, false, invocation, outcome)) {
        return returnTo(session, start, outcome.code);
    }
    removeRemote(session, {last, FTPENTRY_DIR, 0, ""}, path, invocation, outcome);
    return returnTo(session, start, outcome.code);
}

} // namespace cli

#include "cli/tree.h"

#include <glob.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cli/parallel.h"
#include "cli/report.h"
#include "cli/segments.h"
#include "cli/transfers.h"
#include "cli/verify.h"
#include "skiff/engine/glob.hpp"
#include "skiff/engine/walk.hpp"

namespace cli {

namespace {

namespace fs = std::filesystem;
namespace engine = skiff::engine;

// Keeps the first failure of a run over many files; later files are still tried.
struct Outcome {
    ExitCode code = exitOk;
    // Neither a later exitOk nor a second failure changes a failure already held: exitOk,
    // exitFailed and exitConnect added in that order leave exitFailed.
    void add(ExitCode next) {
        if (code == exitOk) {
            code = next;
        }
    }
};

// Serves server paths and local paths alike. An empty folder or "." adds no prefix, and a folder
// ending in a slash gets no second one: "pub" and "a" give "pub/a", "/" and "a" give "/a", "." and
// "a" give "a".
std::string joinPath(const std::string &folder, const std::string &name) {
    if (folder.empty() || folder == ".") {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Trailing slashes go first, as the part after the last slash would otherwise be empty:
// "pub/docs/" is cut to "pub/docs" and gives "docs". The mirrors name their target this way when
// none is given, and putMatching its remote files.
std::string lastPart(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void note(const Invocation &invocation, const std::string &text) {
    if (!invocation.quiet) {
        std::fprintf(stderr, "%s\n", printable(text, stderr).c_str());
    }
}

// What --dry-run prints for a change it does not make.
void wouldDo(const std::string &text) {
    // Printed even with `quiet`, unlike a note, and on stdout: these lines are the result of a dry
    // run.
    std::printf("%s\n", printable(text, stdout).c_str());
}

// A dry run's line for a step the walk would take; `transfer` is the verb of a file's move.
void showPlannedStep(const engine::walk_event &event, const char *transfer) {
    using Kind = engine::walk_event_kind;
    if (event.kind == Kind::would_transfer) {
        wouldDo(transfer + (" " + event.path));
    } else if (event.kind == Kind::would_make_folder) {
        wouldDo("mkdir " + event.path);
    } else if (event.kind == Kind::would_remove) {
        wouldDo("delete " + event.path);
    } else if (event.kind == Kind::would_compare) {
        wouldDo("compare " + event.path);
    }
}

void reportLink(const Invocation &invocation, const std::string &path, const std::string &target) {
    note(invocation, "skipping link " + path + (target.empty() ? "" : " -> " + target));
}

// Followed links may lead in a circle; no real tree is deeper than this.
constexpr int kDeepestFolder = 64;

engine::walk_options walkOptions(const Session &session, const Invocation &invocation) {
    engine::walk_options options;
    options.policy.delete_extra = invocation.deleteExtra;
    options.policy.only_newer = invocation.onlyNewer;
    options.policy.compare_digests = invocation.checksum;
    options.follow_links = invocation.followLinks;
    options.dry_run = invocation.dryRun;
    options.deepest = kDeepestFolder;
    options.stop_requested = [&session] { return session.timeLimit().passed(); };
    return options;
}

// Turns the walk's events into the tool's words and exit status. A failure of the connection
// is reported with its last reply, which is still in the handle.
engine::event_sink reporter(Session &session, const Invocation &invocation, Outcome &outcome) {
    return [&session, &invocation, &outcome](const engine::walk_event &event) {
        using Kind = engine::walk_event_kind;
        switch (event.kind) {
        case Kind::made_folder:
            break;
        case Kind::removed:
            if (invocation.verbose) {
                note(invocation, "* deleted " + event.path);
            }
            break;
        case Kind::skipped_link:
            reportLink(invocation, event.path, event.detail);
            break;
        case Kind::already_walked:
            note(invocation, "skipping " + event.path + ": already walked as " + event.detail);
            break;
        case Kind::refused:
            reportError(event.path + ": " + event.detail + "; not mirrored");
            outcome.add(exitFailed);
            break;
        case Kind::failed:
            if (event.failure == skiff::errc::local || event.failure == skiff::errc::usage) {
                reportError(event.path + ": " + event.detail);
                outcome.add(exitFailed);
            } else {
                outcome.add(session.fail(event.path));
            }
            break;
        case Kind::would_transfer:
        case Kind::would_make_folder:
        case Kind::would_remove:
        case Kind::would_compare:
            break; // worded by the caller, which knows the direction
        }
    };
}

// Downloads one file of a tree into its folder (open beneath the local root): into its part file,
// renamed over the name once whole. `shownLocal` names the local file in messages; a mirror
// (`mirrored`) gives every file the remote time, which its next run compares against.
ExitCode download(Session &on, int folder, const engine::tree_transfer &job,
                  const std::string &shownLocal, bool mirrored, const Invocation &invocation) {
    const engine::local_entry there = engine::entry_at(folder, job.name);
    if (there.kind != engine::local_kind::missing && invocation.noClobber && !invocation.resume) {
        note(invocation, shownLocal + " exists; --no-clobber leaves it");
        return exitOk;
    }
    Invocation forFile = invocation;
    forFile.remoteTime = invocation.remoteTime || mirrored;
    FileOptions options{.nameOverwrite = false, .listedSize = job.size, .shown = shownLocal};
    if (job.exact_time) {
        options.listedTime = static_cast<time_t>(*job.exact_time);
    }
    const std::string named = engine::path_beneath(folder, job.name);
    if (there.kind != engine::local_kind::missing && invocation.verbose && !invocation.resume) {
        note(invocation, "* overwriting " + shownLocal);
    }
    // Ranges keep their part and status files beside the name itself.
    if (getsInRanges(named, forFile)) {
        if (auto code = getFileInRanges(on, job.name, named, forFile, options)) {
            return *code;
        }
    }
    // A part begun in ranges has gaps that only its status tells from bytes: one stream must
    // not go on from its end.
    if (invocation.resume && stoppedInSegments(named)) {
        reportError("get " + job.shown +
                    ": stopped in ranges, which only a binary get in ranges can resume");
        return exitFailed;
    }
    options.oneStream = true;
    // -C on a file begun without a part file goes on in that file, as a single get does.
    const bool partBegun =
        engine::entry_at(folder, engine::part_name_of(job.name)).kind == engine::local_kind::file;
    if (invocation.resume && there.kind == engine::local_kind::file && !partBegun) {
        return getFile(on, job.name, named, forFile, options);
    }
    auto begun = engine::begin_part(folder, job.name, invocation.resume);
    if (!begun) {
        reportError("get " + job.shown + ": " + begun.error().text);
        return exitFailed;
    }
    const std::string part = engine::path_beneath(folder, engine::part_name_of(job.name));
    if (ExitCode code = getFile(on, job.name, part, forFile, options); code != exitOk) {
        return code; // the part file stays for -C; the name keeps what it had
    }
    if (auto finished = engine::finish_part(folder, job.name); !finished) {
        reportError("get " + job.shown + ": " + finished.error().text);
        return exitFailed;
    }
    return exitOk;
}

// Hands a download to the sink: run at once on this session (which is in the job's folder),
// or gathered for -P with the folder it runs in. A job to compare (--checksum) first asks
// `check` whether the local file already holds the server's content.
void addDownload(TransferSink &sink, const engine::local_tree &tree,
                 const engine::tree_transfer &job, const std::string &shownLocal, bool mirrored,
                 const ContentCheck &check = {}) {
    sink.add(job.remote_folder, job.size,
             [tree, job, shownLocal, mirrored, check](Session &on, const Invocation &options) {
                 auto folder = tree.open_folder(job.local_folder, false);
                 if (!folder) {
                     reportError("get " + job.shown + ": " + folder.error().text);
                     return exitFailed;
                 }
                 auto once = [&](const Invocation &with) {
                     return download(on, folder->get(), job, shownLocal, mirrored, with);
                 };
                 if (job.compare_digest && check.unchanged(on, job.name, folder->get(), job.name)) {
                     return exitOk;
                 }
                 if (!options.verify) {
                     return once(options);
                 }
                 Invocation whole = options;
                 whole.resume = false;
                 return verifiedMove(
                     on, "get " + job.shown, job.name,
                     engine::path_beneath(folder->get(), job.name), options,
                     [&] { return once(options); }, [&] { return once(whole); });
             });
}

// Enters `path` on the server, one part at a time, making the parts that are missing when
// `make` is set (and not a dry run); false after reporting the failure.
bool enterRemote(Session &session, const std::string &path, bool make, const Invocation &invocation,
                 Outcome &outcome) {
    FTPHandle *handle = session.handle();
    std::string walked;
    size_t at = 0;
    if (path.starts_with('/')) {
        // Starting from the root makes the remaining parts relative names, as they are for a path
        // without a leading slash.
        if (!FTPChdir(handle, "/")) {
            outcome.add(session.fail("cd /"));
            return false;
        }
        walked = "/";
        at = 1;
    }
    while (at < path.size()) {
        size_t end = path.find('/', at);
        // For "/pub//a" the parts are "pub", an empty one that is skipped, and "a", while `walked`
        // grows from "/" to "/pub" and "/pub/a" for the messages. For the last part `end` is npos,
        // which substr takes as all that is left.
        std::string part = path.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? path.size() : end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        walked = joinPath(walked, part);
        // Entering is tried before making, so a part that already exists is no failure.
        if (FTPChdir(handle, part.c_str())) {
            continue;
        }
        if (!make) {
            outcome.add(session.fail("cd " + walked));
            return false;
        }
        // The one way to return false without a failure in `outcome`; mirrorUp tells a folder that
        // is yet to be made by this.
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
    // An empty `folder` means there is nowhere known to return to. A failed return becomes the
    // result only if nothing failed before it.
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

// Whether the remote source of a tree names "." or ".." as its last part: that is a folder
// seen from another, with no name of its own to mirror into.
bool namesDotFolder(const std::string &remote) {
    const std::string last = lastPart(remote);
    return last == "." || last == "..";
}

// The local folder a remote tree goes into when none is named: its last part, or for the
// server's root the host's name.
std::string defaultLocalName(Session &session, const std::string &remote) {
    std::string name = lastPart(remote);
    if (name.empty() || name == "/") {
        const char *host = session.handle()->hostName;
        name = host != nullptr ? host : "";
        if (engine::local_name_problem(name) || name.empty()) {
            name = "root";
        }
    }
    return name;
}

// Reports an end by --max-time, which the walk stops at between folders and files.
void judgeStop(const engine::walk_summary &summary, Session &session, const std::string &what,
               Outcome &outcome) {
    if (summary.stopped && session.stoppedByTimeLimit(what)) {
        outcome.add(exitTimedOut);
    }
}

} // namespace

bool matchesPattern(const std::string &pattern, const std::string &name) {
    return engine::glob_matches(pattern, name);
}

ExitCode getMatching(Session &session, const std::vector<std::string> &patterns,
                     const Invocation &invocation) {
    Outcome outcome;
    auto local = engine::local_tree::open(".", false);
    if (!local) {
        reportError("mget: " + local.error().text);
        return exitFailed;
    }
    TransferSink sink(session, invocation);
    engine::handle_folders remote(session.handle());
    const std::string start = session.currentFolder();
    for (const std::string &pattern : patterns) {
        auto [folder, last] = splitPattern(pattern);
        if (!folder.empty() && !enterRemote(session, folder, false, invocation, outcome)) {
            outcome.code = returnTo(session, start, outcome.code);
            continue;
        }
        // The folder's server path: where -P runs the jobs, and where following a link
        // returns to.
        const std::string here =
            sink.runsElsewhere() || invocation.followLinks ? session.currentFolder() : "";
        auto entries = remote.list();
        if (!entries) {
            outcome.add(session.fail("mget " + pattern));
        } else {
            size_t matched = 0;
            for (engine::tree_entry entry : *entries) {
                if (!matchesPattern(last, entry.name)) {
                    continue;
                }
                if (entry.kind == engine::entry_kind::link && invocation.followLinks &&
                    !here.empty()) {
                    engine::resolved_link resolved = remote.resolve_link(here, entry.name);
                    entry.kind = resolved.kind;
                    entry.size = resolved.size;
                }
                const std::string shown = joinPath(folder, entry.name);
                if (entry.kind == engine::entry_kind::link) {
                    reportLink(invocation, shown, entry.link_target);
                    continue;
                }
                if (entry.kind != engine::entry_kind::file) {
                    continue;
                }
                ++matched;
                if (session.timeLimit().passed()) {
                    break;
                }
                std::optional<std::string> problem = engine::local_name_problem(entry.name);
                if (!problem && engine::is_part_or_status_name(entry.name)) {
                    problem = "named like a part or status file of a download";
                }
                if (problem) {
                    reportError("mget " + shown + ": " + *problem + "; not fetched");
                    outcome.add(exitFailed);
                    continue;
                }
                addDownload(sink, *local,
                            {engine::mirror_direction::down, here, entry.name, "", entry.size,
                             shown, false},
                            entry.name, false);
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
    const std::string remoteFolder = sink.runsElsewhere() ? session.currentFolder() : "";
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
            // The name travels in a command line: a line end in it would end the command.
            const std::string name = lastPart(path);
            if (name.find_first_of("\r\n") != std::string::npos) {
                reportError("mput " + path + ": name holds a line end; not sent");
                outcome.add(exitFailed);
                continue;
            }
            sink.add(remoteFolder, status.st_size,
                     [path, name](Session &on, const Invocation &options) {
                         return putFile(on, path, name, options);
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
    if (namesDotFolder(remote)) {
        reportError("get -r " + remote +
                    ": a remote . or .. has no name of its own; name the folder by its path");
        return exitUsage;
    }
    Outcome outcome;
    const std::string target = local.empty() ? defaultLocalName(session, remote) : local;
    const std::string start = session.currentFolder();
    engine::handle_folders folders(session.handle());
    // The remote folder is found before anything local is made for it.
    auto found = folders.enter(remote, true);
    if (!found) {
        return returnTo(session, start, session.fail("cd " + remote));
    }
    std::optional<engine::local_tree> tree;
    if (invocation.dryRun && !fs::is_directory(target)) {
        wouldDo("mkdir " + target);
    } else {
        auto opened = engine::local_tree::open(target, !invocation.dryRun);
        if (!opened) {
            reportError(opened.error().text);
            return returnTo(session, start, exitFailed);
        }
        tree = std::move(*opened);
    }
    TransferSink sink(session, invocation);
    engine::walk_options options = walkOptions(session, invocation);
    options.remote_shown = remote;
    const engine::event_sink reported = reporter(session, invocation, outcome);
    const ContentCheck check;
    engine::walk_summary summary = engine::walk_down(
        folders, *found, tree ? &*tree : nullptr, target, options,
        [&](const engine::tree_transfer &job) {
            addDownload(sink, *tree, job, joinPath(joinPath(target, job.local_folder), job.name),
                        true, check);
        },
        [&](const engine::walk_event &event) {
            showPlannedStep(event, "get");
            reported(event);
        });
    judgeStop(summary, session, "mirror " + remote, outcome);
    outcome.add(sink.finish());
    return returnTo(session, start, outcome.code);
}

ExitCode mirrorUp(Session &session, const std::string &local, const std::string &remote,
                  const Invocation &invocation) {
    Outcome outcome;
    auto tree = engine::local_tree::open(local, false);
    if (!tree || !fs::is_directory(local)) {
        reportError("mirror -R " + local + ": not a local folder");
        return exitFailed;
    }
    const std::string target = remote.empty() ? lastPart(local) : remote;
    const std::string start = session.currentFolder();
    if (enterRemote(session, target, true, invocation, outcome)) {
        const std::string here = session.currentFolder();
        TransferSink sink(session, invocation);
        engine::handle_folders folders(session.handle());
        engine::walk_options options = walkOptions(session, invocation);
        options.remote_shown = target;
        const engine::event_sink reported = reporter(session, invocation, outcome);
        const ContentCheck check;
        engine::walk_summary summary = engine::walk_up(
            *tree, local, folders, here.empty() ? "." : here, options,
            [&](const engine::tree_transfer &job) {
                if (invocation.verbose && job.replaces && !job.compare_digest) {
                    note(invocation,
                         "* overwriting " + joinPath(joinPath(target, job.local_folder), job.name));
                }
                sink.add(job.remote_folder, job.size,
                         [tree = *tree, job, local, check](Session &on, const Invocation &options) {
                             auto folder = options.followLinks
                                               ? tree.open_folder_through_links(job.local_folder)
                                               : tree.open_folder(job.local_folder, false);
                             if (!folder) {
                                 reportError("put " + job.shown + ": " + folder.error().text);
                                 return exitFailed;
                             }
                             if (job.compare_digest &&
                                 check.unchanged(on, job.name, folder->get(), job.name)) {
                                 return exitOk;
                             }
                             Invocation forFile = options;
                             forFile.createDirs = false; // the folders are made on the way down
                             // The copy keeps the local time, so the next run finds it current.
                             forFile.remoteTime = true;
                             Invocation whole = forFile;
                             whole.resume = false;
                             const std::string path = engine::path_beneath(folder->get(), job.name);
                             const std::string shown =
                                 joinPath(joinPath(local, job.local_folder), job.name);
                             return verifiedMove(
                                 on, "put " + job.shown, job.name, path, forFile,
                                 [&] { return putFile(on, path, job.name, forFile, shown); },
                                 [&] { return putFile(on, path, job.name, whole, shown); });
                         });
            },
            [&](const engine::walk_event &event) {
                showPlannedStep(event, "put");
                reported(event);
            });
        judgeStop(summary, session, "mirror -R " + local, outcome);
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

// The return value of enterRemote is not needed, because a failure is already in `outcome`. Parts
// that exist are simply entered, so a path that is already there succeeds.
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
    // The folders beneath are entered by their paths and left the same way, never by CDUP.
    const std::string here = session.currentFolder();
    if (here.empty()) {
        return returnTo(session, start, session.fail("rm -r " + path));
    }
    engine::handle_folders folders(handle);
    engine::tree_entry entry;
    entry.name = last;
    entry.kind = engine::entry_kind::folder;
    if (auto removed = folders.remove(here, entry); !removed) {
        if (removed.error().kind == skiff::errc::usage) {
            reportError("rm -r " + path + ": " + removed.error().text);
            outcome.add(exitFailed);
        } else {
            outcome.add(session.fail("rm -r " + path));
        }
    }
    return returnTo(session, start, outcome.code);
}

} // namespace cli

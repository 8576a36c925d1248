/*
 * Turns one step of the command line, with the URL if there is one, into a plan and runs it.
 * planCommand finds the command's row in a constant table, fills in what the URL supplies and
 * checks the arguments; checkLocalSide then tests the local files the plan names, and runCommand
 * calls the row's function. The plan points into the table, so the later functions may be called
 * only after planCommand has returned true. Local target names are worked out by the same helper
 * in the check and in the run, so both look at the same file.
 */
#include "cli/commands.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/command_support.h"
#include "cli/listing_output.h"
#include "cli/one_shot.h"
#include "cli/remote_patterns.h"
#include "cli/report.h"
#include "cli/standard_streams.h"
#include "cli/transfers.h"
#include "cli/tree.h"
#include "cli/verify.h"

namespace cli {

namespace {

// The largest size_t, so the upper limit on arguments in planCommand never triggers for rows that
// use it.
constexpr size_t any = static_cast<size_t>(-1);
// The longest argument the library sends: a five-character command such as "DELE " and the
// line end leave this much of a command line. The library refuses a longer one without a reply
// of its own, so the failure would show an older reply.
constexpr size_t longestArgument = 16276;

// Why a download could not write `path`, or empty when it can, tried without changing anything:
// an existing regular file is opened for writing but not emptied, a missing one is created and
// removed again. Devices and pipes are left to the transfer, which may wait on them.
std::string whyNotWritable(const std::string &path) {
    struct stat status;
    // When stat fails, for whatever reason, the creation below is tried and its errno tells why,
    // such as a missing folder or no permission.
    if (stat(path.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) {
            return {};
        }
        // Without O_TRUNC the contents stay as they are, which a resumed download depends on.
        int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return std::strerror(errno);
        }
        ::close(fd);
        return {};
    }
    // O_EXCL makes the open fail if the file has appeared since the stat, so the unlink below does
    // not remove a file that was there already.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
    unlink(path.c_str());
    return {};
}

// Where get writes: LOCAL, the remote file's name, or that name inside the folder LOCAL; a
// relative one within -O's folder.
std::string downloadTarget(const CommandPlan &plan, const Invocation &invocation) {
    const std::string &remote = plan.arguments[0];
    std::string local = plan.arguments.size() > 1 ? plan.arguments[1] : baseName(remote);
    // With -O out, "get pub/a.txt" writes out/a.txt; an absolute LOCAL ignores -O.
    if (!invocation.outputDir.empty() && !local.starts_with('/')) {
        local = invocation.outputDir + "/" + local;
    }
    // Tested after -O's folder is put in front, so it is the final path that is looked up: if
    // out/a.txt is itself a folder, the target becomes out/a.txt/a.txt.
    if (isFolder(local)) {
        local += "/" + baseName(remote);
    }
    return local;
}

// Runs a download of many files with -O's folder as the working folder, which its local paths
// are relative to, and goes back afterwards.
template <typename Download>
ExitCode inOutputFolder(const Invocation &invocation, Download download) {
    if (invocation.outputDir.empty()) {
        return download();
    }
    // A descriptor of the current folder, not its path, so that fchdir finds the way back even if
    // the folder is renamed meanwhile.
    int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (back < 0 || chdir(invocation.outputDir.c_str()) != 0) {
        // Reports a failure of either call; the message is built before close, which could change
        // errno.
        reportError("-O " + invocation.outputDir + ": " + std::strerror(errno));
        if (back >= 0) {
            ::close(back);
        }
        return exitFailed;
    }
    ExitCode code = download();
    if (fchdir(back) != 0) {
        reportError("cannot return to the working folder: " + std::string(std::strerror(errno)));
        // A failure of the download itself keeps its own code; only a success is turned into a
        // failure.
        code = code == exitOk ? exitFailed : code;
    }
    ::close(back);
    return code;
}

// Chooses between three ways to download, with "-" tested first, as checkLocalSide does. Only the
// recursive one changes into -O's folder: downloadTarget already puts that folder in front of a
// single file's path, and doing both would look for out/out/a.txt.
ExitCode runGet(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    const std::string &remote = plan.arguments[0];
    if (plan.arguments.size() > 1 && isStandardStream(plan.arguments[1])) {
        return getToStandardOutput(session, remote, invocation);
    }
    if (plan.recursive) {
        return inOutputFolder(invocation, [&] {
            return mirrorDown(session, remote, plan.arguments.size() > 1 ? plan.arguments[1] : "",
                              invocation);
        });
    }
    const std::string local = downloadTarget(plan, invocation);
    // verifiedMove gets two ways to move the file: the first follows the user's choice to resume,
    // the second uses this copy and transfers the file from its start.
    Invocation whole = invocation;
    whole.resume = false;
    return verifiedMove(
        session, "get " + remote, remote, local, invocation,
        [&] { return getFile(session, remote, local, invocation, {.urlChose = plan.chosenByUrl}); },
        [&] { return getFile(session, remote, local, whole, {.urlChose = plan.chosenByUrl}); });
}

// Where put sends LOCAL: REMOTE, the local file's name, or that name inside REMOTE when it ends
// in '/'.
std::string uploadTarget(const CommandPlan &plan) {
    const std::string &local = plan.arguments[0];
    if (plan.arguments.size() < 2) {
        return baseName(local);
    }
    const std::string &remote = plan.arguments[1];
    // "put a/b.txt up/" sends to up/b.txt, while "put a/b.txt up" sends to up.
    return remote.ends_with('/') ? remote + baseName(local) : remote;
}

ExitCode runPut(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    const std::string &local = plan.arguments[0];
    const std::string remote = uploadTarget(plan);
    if (isStandardStream(local)) {
        if (invocation.createDirs) {
            makeRemoteParents(session, remote);
        }
        return putFromStandardInput(session, remote, invocation);
    }
    // mirrorUp gets REMOTE as given, or empty when there is none, and not the name from
    // uploadTarget, which is meant for a single file.
    if (plan.recursive) {
        return mirrorUp(session, local, plan.arguments.size() > 1 ? plan.arguments[1] : "",
                        invocation);
    }
    Invocation whole = invocation;
    whole.resume = false;
    return verifiedMove(
        session, "put " + remote, remote, local, invocation,
        [&] { return putFile(session, local, remote, invocation); },
        [&] { return putFile(session, local, remote, whole); });
}

ExitCode runMget(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    std::vector<std::string> patterns;
    // Patterns that did expand are fetched even when the expansion reports a failure; that failure
    // is then returned ahead of the download's own code.
    ExitCode expanded = expandFolderPatterns(session, plan.arguments, invocation, patterns);
    if (patterns.empty()) {
        return expanded;
    }
    ExitCode code =
        inOutputFolder(invocation, [&] { return getMatching(session, patterns, invocation); });
    return expanded != exitOk ? expanded : code;
}

ExitCode runMput(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    return putMatching(session, plan.arguments, invocation);
}

ExitCode runMirror(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    // With -R, FROM is the local side and TO the remote one. -O's folder is entered only for the
    // download, so an upload's FROM is relative to the folder the program runs in.
    const std::string &from = plan.arguments[0];
    const std::string to = plan.arguments.size() > 1 ? plan.arguments[1] : "";
    if (plan.reverse) {
        return mirrorUp(session, from, to, invocation);
    }
    return inOutputFolder(invocation, [&] { return mirrorDown(session, from, to, invocation); });
}

// After the name and the synopsis come the least and greatest number of arguments, counted without
// the flag but with the URL's file, then the position that file takes (-1 for none), the function,
// the flag, and whether the words are joined into one. For put the position is 1: a URL ending in
// d/f with "put x" gives the arguments x and f.
const CommandSpec commandTable[] = {
    {"ls", "ls [DIR]", 0, 1, -1, runLs},
    {"dir", "dir [DIR]", 0, 1, -1, runDir},
    {"get", "get [-r] [REMOTE [LOCAL]]", 1, 2, 0, runGet, "-r"},
    {"put", "put [-r] LOCAL [REMOTE]", 1, 2, 1, runPut, "-r"},
    {"mget", "mget PATTERN...", 1, any, -1, runMget},
    {"mput", "mput PATTERN...", 1, any, -1, runMput},
    {"mirror", "mirror [-R] FROM [TO]", 1, 2, -1, runMirror, "-R"},
    {"cd", "cd DIR", 1, 1, -1, runCd},
    {"mkdir", "mkdir [-p] DIR", 1, 1, 0, runMkdir, "-p"},
    {"rmdir", "rmdir DIR", 1, 1, 0, runRmdir},
    {"rm", "rm [-r] FILE", 1, 1, 0, runRm, "-r"},
    {"mv", "mv FROM TO", 2, 2, -1, runMv},
    {"size", "size FILE", 1, 1, 0, runSize},
    {"mdtm", "mdtm FILE", 1, 1, 0, runMdtm},
    {"pwd", "pwd", 0, 0, -1, runPwd},
    {"site", "site ARGS...", 1, any, -1, runSite, nullptr, true},
    {"syst", "syst", 0, 0, -1, runSyst},
    {"feat", "feat", 0, 0, -1, runFeat},
    {"help", "help", 0, 0, -1, runHelp},
    {"hash", "hash FILE", 1, 1, 0, runHash},
    {"chmod", "chmod MODE FILE...", 2, any, -1, runChmod},
    {"quote", "quote COMMAND...", 1, any, -1, runQuote, nullptr, true},
};

} // namespace

bool planCommand(const Step &step, const FtpUrl *url, CommandPlan &plan, std::string &error) {
    // Clears what an earlier step may have left, as the code below sets some members only in
    // certain cases.
    plan = CommandPlan{};
    const std::string path = url != nullptr ? url->path : std::string();
    bool urlNamesFile = url != nullptr && !namesFolder(path);
    std::string name = step.command;
    // "URL -" (no command): the URL's file to standard output, as "URL get -".
    const bool toStandardOutput = urlNamesFile && name == "-" && step.arguments.empty();
    if (toStandardOutput) {
        name = "get";
    } else if (name.empty()) {
        // Without a command, a URL that names a file is downloaded and everything else, no URL
        // included, is listed. The mark is handed on to getFile by runGet.
        name = urlNamesFile ? "get" : "dir";
        plan.chosenByUrl = true;
    }
    for (const CommandSpec &entry : commandTable) {
        if (name == entry.name) {
            plan.command = &entry;
            break;
        }
    }
    if (plan.command == nullptr) {
        error = "unknown command '" + name + "'";
        return false;
    }
    // The whole path counts as the folder until the URL's file is split off below.
    plan.folder = path;
    plan.arguments = toStandardOutput ? std::vector<std::string>{} : step.arguments;
    // The flag is recognised only as the first argument, and is taken out before the arguments are
    // counted: "get -r" on a file's URL is left with none, so the file is still filled in.
    if (plan.command->flag != nullptr && !plan.arguments.empty() &&
        plan.arguments[0] == plan.command->flag) {
        // Every flag but -R sets recursive, so for mkdir it stands for -p.
        plan.arguments.erase(plan.arguments.begin());
        (std::string_view(plan.command->flag) == "-R" ? plan.reverse : plan.recursive) = true;
    }
    // The file is added only when exactly the arguments before it are there. From "pub/a.txt",
    // "get" gets the folder "pub/" and the argument "a.txt"; "get other" already has its REMOTE,
    // and the folder stays the whole path.
    if (urlNamesFile && plan.command->urlFileArgument >= 0 &&
        plan.arguments.size() == static_cast<size_t>(plan.command->urlFileArgument)) {
        size_t slash = path.rfind('/');
        // The slash is kept, so "/a.txt" gives the folder "/" and not an empty one.
        plan.folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        plan.arguments.push_back(path.substr(slash == std::string::npos ? 0 : slash + 1));
    }
    // Has to follow the URL's file, so that "-" becomes the second argument, get's LOCAL.
    if (toStandardOutput) {
        plan.arguments.push_back("-");
    }
    if (plan.arguments.size() < plan.command->minArguments ||
        plan.arguments.size() > plan.command->maxArguments) {
        error = std::string("usage: ") + plan.command->synopsis;
        return false;
    }
    // A line break would end the FTP command early, and the server would read the rest as another
    // command.
    for (const std::string &argument : plan.arguments) {
        if (argument.empty() || hasLineBreakOrNul(argument)) {
            error =
                std::string(plan.command->name) + ": an argument is empty or holds a line break";
            return false;
        }
    }
    // Joined after the check of each word, so an empty word is still refused, and before the
    // length check, as the joined text is what must fit. "site chmod 644 f" leaves the single
    // argument "chmod 644 f".
    if (plan.command->joinsWords) {
        std::string text = plan.arguments[0];
        for (size_t i = 1; i < plan.arguments.size(); ++i) {
            text += " " + plan.arguments[i];
        }
        plan.arguments = {text};
    }
    bool tooLong = plan.folder.size() > longestArgument;
    for (const std::string &argument : plan.arguments) {
        tooLong = tooLong || argument.size() > longestArgument;
    }
    if (tooLong) {
        error = std::string(plan.command->name) + ": a path or argument is longer than " +
                std::to_string(longestArgument) + " characters";
        return false;
    }
    return true;
}

// Finds local problems ahead of the transfer. exitUsage means the command has to be written
// differently, exitFailed that the local files do not allow it; commands other than get and put
// pass without a check.
ExitCode checkLocalSide(const CommandPlan &plan, const Invocation &invocation) {
    const std::string what = label(plan);
    const bool get = std::strcmp(plan.command->name, "get") == 0;
    const bool put = std::strcmp(plan.command->name, "put") == 0;
    if (get && plan.arguments.size() > 1 && isStandardStream(plan.arguments[1])) {
        return exitOk;
    }
    if (plan.recursive && (get || put)) {
        if (put && !isFolder(plan.arguments[0])) {
            reportError(what + ": " + plan.arguments[0] + " is not a local folder");
            return exitFailed;
        }
        return exitOk; // a download makes the folders it needs
    }
    if (put && isStandardStream(plan.arguments[0])) {
        // uploadTarget would otherwise name the remote file "-", or "up/-" for "up/".
        if (plan.arguments.size() < 2 || plan.arguments[1].ends_with('/')) {
            reportError(what + ": give the remote name to upload standard input to");
            return exitUsage;
        }
        if (invocation.resume) {
            reportError(what + ": standard input cannot be resumed");
            return exitUsage;
        }
        return exitOk;
    }
    if (get) {
        std::string local = downloadTarget(plan, invocation);
        // The slash stays in the folder, so for "/a.txt" the test is on "/" and not on an empty
        // path.
        size_t slash = local.rfind('/');
        std::string folder = slash == std::string::npos ? "." : local.substr(0, slash + 1);
        if (!isFolder(folder)) {
            reportError(what + ": there is no folder " + folder);
            return exitFailed;
        }
        // Happens when the remote name ends in '/' and no LOCAL is given: baseName finds nothing
        // after the slash.
        if (baseName(local).empty()) {
            reportError(what + ": no local file name; give one after the remote name");
            return exitUsage;
        }
        // Before the server is asked for the file, so an unwritable target costs no transfer.
        if (std::string why = whyNotWritable(local); !why.empty()) {
            reportError(what + ": cannot write " + local + ": " + why);
            return exitFailed;
        }
        return exitOk;
    }
    if (!put) {
        return exitOk;
    }
    const std::string &local = plan.arguments[0];
    struct stat status;
    // access runs only when stat succeeded, so errno belongs to whichever of the two failed.
    if (stat(local.c_str(), &status) != 0 || access(local.c_str(), R_OK) != 0) {
        reportError(what + ": " + std::strerror(errno));
        return exitFailed;
    }
    // Refuses folders, devices and named pipes; standard input has been dealt with above.
    if (!S_ISREG(status.st_mode)) {
        reportError(what + ": " + local + " is not a regular file");
        return exitFailed;
    }
    return exitOk;
}

bool streamsStandardIo(const CommandPlan &plan) {
    std::string_view name = plan.command->name;
    return (name == "get" && plan.arguments.size() > 1 && isStandardStream(plan.arguments[1])) ||
           (name == "put" && isStandardStream(plan.arguments[0]));
}

ExitCode runCommand(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    // What the login and the folder change left of the time limit.
    session.timeLimit().boundReplies(session.handle());
    return plan.command->run(session, plan, invocation);
}

} // namespace cli

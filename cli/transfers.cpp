#include "cli/transfers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/command_support.h"
#include "cli/progress.h"
#include "cli/rate_limit.h"
#include "cli/report.h"
#include "cli/segments.h"
#include "skiff/calls.h"
#include "skiff/skiff.hpp"

namespace cli {

namespace {

// The progress hook runs every this many blocks (of up to 16 KiB); the bar itself redraws
// at most ten times a second.
constexpr int32_t blocksPerHook = 4;

// Whether a download to `path` makes a file whose size can be checked afterwards: a regular
// file or none yet (not /dev/null or a pipe).
bool isRegularOrMissing(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode);
}

// What the client hears of a running transfer through the progress hook: the size its "150"
// reply announced (the reply is still in `response` at the first block), the time limit, and
// the progress bar when there is one.
class TransferWatch {
  public:
    // `start`: what the handle's fileBytes holds before the first block.
    TransferWatch(const TimeLimit &timeLimit, ProgressBar *bar, int64_t bytesPerSecond,
                  int64_t start)
        : hook_{&TransferWatch::onBlock, this}, timeLimit_(timeLimit), bar_(bar),
          rate_(bytesPerSecond), start_(start) {}
    Hook *hook() { return &hook_; }
    int64_t announcedSize() const { return announcedSize_; }

  private:
    static intptr_t onBlock(Hook *hook, void *object, void *message) {
        auto *watch = static_cast<TransferWatch *>(hook->data);
        auto *handle = static_cast<FTPHandle *>(object);
        if (!watch->sawFirstBlock_) {
            watch->sawFirstBlock_ = true;
            watch->announcedSize_ = cli::announcedSize(handle->response);
        }
        watch->timeLimit_.check(handle);
        intptr_t result =
            watch->bar_ != nullptr ? CallHookPkt(watch->bar_->hook(), object, message) : 0;
        // The block is counted before it is written: waiting here paces the transfer.
        if (!watch->timeLimit_.passed()) {
            watch->rate_.pace(handle->fileBytes - watch->start_);
        }
        return result;
    }

    Hook hook_;
    const TimeLimit &timeLimit_;
    ProgressBar *bar_;
    RateLimit rate_;
    int64_t start_;
    bool sawFirstBlock_ = false;
    int64_t announcedSize_ = -1;
};

// Runs one whole-file transfer watched by `watch`, with the progress bar when it is wanted;
// the library's result.
template <typename Transfer>
char *watched(Session &session, const Invocation &invocation, int64_t start, int64_t total,
              bool countsFromStart, int64_t *announced, Transfer transfer) {
    FTPHandle *handle = session.handle();
    std::optional<ProgressBar> bar;
    if (showProgress(invocation)) {
        bar.emplace(start, total, countsFromStart);
        FTPOptions(handle, FTPOPT_HOOKINTERVAL, blocksPerHook);
    }
    if (invocation.limitRate > 0) {
        FTPOptions(handle, FTPOPT_HOOKINTERVAL, 1); // paced block by block
    }
    TransferWatch watch(session.timeLimit(), bar ? &*bar : nullptr, invocation.limitRate,
                        countsFromStart ? start : 0);
    FTPOptions(handle, FTPOPT_HOOK, reinterpret_cast<intptr_t>(watch.hook()));
    char *result = transfer();
    // Unhooked through the field, as skiff.hpp does: a call would clear the failure the
    // transfer recorded, and with it what --retry judges.
    handle->progressHook = nullptr;
    if (bar) {
        bar->finish(handle, result != nullptr);
    }
    if (announced != nullptr) {
        *announced = watch.announcedSize();
    }
    return result;
}

// Sets `local`'s modification time; a failure names the download of `remote` and the local
// file as `shown`.
void setLocalTime(const std::string &remote, const std::string &local, const std::string &shown,
                  time_t seconds) {
    timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
    if (utimensat(AT_FDCWD, local.c_str(), times, 0) != 0) {
        reportError("get " + remote + ": cannot set the time of " + shown + ": " +
                    std::strerror(errno));
    }
}

// Sets the local file's modification time to the remote one's: the listed one, else MDTM's.
void takeRemoteTime(Session &session, const std::string &remote, const std::string &local,
                    const std::string &shown, std::optional<time_t> listedTime) {
    if (listedTime) {
        setLocalTime(remote, local, shown, *listedTime);
        return;
    }
    char answer[64] = {};
    if (!FTPModDate(session.handle(), remote.c_str(), answer, sizeof answer - 1)) {
        reportError("get " + remote + ": no remote time to set (" + lastReply(session.handle()) +
                    ")");
        return;
    }
    std::string stamp = withoutLineEnd(answer);
    std::optional<std::chrono::sys_seconds> when = skiff::parse_modification_time(stamp);
    if (!when) {
        reportError("get " + remote + ": cannot read the remote time '" + stamp + "'");
        return;
    }
    setLocalTime(remote, local, shown, static_cast<time_t>(when->time_since_epoch().count()));
}

// The LFs in the local file from `offset` on, or -1 when it cannot be read.
int64_t lineEndsFrom(const std::string &path, int64_t offset) {
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::vector<char> block(64 * 1024);
    int64_t lines = 0;
    for (int64_t at = offset;;) {
        ssize_t length = pread(fd, block.data(), block.size(), at);
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            lines = length < 0 ? -1 : lines;
            break;
        }
        lines += std::count(block.data(), block.data() + length, '\n');
        at += length;
    }
    ::close(fd);
    return lines;
}

} // namespace

bool getsInRanges(const std::string &local, const Invocation &invocation) {
    // Ranges are byte offsets: a text transfer, which changes line ends, goes as one stream.
    // A resumed download that had stopped in ranges goes on in them, with or without
    // --segments.
    return (invocation.segments > 1 || (invocation.resume && stoppedInSegments(local))) &&
           !invocation.ascii && isRegularOrMissing(local);
}

std::optional<ExitCode> getFileInRanges(Session &session, const std::string &remote,
                                        const std::string &local, const Invocation &invocation,
                                        const FileOptions &options) {
    std::optional<ExitCode> code = getInSegments(session, remote, local, invocation);
    if (code == exitOk && invocation.remoteTime) {
        takeRemoteTime(session, remote, local, options.shown.empty() ? local : options.shown,
                       options.listedTime);
    }
    return code;
}

ExitCode getFile(Session &session, const std::string &remote, const std::string &local,
                 const Invocation &invocation, const FileOptions &options) {
    FTPHandle *handle = session.handle();
    const std::string what = "get " + remote;
    const std::string &shown = options.shown.empty() ? local : options.shown;
    // One stat for both: is the file there, and is it regular or missing (isRegularOrMissing).
    struct stat status;
    const bool exists = stat(local.c_str(), &status) == 0;
    const bool checkGrowth = !exists || S_ISREG(status.st_mode);
    if (exists && invocation.noClobber && !invocation.resume) {
        if (!invocation.quiet) {
            std::fprintf(stderr, "%s exists; --no-clobber leaves it\n",
                         printable(shown, stderr).c_str());
        }
        return exitOk;
    }
    if (exists && options.nameOverwrite && invocation.verbose && !invocation.resume) {
        std::fprintf(stderr, "* overwriting %s\n", printable(shown, stderr).c_str());
    }
    if (!options.oneStream && getsInRanges(local, invocation)) {
        if (auto code = getFileInRanges(session, remote, local, invocation, options)) {
            return *code;
        }
    }

    const bool listed = options.listedSize >= 0 && !invocation.resume;
    int64_t remoteSize = listed ? options.listedSize : -1;
    if (!listed && FTPSize(handle, remote.c_str(), &remoteSize) != 1) {
        remoteSize = -1; // unknown; the transfer itself tells whether the file is there
    }
    int64_t offset = 0;
    if (invocation.resume) {
        int64_t have = localFileSize(local);
        if (have > 0 && remoteSize >= 0 && have == remoteSize) {
            if (!invocation.quiet) {
                std::fprintf(stderr, "%s is already complete\n", printable(shown, stderr).c_str());
            }
            return exitOk;
        }
        if (have > 0 && remoteSize >= 0 && have > remoteSize) {
            reportError(what + ": the local file is larger than the remote one");
            return exitFailed;
        }
        offset = have > 0 ? have : 0;
    }

    auto began = std::chrono::steady_clock::now();
    int64_t announced = -1;
    char *result = watched(session, invocation, offset, remoteSize, true, &announced, [&] {
        return FTPGet(handle, local.c_str(), remote.c_str(), transferType(invocation), offset);
    });
    if (session.stoppedByTimeLimit(what)) {
        return exitTimedOut;
    }
    if (result == nullptr || !completed(handle, invocation)) {
        ExitCode code = session.fail(what);
        // The URL chose get because it did not end in '/'; it may have meant a folder. Only a
        // server that answered with a refusal is asked.
        if (options.urlChose && lastReply(handle).starts_with('5') &&
            FTPChdir(handle, remote.c_str())) {
            reportError(remote + " is a folder: end the URL with '/' to list it");
        }
        return code;
    }
    // A cut transfer also returns the library's result text: the byte counts must add up. The
    // size comes from SIZE, else from the "150" reply of a download from the start; a listed
    // size only where that reply gives none, being older. A text transfer changes line ends:
    // only a short one is judged, in the server's terms, each line end counted as the CR LF it
    // may have been there; into a pipe or device, whose lines cannot be counted again, not at
    // all.
    int64_t received = handle->fileBytes - offset;
    int64_t expected = listed && announced >= 0 ? announced
                       : remoteSize >= 0        ? remoteSize
                       : offset == 0            ? announced
                                                : -1;
    bool wrongSize = handle->fileBytes != expected;
    if (invocation.ascii) {
        int64_t lines = checkGrowth ? lineEndsFrom(local, offset) : -1;
        wrongSize = lines >= 0 && handle->fileBytes + lines < expected;
    }
    if (expected >= 0 && wrongSize) {
        reportError(what + ": got " + std::to_string(handle->fileBytes) + " of " +
                    std::to_string(expected) + " bytes (" + lastReply(handle) + ")");
        return exitFailed;
    }
    if (checkGrowth && localFileSize(local) != offset + received) {
        reportError(what + ": " + shown + " did not grow by the " + std::to_string(received) +
                    " bytes received");
        return exitFailed;
    }
    if (invocation.remoteTime && checkGrowth) {
        takeRemoteTime(session, remote, local, shown, options.listedTime);
    }
    if (!invocation.quiet && !showProgress(invocation)) {
        printSummary(shown, "received", received, began);
    }
    return exitOk;
}

void makeRemoteParents(Session &session, const std::string &remote) {
    for (size_t slash = remote.find('/', 1); slash != std::string::npos;
         slash = remote.find('/', slash + 1)) {
        FTPMakeDir(session.handle(), remote.substr(0, slash).c_str());
    }
}

ExitCode putFile(Session &session, const std::string &local, const std::string &remote,
                 const Invocation &invocation) {
    return putFile(session, local, remote, invocation, local);
}

ExitCode putFile(Session &session, const std::string &local, const std::string &remote,
                 const Invocation &invocation, const std::string &shown) {
    FTPHandle *handle = session.handle();
    if (invocation.createDirs) {
        makeRemoteParents(session, remote);
    }
    const std::string what = "put " + remote;
    int64_t localSize = localFileSize(local);

    int64_t offset = 0;
    if (invocation.resume) {
        int64_t remoteSize = 0;
        if (FTPSize(handle, remote.c_str(), &remoteSize) == 1) {
            if (remoteSize == localSize) {
                if (!invocation.quiet) {
                    std::fprintf(stderr, "%s is already complete\n",
                                 printable(remote, stderr).c_str());
                }
                return exitOk;
            }
            if (remoteSize > localSize) {
                reportError(what + ": the remote file is larger than the local one");
                return exitFailed;
            }
            offset = remoteSize;
        }
    }

    auto began = std::chrono::steady_clock::now();
    char *result = watched(session, invocation, offset, localSize, false, nullptr, [&] {
        return FTPPut(handle, local.c_str(), remote.c_str(), transferType(invocation), offset);
    });
    if (session.stoppedByTimeLimit(what)) {
        return exitTimedOut;
    }
    if (result == nullptr || !completed(handle, invocation)) {
        return session.fail(what);
    }
    if (handle->fileBytes != localSize - offset) {
        reportError(what + ": sent " + std::to_string(handle->fileBytes) + " of " +
                    std::to_string(localSize - offset) + " bytes (" + lastReply(handle) + ")");
        return exitFailed;
    }
    if (!invocation.quiet && !showProgress(invocation)) {
        printSummary(shown, "sent", handle->fileBytes, began);
    }
    // -R: the server's copy takes the local file's time, so a later mirror -R finds it current.
    // A server that takes no time-setting command keeps its own; the file is there all the same.
    struct stat status;
    if (invocation.remoteTime && stat(local.c_str(), &status) == 0 &&
        !FTPSetModTime(handle, remote.c_str(), status.st_mtime) && !invocation.quiet) {
        reportError(what + ": the server kept its own time (" + lastReply(handle) + ")");
    }
    return exitOk;
}

} // namespace cli

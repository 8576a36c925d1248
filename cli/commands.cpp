#include "cli/commands.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/progress.h"
#include "cli/rate_limit.h"
#include "cli/report.h"
#include "cli/segments.h"
#include "cli/status_listener.h"
#include "cli/transfers.h"
#include "cli/tree.h"
#include "skiff/calls.h"

namespace cli {

using Runner = ExitCode (*)(Session &, const CommandPlan &, const Invocation &);

struct CommandSpec {
    const char *name;
    const char *synopsis;
    size_t minArguments;
    size_t maxArguments;
    // The argument that a URL naming a file stands in for when it is left out; -1 for none.
    int urlFileArgument;
    Runner run;
    // The flag it takes before its arguments ("-r", "-R", "-p"), or null.
    const char *flag = nullptr;
    // Its words go to the server as one text (site).
    bool joinsWords = false;
};

namespace {

constexpr size_t any = static_cast<size_t>(-1);
// The longest argument the library sends: a five-character command such as "DELE " and the
// line end leave this much of a command line. The library refuses a longer one without a reply
// of its own, so the failure would show an older reply.
constexpr size_t longestArgument = 16276;
// The progress hook runs every this many blocks (of up to 16 KiB); the bar itself redraws
// at most ten times a second.
constexpr int32_t blocksPerHook = 4;

std::string baseName(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The size of a local file, or -1 when there is none.
int64_t localFileSize(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return -1;
    }
    return status.st_size;
}

bool isFolder(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Whether a download to `path` makes a file whose size can be checked afterwards: a regular
// file or none yet (not /dev/null or a pipe).
bool isRegularOrMissing(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode);
}

// Why a download could not write `path`, or empty when it can, tried without changing anything:
// an existing regular file is opened for writing but not emptied, a missing one is created and
// removed again. Devices and pipes are left to the transfer, which may wait on them.
std::string whyNotWritable(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) {
            return {};
        }
        int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return std::strerror(errno);
        }
        ::close(fd);
        return {};
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
    unlink(path.c_str());
    return {};
}

// The command as the user gave it, to begin its messages with: "mv a.txt b.txt".
std::string label(const CommandPlan &plan) {
    std::string text = plan.command->name;
    for (const std::string &argument : plan.arguments) {
        text += " " + argument;
    }
    return text;
}

// Where get writes: LOCAL, the remote file's name, or that name inside the folder LOCAL.
std::string downloadTarget(const CommandPlan &plan) {
    const std::string &remote = plan.arguments[0];
    std::string local = plan.arguments.size() > 1 ? plan.arguments[1] : baseName(remote);
    if (isFolder(local)) {
        local += "/" + baseName(remote);
    }
    return local;
}

// Whether the transfer that just ended was confirmed with a 2xx completion reply. The library
// reads that reply without posting it, so -v shows it here to complete the exchange.
bool completed(FTPHandle *handle, const Invocation &invocation) {
    std::string reply = lastReply(handle);
    if (invocation.verbose) {
        std::string line = formatStatusLine((reply + "\n").c_str());
        if (line.starts_with("< ")) {
            std::fprintf(stderr, "%s\n", printable(line, stderr).c_str());
        }
    }
    return reply.starts_with('2');
}

int32_t transferType(const Invocation &invocation) {
    return invocation.ascii ? 'A' : 'I';
}

bool showProgress(const Invocation &invocation) {
    if (invocation.progress == ProgressChoice::off || !isatty(STDERR_FILENO)) {
        return false;
    }
    return invocation.progress == ProgressChoice::on || !invocation.quiet;
}

// ---- Listings ----------------------------------------------------------------------

ExitCode enterListedFolder(Session &session, const CommandPlan &plan) {
    return plan.arguments.empty() ? exitOk : session.enterFolder(plan.arguments[0], label(plan));
}

char typeLetter(const FTPFileEntry *entry) {
    switch (entry->type) {
    case FTPENTRY_DIR:
        return 'd';
    case FTPENTRY_LINK:
        return 'l';
    default:
        return '-';
    }
}

// A link's name comes with the blank that stood before its arrow.
std::string_view entryName(const FTPFileEntry *entry) {
    std::string_view name = entry->name ? entry->name : "";
    if (entry->type == FTPENTRY_LINK) {
        while (!name.empty() && name.back() == ' ') {
            name.remove_suffix(1);
        }
    }
    return name;
}

// A listing is printed through one buffer, written out whenever it holds this much.
constexpr size_t listingChunk = 64 * 1024;

void writeOut(std::string &chunk) {
    std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    chunk.clear();
}

// Ends a line of the listing, writing the buffer out once it holds a chunk.
void endLine(std::string &chunk) {
    chunk += '\n';
    if (chunk.size() >= listingChunk) {
        writeOut(chunk);
    }
}

// Appends `text` and then blanks up to `width` characters, as "%-*s" prints it.
void appendLeft(std::string &out, std::string_view text, size_t width, bool terminal) {
    size_t before = out.size();
    appendPrintable(out, text, terminal);
    size_t written = out.size() - before;
    if (written < width) {
        out.append(width - written, ' ');
    }
}

struct SizeText {
    char digits[24];
    size_t length;
};

SizeText sizeText(int64_t size) {
    SizeText text;
    text.length = static_cast<size_t>(
        std::to_chars(text.digits, text.digits + sizeof text.digits, size).ptr - text.digits);
    return text;
}

// One line per entry: type, permissions, size right-aligned to the widest, date, name.
void printLongListing(const FTPFileEntry *list) {
    size_t sizeWidth = 1;
    for (const FTPFileEntry *entry = list; entry; entry = entry->next) {
        sizeWidth = std::max(sizeWidth, sizeText(entry->size).length);
    }
    const bool terminal = isTerminal(stdout);
    std::string chunk;
    for (const FTPFileEntry *entry = list; entry; entry = entry->next) {
        chunk += typeLetter(entry);
        chunk += ' ';
        appendLeft(chunk, entry->perms, 9, terminal);
        chunk += ' ';
        SizeText size = sizeText(entry->size);
        chunk.append(sizeWidth - size.length, ' ');
        chunk.append(size.digits, size.length);
        chunk += ' ';
        appendLeft(chunk, entry->dateText, 12, terminal);
        chunk += ' ';
        appendPrintable(chunk, entryName(entry), terminal);
        if (entry->linkTarget) {
            chunk += " -> ";
            appendPrintable(chunk, entry->linkTarget, terminal);
        }
        endLine(chunk);
    }
    writeOut(chunk);
}

ExitCode runListing(Session &session, const CommandPlan &plan, const Invocation &invocation,
                    bool longForm) {
    if (ExitCode code = enterListedFolder(session, plan); code != exitOk) {
        return code;
    }
    FTPHandle *handle = session.handle();
    // A listing that could not start gives no entries, like an empty one, and may leave the
    // reply of the command before it, a 2xx, when its own reply never came. Cleared, the
    // reply read afterwards is this listing's own.
    handle->response[0] = '\0';
    FTPFileEntry *list = longForm ? FTPDir(handle, 0, nullptr) : FTPList(handle, nullptr);
    if (longForm) {
        printLongListing(list);
    } else {
        // Some servers name the folder itself and its parent in a name list; the long
        // listing never shows them, so neither does this one.
        const bool terminal = isTerminal(stdout);
        std::string chunk;
        for (const FTPFileEntry *entry = list; entry; entry = entry->next) {
            std::string_view name = entry->name ? entry->name : "";
            if (name != "." && name != "..") {
                appendPrintable(chunk, name, terminal);
                endLine(chunk);
            }
        }
        writeOut(chunk);
    }
    FTPDeleteFileList(&list);
    std::fflush(stdout);
    if (session.stoppedByTimeLimit(label(plan))) {
        return exitTimedOut;
    }
    // The library returns what it read even from a listing cut short; the completion
    // reply tells whether it was whole (an empty listing comes as no entries and a 226).
    if (!completed(handle, invocation)) {
        return session.fail(label(plan));
    }
    return exitOk;
}

ExitCode runLs(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    return runListing(session, plan, invocation, false);
}

ExitCode runDir(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    return runListing(session, plan, invocation, true);
}

// ---- Transfers ---------------------------------------------------------------------

void printSummary(const char *verb, int64_t bytes, std::chrono::steady_clock::time_point began) {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::fprintf(stderr, "%lld bytes %s in %.2f s (%s)\n", static_cast<long long>(bytes), verb,
                 seconds, formatRate(bytes, seconds).c_str());
}

// The size a "150" reply announces, as in "150 Opening BINARY mode data connection for f
// (1000 bytes).", or -1 when it names none.
int64_t announcedSize(std::string_view reply) {
    if (!reply.starts_with("150")) {
        return -1;
    }
    for (size_t open = reply.find('('); open != std::string_view::npos;
         open = reply.find('(', open + 1)) {
        std::string_view rest = reply.substr(open + 1);
        int64_t size = -1;
        auto [end, status] = std::from_chars(rest.data(), rest.data() + rest.size(), size);
        if (status == std::errc() && end != rest.data() && size >= 0 &&
            std::string_view(end, rest.data() + rest.size() - end).starts_with(" bytes)")) {
            return size;
        }
    }
    return -1;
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
    FTPOptions(handle, FTPOPT_HOOK, 0);
    if (bar) {
        bar->finish(handle, result != nullptr);
    }
    if (announced != nullptr) {
        *announced = watch.announcedSize();
    }
    return result;
}

// "-" as the local side: standard output for get, standard input for put.
bool isStandardStream(const std::string &local) {
    return local == "-";
}

// Writes all of `bytes` to a descriptor; false with errno set when it fails.
bool writeAll(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// get REMOTE -: the transfer read block by block onto standard output. A reader that goes
// away ends it (the closed data connection tells the server) with the local error.
ExitCode getToStandardOutput(Session &session, const std::string &remote,
                             const Invocation &invocation) {
    FTPHandle *handle = session.handle();
    const std::string what = "get " + remote;
    int64_t remoteSize = -1;
    if (FTPSize(handle, remote.c_str(), &remoteSize) != 1) {
        remoteSize = -1;
    }
    std::fflush(stdout);
    auto began = std::chrono::steady_clock::now();
    FTPHandle *data = nullptr;
    if (!FTPAccess(handle, &data, remote.c_str(), FTPACCESS_RETR, transferType(invocation), 0)) {
        return session.fail(what);
    }
    const int64_t expected = remoteSize >= 0 ? remoteSize : announcedSize(handle->response);
    std::vector<char> block(FTP_RESPONSE_SIZE);
    int64_t received = 0;
    int writeError = 0;
    const RateLimit rate(invocation.limitRate);
    for (;;) {
        int32_t length = FTPRead(data, block.data(), static_cast<int32_t>(block.size()));
        if (length < 0) {
            // The receive failure is the reason, told before the completion reply replaces it.
            ExitCode code = session.fail(what);
            FTPClose(data);
            return code;
        }
        if (length == 0) {
            break;
        }
        if (!writeAll(STDOUT_FILENO, block.data(), static_cast<size_t>(length))) {
            writeError = errno;
            break;
        }
        received += length;
        rate.pace(received);
    }
    bool closed = FTPClose(data) == 1;
    if (session.stoppedByTimeLimit(what)) {
        return exitTimedOut;
    }
    if (writeError != 0) {
        reportError(what + ": writing to standard output: " + std::strerror(writeError));
        return exitFailed;
    }
    if (!closed || !completed(handle, invocation)) {
        return session.fail(what);
    }
    if (expected >= 0 && (invocation.ascii ? received < expected : received != expected)) {
        reportError(what + ": got " + std::to_string(received) + " of " + std::to_string(expected) +
                    " bytes (" + lastReply(handle) + ")");
        return exitFailed;
    }
    if (!invocation.quiet) {
        printSummary("received", received, began);
    }
    return exitOk;
}

// put - REMOTE: standard input sent block by block; its size is not known beforehand.
ExitCode putFromStandardInput(Session &session, const std::string &remote,
                              const Invocation &invocation) {
    FTPHandle *handle = session.handle();
    const std::string what = "put " + remote;
    auto began = std::chrono::steady_clock::now();
    FTPHandle *data = nullptr;
    if (!FTPAccess(handle, &data, remote.c_str(), FTPACCESS_STOR, transferType(invocation), 0)) {
        return session.fail(what);
    }
    std::vector<char> block(FTP_RESPONSE_SIZE);
    int64_t sent = 0;
    int readError = 0;
    bool sendFailed = false;
    const RateLimit rate(invocation.limitRate);
    for (;;) {
        ssize_t length = read(STDIN_FILENO, block.data(), block.size());
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length < 0) {
            readError = errno;
            break;
        }
        if (length == 0) {
            break;
        }
        if (FTPWrite(data, block.data(), static_cast<int32_t>(length)) != length) {
            sendFailed = true;
            break;
        }
        sent += length;
        rate.pace(sent);
    }
    bool closed = FTPClose(data) == 1;
    if (readError != 0) {
        reportError(what + ": reading standard input: " + std::strerror(readError));
        return exitFailed;
    }
    if (sendFailed || !closed || !completed(handle, invocation)) {
        return session.fail(what);
    }
    if (!invocation.quiet) {
        printSummary("sent", sent, began);
    }
    return exitOk;
}

// Sets the local file's modification time to the remote one's (MDTM, UTC).
void takeRemoteTime(Session &session, const std::string &remote, const std::string &local) {
    char answer[64] = {};
    if (!FTPModDate(session.handle(), remote.c_str(), answer, sizeof answer - 1)) {
        reportError("get " + remote + ": no remote time to set (" + lastReply(session.handle()) +
                    ")");
        return;
    }
    std::string stamp = withoutLineEnd(answer);
    std::tm parts{};
    if (stamp.size() < 14 ||
        strptime(stamp.substr(0, 14).c_str(), "%Y%m%d%H%M%S", &parts) == nullptr) {
        reportError("get " + remote + ": cannot read the remote time '" + stamp + "'");
        return;
    }
    timespec times[2] = {{0, UTIME_OMIT}, {timegm(&parts), 0}};
    if (utimensat(AT_FDCWD, local.c_str(), times, 0) != 0) {
        reportError("get " + remote + ": cannot set the time of " + local + ": " +
                    std::strerror(errno));
    }
}

ExitCode runGet(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    const std::string &remote = plan.arguments[0];
    if (plan.arguments.size() > 1 && isStandardStream(plan.arguments[1])) {
        return getToStandardOutput(session, remote, invocation);
    }
    if (plan.recursive) {
        return mirrorDown(session, remote, plan.arguments.size() > 1 ? plan.arguments[1] : "",
                          invocation);
    }
    return getFile(session, remote, downloadTarget(plan), invocation,
                   {.urlChose = plan.chosenByUrl});
}

} // namespace

ExitCode getFile(Session &session, const std::string &remote, const std::string &local,
                 const Invocation &invocation, const FileOptions &options) {
    FTPHandle *handle = session.handle();
    const std::string what = "get " + remote;
    const bool checkGrowth = isRegularOrMissing(local);
    const bool exists = localFileSize(local) >= 0;
    if (exists && invocation.noClobber && !invocation.resume) {
        if (!invocation.quiet) {
            std::fprintf(stderr, "%s exists; --no-clobber leaves it\n",
                         printable(local, stderr).c_str());
        }
        return exitOk;
    }
    if (exists && options.nameOverwrite && invocation.verbose && !invocation.resume) {
        std::fprintf(stderr, "* overwriting %s\n", printable(local, stderr).c_str());
    }
    // Ranges are byte offsets: a text transfer, which changes line ends, goes as one stream.
    // --limit-rate is shared by the ranges. A resumed download that had stopped in ranges goes
    // on in them, with or without --segments.
    const bool inRanges =
        invocation.segments > 1 || (invocation.resume && stoppedInSegments(local));
    if (inRanges && !invocation.ascii && checkGrowth) {
        if (auto code = getInSegments(session, remote, local, invocation)) {
            if (*code == exitOk && invocation.remoteTime) {
                takeRemoteTime(session, remote, local);
            }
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
                std::fprintf(stderr, "%s is already complete\n", printable(local, stderr).c_str());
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
    // size only where that reply gives none, being older. A text transfer changes line ends, so
    // only a short one is judged.
    int64_t received = handle->fileBytes - offset;
    int64_t expected = listed && announced >= 0 ? announced
                       : remoteSize >= 0        ? remoteSize
                       : offset == 0            ? announced
                                                : -1;
    bool wrongSize =
        invocation.ascii ? handle->fileBytes < expected : handle->fileBytes != expected;
    if (expected >= 0 && wrongSize) {
        reportError(what + ": got " + std::to_string(handle->fileBytes) + " of " +
                    std::to_string(expected) + " bytes (" + lastReply(handle) + ")");
        return exitFailed;
    }
    if (checkGrowth && localFileSize(local) != offset + received) {
        reportError(what + ": " + local + " did not grow by the " + std::to_string(received) +
                    " bytes received");
        return exitFailed;
    }
    if (invocation.remoteTime && checkGrowth) {
        takeRemoteTime(session, remote, local);
    }
    if (!invocation.quiet && !showProgress(invocation)) {
        printSummary("received", received, began);
    }
    return exitOk;
}

namespace {

// --create-dirs: MKD every folder above `remote` in turn; one that exists already refuses,
// which is fine, and a real failure shows in the upload itself.
void makeRemoteParents(Session &session, const std::string &remote) {
    for (size_t slash = remote.find('/', 1); slash != std::string::npos;
         slash = remote.find('/', slash + 1)) {
        FTPMakeDir(session.handle(), remote.substr(0, slash).c_str());
    }
}

ExitCode runPut(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    const std::string &local = plan.arguments[0];
    const std::string remote = plan.arguments.size() > 1 ? plan.arguments[1] : baseName(local);
    if (isStandardStream(local)) {
        if (invocation.createDirs) {
            makeRemoteParents(session, remote);
        }
        return putFromStandardInput(session, remote, invocation);
    }
    if (plan.recursive) {
        return mirrorUp(session, local, plan.arguments.size() > 1 ? plan.arguments[1] : "",
                        invocation);
    }
    return putFile(session, local, remote, invocation);
}

} // namespace

ExitCode putFile(Session &session, const std::string &local, const std::string &remote,
                 const Invocation &invocation) {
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
        printSummary("sent", handle->fileBytes, began);
    }
    return exitOk;
}

namespace {

// ---- One-shot commands ---------------------------------------------------------------

// The outcome of a one-shot command: on success the reply line goes to stdout when asked.
ExitCode judge(Session &session, const CommandPlan &plan, bool succeeded, bool printReply) {
    if (!succeeded) {
        return session.fail(label(plan));
    }
    if (printReply) {
        std::string lines = wholeReply(session.handle());
        if (lines.empty()) {
            lines = lastReply(session.handle()) + "\n";
        }
        for (size_t at = 0; at < lines.size();) {
            size_t end = lines.find('\n', at);
            std::printf("%s\n", printable(lines.substr(at, end - at), stdout).c_str());
            at = end == std::string::npos ? lines.size() : end + 1;
        }
    }
    return exitOk;
}

// mkdir, rmdir, rm: one path, nothing to print.
template <int32_t (*call)(FTPHandle *, const char *)>
ExitCode runOnPath(Session &session, const CommandPlan &plan, const Invocation &) {
    return judge(session, plan, call(session.handle(), plan.arguments[0].c_str()), false);
}

// site, help, feat: every line of the server's reply is printed.
ExitCode runSite(Session &session, const CommandPlan &plan, const Invocation &) {
    return judge(session, plan, FTPSite(session.handle(), plan.arguments[0].c_str()), true);
}

ExitCode runHelp(Session &session, const CommandPlan &plan, const Invocation &) {
    return judge(session, plan, FTPHelp(session.handle()), true);
}

ExitCode runFeat(Session &session, const CommandPlan &plan, const Invocation &) {
    return judge(session, plan, FTPFeat(session.handle()), true);
}

ExitCode runMv(Session &session, const CommandPlan &plan, const Invocation &) {
    const char *from = plan.arguments[0].c_str();
    const char *to = plan.arguments[1].c_str();
    return judge(session, plan, FTPRename(session.handle(), from, to), false);
}

ExitCode runSize(Session &session, const CommandPlan &plan, const Invocation &) {
    int64_t size = 0;
    if (FTPSize(session.handle(), plan.arguments[0].c_str(), &size) != 1) {
        return session.fail(label(plan));
    }
    std::printf("%lld\n", static_cast<long long>(size));
    return exitOk;
}

// pwd, syst, mdtm: the library copies the answer out of the reply into a buffer.
template <typename Query>
ExitCode printAnswer(Session &session, const CommandPlan &plan, Query query) {
    char answer[4096] = {};
    // One byte short of the buffer: a copy that fills it still ends in a terminator.
    if (!query(session.handle(), answer, static_cast<int32_t>(sizeof answer - 1))) {
        return session.fail(label(plan));
    }
    // SYST and MDTM bring the reply's line end along when it fits.
    std::printf("%s\n", printable(withoutLineEnd(answer), stdout).c_str());
    return exitOk;
}

ExitCode runPwd(Session &session, const CommandPlan &plan, const Invocation &) {
    return printAnswer(session, plan, FTPGetPath);
}

ExitCode runSyst(Session &session, const CommandPlan &plan, const Invocation &) {
    return printAnswer(session, plan, FTPSysType);
}

ExitCode runMdtm(Session &session, const CommandPlan &plan, const Invocation &) {
    const char *path = plan.arguments[0].c_str();
    return printAnswer(session, plan, [path](FTPHandle *handle, char *buffer, int32_t length) {
        return FTPModDate(handle, path, buffer, length);
    });
}

ExitCode runCd(Session &session, const CommandPlan &plan, const Invocation &) {
    return session.enterFolder(plan.arguments[0], label(plan));
}

ExitCode runMkdir(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    if (plan.recursive) {
        return makeRemotePath(session, plan.arguments[0], invocation);
    }
    return judge(session, plan, FTPMakeDir(session.handle(), plan.arguments[0].c_str()), false);
}

ExitCode runRm(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    if (plan.recursive) {
        return removeRemoteTree(session, plan.arguments[0], invocation);
    }
    return judge(session, plan, FTPDeleteFile(session.handle(), plan.arguments[0].c_str()), false);
}

ExitCode runMget(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    return getMatching(session, plan.arguments, invocation);
}

ExitCode runMput(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    return putMatching(session, plan.arguments, invocation);
}

ExitCode runMirror(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    const std::string &from = plan.arguments[0];
    const std::string to = plan.arguments.size() > 1 ? plan.arguments[1] : "";
    return plan.reverse ? mirrorUp(session, from, to, invocation)
                        : mirrorDown(session, from, to, invocation);
}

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
    {"rmdir", "rmdir DIR", 1, 1, 0, runOnPath<FTPDeleteDir>},
    {"rm", "rm [-r] FILE", 1, 1, 0, runRm, "-r"},
    {"mv", "mv FROM TO", 2, 2, -1, runMv},
    {"size", "size FILE", 1, 1, 0, runSize},
    {"mdtm", "mdtm FILE", 1, 1, 0, runMdtm},
    {"pwd", "pwd", 0, 0, -1, runPwd},
    {"site", "site ARGS...", 1, any, -1, runSite, nullptr, true},
    {"syst", "syst", 0, 0, -1, runSyst},
    {"feat", "feat", 0, 0, -1, runFeat},
    {"help", "help", 0, 0, -1, runHelp},
};

} // namespace

bool planCommand(const Step &step, const FtpUrl *url, CommandPlan &plan, std::string &error) {
    plan = CommandPlan{};
    const std::string path = url != nullptr ? url->path : std::string();
    bool urlNamesFile = url != nullptr && !namesFolder(path);
    std::string name = step.command;
    if (name.empty()) {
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
    plan.folder = path;
    plan.arguments = step.arguments;
    if (plan.command->flag != nullptr && !plan.arguments.empty() &&
        plan.arguments[0] == plan.command->flag) {
        plan.arguments.erase(plan.arguments.begin());
        (std::string_view(plan.command->flag) == "-R" ? plan.reverse : plan.recursive) = true;
    }
    if (urlNamesFile && plan.command->urlFileArgument >= 0 &&
        plan.arguments.size() == static_cast<size_t>(plan.command->urlFileArgument)) {
        size_t slash = path.rfind('/');
        plan.folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        plan.arguments.push_back(path.substr(slash == std::string::npos ? 0 : slash + 1));
    }
    if (plan.arguments.size() < plan.command->minArguments ||
        plan.arguments.size() > plan.command->maxArguments) {
        error = std::string("usage: ") + plan.command->synopsis;
        return false;
    }
    for (const std::string &argument : plan.arguments) {
        if (argument.empty() || hasLineBreakOrNul(argument)) {
            error =
                std::string(plan.command->name) + ": an argument is empty or holds a line break";
            return false;
        }
    }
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
        if (plan.arguments.size() < 2) {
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
        std::string local = downloadTarget(plan);
        size_t slash = local.rfind('/');
        std::string folder = slash == std::string::npos ? "." : local.substr(0, slash + 1);
        if (!isFolder(folder)) {
            reportError(what + ": there is no folder " + folder);
            return exitFailed;
        }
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
    if (stat(local.c_str(), &status) != 0 || access(local.c_str(), R_OK) != 0) {
        reportError(what + ": " + std::strerror(errno));
        return exitFailed;
    }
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

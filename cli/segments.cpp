#include "cli/segments.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/report.h"
#include "cli/text.h"
#include "skiff/calls.h"

namespace cli {

namespace {

// A range shorter than this is not worth a connection of its own.
constexpr int64_t smallestRange = 1 << 20;
// The status is written after every this many bytes of a range, so a stop repeats little.
constexpr int64_t statusInterval = 8 << 20;
// Each read takes what has arrived, up to this much: four ranges into one file came in a quarter
// sooner with 1 MiB reads than with 256 KiB ones (fewer wake-ups and writes).
constexpr size_t readBlock = 1024 * 1024;
// How much of the file a range's reads see mapped at a time.
constexpr int64_t mapWindow = 8 << 20;

// The status file: a header line, then one line per range, each of a fixed width so that
// every range's thread rewrites its own line in place.
constexpr size_t headerWidth = 64;
constexpr size_t lineWidth = 63; // three 20-digit numbers, two blanks, a line end
constexpr const char *headerWord = "skiff segments";

struct Range {
    int64_t start = 0;
    int64_t end = 0;  // one past the last byte
    int64_t done = 0; // the position reached: start..end
};

std::string statusPath(const std::string &local) {
    return local + ".skiff-segments";
}

std::vector<Range> split(int64_t from, int64_t size, int count) {
    std::vector<Range> ranges;
    int64_t length = (size - from) / count;
    for (int k = 0; k < count; ++k) {
        int64_t start = from + k * length;
        int64_t end = k + 1 == count ? size : start + length;
        ranges.push_back({start, end, start});
    }
    return ranges;
}

bool writeHeader(int fd, int64_t size, size_t count) {
    char header[headerWidth + 1];
    std::snprintf(header, sizeof header, "%s %" PRId64 " %zu", headerWord, size, count);
    std::string line(header);
    line.resize(headerWidth - 1, ' ');
    line += '\n';
    return pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
}

bool writeRange(int fd, size_t index, const Range &range) {
    char line[lineWidth + 1];
    std::snprintf(line, sizeof line, "%020" PRId64 " %020" PRId64 " %020" PRId64 "\n", range.start,
                  range.end, range.done);
    off_t at = static_cast<off_t>(headerWidth + index * lineWidth);
    return pwrite(fd, line, lineWidth, at) == static_cast<ssize_t>(lineWidth);
}

// The ranges of a status file written for a file of `size` bytes; empty when there is none or
// it does not describe such a file.
std::vector<Range> readStatus(const std::string &path, int64_t size) {
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return {};
    }
    std::vector<Range> ranges;
    long long listedSize = 0;
    size_t count = 0;
    bool valid = std::fscanf(file, "skiff segments %lld %zu", &listedSize, &count) == 2 &&
                 listedSize == size && count > 0 && count <= 64;
    int64_t expectedStart = 0;
    for (size_t k = 0; valid && k < count; ++k) {
        long long start = 0, end = 0, done = 0;
        valid = std::fseek(file, static_cast<long>(headerWidth + k * lineWidth), SEEK_SET) == 0 &&
                std::fscanf(file, "%lld %lld %lld", &start, &end, &done) == 3 &&
                start == expectedStart && start <= done && done <= end && end <= size;
        ranges.push_back({start, end, done});
        expectedStart = end;
    }
    std::fclose(file);
    if (!valid || expectedStart != size) {
        return {};
    }
    return ranges;
}

// Where a range's bytes go. Into the file mapped in windows where its blocks could all be taken
// at once: the reads land in the file's pages, with no copy and no turn on the file's lock (four
// writers of one file in 1 MiB pwrites took 0.5-3.8 s for 2 GiB, mapped 0.3-0.4 s; on memory this
// machine had just handed back, 3.8-4.9 s against 1.2-1.3 s). Without the blocks a mapped page
// could end the process on a full disk, so positioned writes of a block buffer instead.
class RangeSink {
  public:
    RangeSink(int fd, bool mapped, int64_t fileSize)
        : fd_(fd), mapped_(mapped), fileSize_(fileSize) {
        if (!mapped_) {
            block_.resize(readBlock);
        }
    }
    ~RangeSink() { unmap(); }
    RangeSink(const RangeSink &) = delete;
    RangeSink &operator=(const RangeSink &) = delete;

    // Room for the bytes at `at`, `max` lowered to what fits; nullptr when there is none.
    char *room(int64_t at, int32_t &max) {
        if (!mapped_) {
            max = std::min(max, static_cast<int32_t>(block_.size()));
            return block_.data();
        }
        if (window_ == nullptr || at < windowStart_ || at >= windowStart_ + windowLength_) {
            unmap();
            windowStart_ = at - at % page_;
            windowLength_ = std::min(mapWindow, fileSize_ - windowStart_);
            void *mapped = mmap(nullptr, static_cast<size_t>(windowLength_), PROT_READ | PROT_WRITE,
                                MAP_SHARED, fd_, static_cast<off_t>(windowStart_));
            if (mapped == MAP_FAILED) {
                return nullptr;
            }
            window_ = static_cast<char *>(mapped);
        }
        max = static_cast<int32_t>(std::min<int64_t>(max, windowStart_ + windowLength_ - at));
        return window_ + (at - windowStart_);
    }
    // Whether the `length` bytes put into the room for `at` are in the file.
    bool put(int64_t at, int32_t length) {
        return mapped_ || pwrite(fd_, block_.data(), static_cast<size_t>(length), at) == length;
    }

  private:
    void unmap() {
        if (window_ != nullptr) {
            munmap(window_, static_cast<size_t>(windowLength_));
            window_ = nullptr;
        }
    }

    int fd_;
    bool mapped_;
    int64_t fileSize_;
    int64_t page_ = sysconf(_SC_PAGESIZE);
    std::vector<char> block_;
    char *window_ = nullptr;
    int64_t windowStart_ = 0;
    int64_t windowLength_ = 0;
};

// A range still to fetch, and how its fetch went.
struct Segment {
    Range range;
    size_t index = 0; // its line in the status file
    bool claimed = false;
    std::optional<ExitCode> openFailure; // reported when it happened
    bool readFailed = false;
    bool writeFailed = false;
    Session *readBy = nullptr; // the connection whose read failed, for its reply
};

// One connection of the run, with the transfer of the range it opened first.
struct Connection {
    Session *session = nullptr;
    std::unique_ptr<Session> own; // every connection but the session's
    Segment *first = nullptr;
    FTPHandle *data = nullptr;
};

// Opens the transfer of `segment` over `session` from its position. Nothing when it is open;
// exitOk when the server refused the restart and `mustRestart` is false (the caller goes to
// one stream); otherwise the failure, reported.
std::optional<ExitCode> openRange(Session &session, Segment &segment, FTPHandle **data,
                                  const std::string &remote, const std::string &what,
                                  bool mustRestart) {
    FTPHandle *control = session.handle();
    control->fileBytes = -1;
    if (FTPAccess(control, data, remote.c_str(), FTPACCESS_RETR, 'I', segment.range.done) == 1) {
        return std::nullopt;
    }
    // An accepted restart has set the byte count to its offset.
    bool restartRefused = segment.range.done > 0 && control->fileBytes != segment.range.done;
    if (restartRefused && !mustRestart) {
        return exitOk;
    }
    return session.fail(what);
}

// Reads the range from its opened transfer into `fd` at its positions, its progress into the
// status file, and closes the transfer (a range that ends before the file does leaves the
// server's rest unread). False when the read or the write failed.
bool transfer(Segment &segment, FTPHandle *data, Session &session, RangeSink &sink, int statusFd) {
    Range &range = segment.range;
    int64_t lastStatus = range.done;
    while (range.done < range.end) {
        int32_t max = static_cast<int32_t>(
            std::min<int64_t>(range.end - range.done, static_cast<int64_t>(readBlock)));
        char *room = sink.room(range.done, max);
        if (room == nullptr) {
            segment.writeFailed = true;
            break;
        }
        int32_t got = FTPRead(data, room, max);
        if (got <= 0) {
            segment.readFailed = true;
            segment.readBy = &session;
            break;
        }
        if (!sink.put(range.done, got)) {
            segment.writeFailed = true;
            break;
        }
        range.done += got;
        if (range.done - lastStatus >= statusInterval) {
            writeRange(statusFd, segment.index, range);
            lastStatus = range.done;
        }
    }
    writeRange(statusFd, segment.index, range);
    FTPClose(data);
    return !segment.readFailed && !segment.writeFailed;
}

// Hands out the ranges no connection has taken, until one has failed.
class RangeQueue {
  public:
    explicit RangeQueue(std::vector<Segment> &segments) : segments_(segments) {}

    Segment *next() {
        std::lock_guard<std::mutex> guard(lock_);
        for (Segment &segment : segments_) {
            if (!failed_ && !segment.claimed) {
                segment.claimed = true;
                return &segment;
            }
        }
        return nullptr;
    }
    void fail() {
        std::lock_guard<std::mutex> guard(lock_);
        failed_ = true;
    }

  private:
    std::mutex lock_;
    std::vector<Segment> &segments_;
    bool failed_ = false;
};

struct LocalTarget {
    int fd = -1;
    bool mapped = false;
    int64_t size = 0;
};

// Fetches the connection's first range, then ranges no other connection has taken.
void work(Connection &connection, RangeQueue &queue, const std::string &remote,
          const std::string &what, const LocalTarget &target, int statusFd) {
    Session &session = *connection.session;
    RangeSink sink(target.fd, target.mapped, target.size);
    Segment *segment = connection.first;
    FTPHandle *data = connection.data;
    connection.data = nullptr;
    while (segment != nullptr) {
        if (data == nullptr) {
            segment->openFailure = openRange(session, *segment, &data, remote, what, true);
            if (segment->openFailure) {
                queue.fail();
                return;
            }
        }
        if (!transfer(*segment, data, session, sink, statusFd)) {
            queue.fail();
            return;
        }
        data = nullptr;
        segment = queue.next();
    }
}

// Gives every range but the probe's a connection of its own and opens its transfer, all at
// once: a login can take a server tens of milliseconds. A connection the server does not take
// (many limit the connections from one address) is reported and left out; its range waits for
// one that is open.
std::vector<Connection> openOtherConnections(std::vector<Segment> &segments, const Segment &probe,
                                             Session &session, const std::string &folder,
                                             const std::string &remote, const std::string &what) {
    std::vector<Connection> connections;
    for (Segment &segment : segments) {
        if (&segment != &probe) {
            Connection connection;
            connection.own = std::make_unique<Session>(session.timeLimit());
            connection.session = connection.own.get();
            connection.first = &segment;
            connections.push_back(std::move(connection));
        }
    }
    std::vector<std::thread> threads;
    for (Connection &connection : connections) {
        threads.emplace_back([&connection, &session, &folder, &remote, &what] {
            Session &own = *connection.own;
            bool opened = own.connectLike(session) == exitOk && own.enterFolder(folder) == exitOk &&
                          !openRange(own, *connection.first, &connection.data, remote, what, true);
            if (!opened) {
                own.close();
                connection.first = nullptr;
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    std::erase_if(connections, [](const Connection &c) { return c.first == nullptr; });
    return connections;
}

void closeConnections(std::vector<Connection> &connections) {
    for (Connection &connection : connections) {
        if (connection.data != nullptr) {
            FTPClose(connection.data);
            connection.data = nullptr;
        }
        if (connection.own) {
            connection.own->close();
        }
    }
}

} // namespace

bool stoppedInSegments(const std::string &local) {
    return ::access(statusPath(local).c_str(), F_OK) == 0;
}

std::optional<ExitCode> getInSegments(Session &session, const std::string &remote,
                                      const std::string &local, const Invocation &invocation) {
    const std::string what = "get " + remote;
    FTPHandle *handle = session.handle();
    int64_t size = -1;
    if (FTPSize(handle, remote.c_str(), &size) != 1 || size <= 0) {
        return std::nullopt;
    }
    const std::string status = statusPath(local);
    std::vector<Range> ranges = invocation.resume ? readStatus(status, size) : std::vector<Range>{};
    const bool fromStatus = !ranges.empty();
    if (!fromStatus) {
        int64_t from = 0;
        if (invocation.resume) {
            struct stat info;
            from = ::stat(local.c_str(), &info) == 0 ? info.st_size : 0;
            if (from >= size) {
                return std::nullopt; // complete, or larger: one stream says which
            }
        }
        int count = invocation.segments;
        if ((size - from) / count < smallestRange) {
            count = static_cast<int>((size - from) / smallestRange);
        }
        if (count < 2) {
            return std::nullopt;
        }
        ranges = split(from, size, count);
    }

    std::vector<Segment> segments;
    for (size_t k = 0; k < ranges.size(); ++k) {
        if (ranges[k].done < ranges[k].end) {
            Segment segment;
            segment.range = ranges[k];
            segment.index = k;
            segments.push_back(segment);
        }
    }
    // The last range open goes over the session's own connection, and its restart is asked
    // for first: a server that refuses restarts is left to one stream before any other
    // connection is made or anything written. The other ranges get connections of their own.
    // Asked before any transfer is open: the folder the other connections go to.
    const std::string folder = session.currentFolder();
    Connection probe{&session, nullptr, &segments.back(), nullptr};
    if (std::optional<ExitCode> refused =
            openRange(session, *probe.first, &probe.data, remote, what, fromStatus)) {
        return *refused == exitOk ? std::nullopt : refused;
    }
    std::vector<Connection> connections =
        openOtherConnections(segments, *probe.first, session, folder, remote, what);
    connections.push_back(std::move(probe));
    for (Connection &connection : connections) {
        connection.first->claimed = true;
    }
    if (connections.size() < segments.size()) {
        reportError("note: " + what + ": going on over " + std::to_string(connections.size()) +
                    " of " + std::to_string(segments.size()) + " connections");
    }

    // Mapping the file takes reading as well as writing; a file only writable is written to.
    int flags = O_CREAT | (invocation.resume ? 0 : O_TRUNC);
    bool readable = true;
    int fd = ::open(local.c_str(), O_RDWR | flags, 0666);
    if (fd < 0 && errno == EACCES) {
        readable = false;
        fd = ::open(local.c_str(), O_WRONLY | flags, 0666);
    }
    int statusFlags = O_RDWR | O_CREAT | (fromStatus ? 0 : O_TRUNC);
    int statusFd = fd < 0 ? -1 : ::open(status.c_str(), statusFlags, 0666);
    if (fd < 0 || statusFd < 0) {
        reportError(what + ": cannot write " + printable(fd < 0 ? local : status, stderr));
        closeConnections(connections);
        if (fd >= 0) {
            ::close(fd);
        }
        return exitFailed;
    }
    // The file has its whole size from here on: the status file, removed once every range is
    // in, is what tells a stopped run's file from a whole one.
    const LocalTarget target{fd, readable && fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0,
                             size};
    bool statusWritten = writeHeader(statusFd, size, ranges.size());
    for (size_t k = 0; statusWritten && k < ranges.size(); ++k) {
        statusWritten = writeRange(statusFd, k, ranges[k]);
    }

    auto began = std::chrono::steady_clock::now();
    RangeQueue queue(segments);
    std::vector<std::thread> threads;
    for (Connection &connection : connections) {
        threads.emplace_back(work, std::ref(connection), std::ref(queue), std::cref(remote),
                             std::cref(what), std::cref(target), statusFd);
    }
    for (std::thread &thread : threads) {
        thread.join();
    }

    ExitCode code = exitOk;
    int64_t received = 0;
    for (Segment &segment : segments) {
        received += segment.range.done - ranges[segment.index].done;
        if (code != exitOk) {
            continue;
        }
        if (segment.openFailure) {
            code = *segment.openFailure; // reported as it failed
        } else if (segment.writeFailed) {
            reportError(what + ": cannot write " + printable(local, stderr));
            code = exitFailed;
        } else if (segment.readFailed) {
            code = segment.readBy->fail(what + " (bytes " + std::to_string(segment.range.start) +
                                        " to " + std::to_string(segment.range.end) + ")");
        }
    }
    struct stat info;
    if (code == exitOk && (::fstat(fd, &info) != 0 || info.st_size != size)) {
        reportError(what + ": " + printable(local, stderr) + " is not " + std::to_string(size) +
                    " bytes long");
        code = exitFailed;
    }
    ::close(statusFd);
    if (::close(fd) != 0 && code == exitOk) {
        reportError(what + ": cannot write " + printable(local, stderr));
        code = exitFailed;
    }
    if (code == exitOk) {
        ::unlink(status.c_str());
    } else if (!statusWritten) {
        reportError(what + ": cannot record the progress in " + printable(status, stderr));
    }
    closeConnections(connections);
    if (code == exitOk && !invocation.quiet) {
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::fprintf(stderr, "%lld bytes received in %.2f s over %zu connections\n",
                     static_cast<long long>(received), seconds, connections.size());
    }
    return code;
}

} // namespace cli

#include "engine/file_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/local_open.h"
#include "engine/segments.h"
#include "skiff/engine/local_tree.hpp"

namespace skiff::engine {

namespace {

class descriptor {
  public:
    explicit descriptor(int fd) noexcept : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    int get() const noexcept { return fd_; }

  private:
    int fd_;
};

// SIZE as an untrusted number: nothing when the server gives none, never a negative one.
std::optional<int64_t> remote_size(session &connection, const std::string &remote) {
    std::optional<int64_t> size = connection.size(remote);
    if (size && *size < 0) {
        throw error(errc::protocol, 0, "SIZE " + remote + " gave a negative size");
    }
    return size;
}

void write_all(int fd, const std::byte *bytes, std::size_t length, const std::string &what) {
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            raise_local("cannot write " + what, errno);
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Where a type I get reads through FTPReadToFile: the bytes go from the socket into the file
// at their place (through the library's pipe in the clear), never through a block of ours.
// Counted and checked against SIZE as they come: never written past it.
void receive_into(transfer &reading, int file, const std::string &part, int64_t &at,
                  std::optional<int64_t> size, const job &work, work_context &context) {
    for (;;) {
        throw_if_stopped(context.stop);
        int64_t want = static_cast<int64_t>(write_block);
        if (size) {
            want = std::min(want, *size - at);
        }
        if (want == 0) {
            // All that SIZE gave is in: more is a SIZE smaller than the file, or a restart the
            // server ignored.
            std::byte beyond[1];
            if (reading.read(beyond) > 0) {
                throw error(errc::protocol, 0,
                            "get " + work.remote + ": more data than the " + std::to_string(*size) +
                                " bytes SIZE gave (a wrong size, or a restart the server ignored)");
            }
            return;
        }
        std::size_t got = 0;
        try {
            got = reading.read_into(file, at, static_cast<std::size_t>(want));
        } catch (const error &failed) {
            if (failed.kind() == errc::local) {
                raise_local("cannot write " + part, failed.detail());
            }
            throw; // what came before the break is in the part file for the resume
        }
        if (got == 0) {
            return;
        }
        at += static_cast<int64_t>(got);
        context.moved(static_cast<int64_t>(got));
    }
}

// Where a type A get reads: its lines change their ends, so they pass through a block.
void receive_lines(transfer &reading, int file, const std::string &part, int64_t &at,
                   work_context &context) {
    std::vector<std::byte> block(write_block);
    for (bool ended = false; !ended;) {
        throw_if_stopped(context.stop);
        std::size_t filled = 0;
        auto keep = [&] {
            write_all(file, block.data(), filled, part);
            at += static_cast<int64_t>(filled);
            context.moved(static_cast<int64_t>(filled));
        };
        try {
            ended = fill_block(reading, block, block.size(), filled);
        } catch (const error &) {
            keep(); // what came before the break is kept for the resume
            throw;
        }
        keep();
    }
}

void get_whole(job &work, work_context &context, std::optional<int64_t> size) {
    local_place place = open_place(work.local_folder, work.local);
    const std::string part = part_name_of(place.name());
    // A part begun in ranges has gaps that only its status tells from bytes: one stream must
    // not go on from its end.
    if (work.resume &&
        entry_at(place.folder(), status_name_of(place.name())).kind != local_kind::missing) {
        throw error(errc::usage, 0,
                    "get " + work.remote +
                        ": stopped in ranges, which only a binary get in ranges can resume");
    }
    int64_t offset = 0;
    // No O_APPEND: the bytes are written at their place, which an appending file refuses.
    int flags = O_WRONLY | O_CREAT | (work.resume ? 0 : O_TRUNC);
    descriptor file(open_in(place, part, flags, 0666));
    if (file.get() < 0) {
        raise_local("cannot write " + part, errno);
    }
    struct stat info;
    if (work.resume && fstat(file.get(), &info) == 0) {
        offset = info.st_size;
    }
    if (size && work.type == 'I' && offset > *size) {
        throw error(errc::usage, 0,
                    "get " + work.remote + ": " + part + " is larger than the remote file");
    }
    const bool checked = size.has_value() && work.type == 'I';
    int64_t at = offset;
    // A fresh get that fails before its first byte leaves no part file behind.
    struct unlink_if_empty {
        const local_place &place;
        const std::string &part;
        const int64_t &at;
        bool armed;
        ~unlink_if_empty() {
            if (armed && at == 0) {
                unlinkat(place.folder(), part.c_str(), 0);
            }
        }
    } cleanup{place, part, at, !work.resume};
    if (!(checked && offset == *size)) {
        transfer reading = context.connection.open_read(work.remote, work.type, offset);
        if (work.type == 'I') {
            receive_into(reading, file.get(), part, at, size, work, context);
        } else {
            receive_lines(reading, file.get(), part, at, context);
        }
        reading.close();
    }
    if (checked && at != *size) {
        throw error(errc::closed, 0,
                    "get " + work.remote + ": got " + std::to_string(at) + " of " +
                        std::to_string(*size) + " bytes");
    }
    if (renameat(place.folder(), part.c_str(), place.folder(), place.name().c_str()) != 0) {
        raise_local("cannot rename " + part + " to " + place.name(), errno);
    }
    cleanup.armed = false;
}

void put_whole(job &work, work_context &context) {
    local_place place = open_place(work.local_folder, work.local);
    descriptor file(open_in(place, place.name(), O_RDONLY));
    struct stat info;
    if (file.get() < 0 || fstat(file.get(), &info) != 0) {
        raise_local("cannot read " + work.local.string(), errno);
    }
    if (!S_ISREG(info.st_mode)) {
        throw error(errc::usage, 0, work.local.string() + " is not a regular file");
    }
    int64_t offset = 0;
    if (work.resume) {
        std::optional<int64_t> there = remote_size(context.connection, work.remote);
        offset = there.value_or(0);
        if (offset > info.st_size) {
            throw error(errc::usage, 0,
                        "put " + work.remote + ": the remote file is larger than the local one");
        }
        if (offset == info.st_size) {
            return;
        }
    }
    transfer writing = context.connection.open_write(work.remote, work.type, offset);
    std::vector<std::byte> block(write_block);
    for (int64_t at = offset;;) {
        throw_if_stopped(context.stop);
        ssize_t n = pread(file.get(), block.data(), block.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            raise_local("cannot read " + work.local.string(), errno);
        }
        if (n == 0) {
            break;
        }
        writing.write(std::span<const std::byte>(block.data(), static_cast<std::size_t>(n)));
        at += n;
        context.moved(n);
    }
    writing.close();
}

void set_local_time(const job &work) {
    local_place place = open_place(work.local_folder, work.local);
    timespec times[2] = {{0, UTIME_OMIT}, {work.time.time_since_epoch().count(), 0}};
    if (utimensat(place.folder(), place.name().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        raise_local("cannot set the time of " + work.local.string(), errno);
    }
}

// Whether the job moves nothing: the digests agree, or the server has none (size and time
// then stand, as without the compare). The verdict goes to the caller.
bool sameContent(const job &work, work_context &context) {
    local_place place = open_place(work.local_folder, work.local);
    descriptor file(open_in(place, place.name(), O_RDONLY));
    const digest_verdict verdict =
        file.get() < 0
            ? digest_verdict::failed
            : compare_digests(context.connection.native_handle(), work.remote, file.get());
    if (context.compared) {
        context.compared(verdict);
    }
    return verdict == digest_verdict::same || verdict == digest_verdict::unavailable;
}

} // namespace

bool fill_block(transfer &reading, std::span<std::byte> block, std::size_t want,
                std::size_t &filled) {
    while (filled < want) {
        std::size_t n = reading.read(block.subspan(filled, want - filled));
        if (n == 0) {
            return true;
        }
        filled += n;
    }
    return false;
}

void throw_if_stopped(const std::stop_token &stop) {
    if (stop.stop_requested()) {
        throw error(errc::aborted, 0, "stopped");
    }
}

job_end run_job(job &work, work_context &context) {
    switch (work.kind) {
    case job_kind::get: {
        if (work.unless_same_digest && sameContent(work, context)) {
            return job_end::ended;
        }
        std::optional<int64_t> size = remote_size(context.connection, work.remote);
        if (size && work.type == 'I' && (work.segments > 1 || work.resume)) {
            if (std::optional<job_end> segmented = get_in_segments(work, context, *size)) {
                return *segmented;
            }
        }
        get_whole(work, context, size);
        return job_end::ended;
    }
    case job_kind::get_range:
        get_range(work, context);
        return job_end::ended;
    case job_kind::put:
        if (work.unless_same_digest && sameContent(work, context)) {
            return job_end::ended;
        }
        put_whole(work, context);
        return job_end::ended;
    case job_kind::make_folder:
        context.connection.mkdir(work.remote);
        return job_end::ended;
    case job_kind::remove:
        context.connection.remove(work.remote);
        return job_end::ended;
    case job_kind::set_time:
        set_local_time(work);
        return job_end::ended;
    case job_kind::call:
        if (!work.steps) {
            throw error(errc::usage, 0, "a call job without steps");
        }
        work.steps(context.connection, context.attempt);
        return job_end::ended;
    }
    throw error(errc::usage, 0, "unknown job kind");
}

} // namespace skiff::engine

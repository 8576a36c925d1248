#include "engine/segments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "skiff/engine/local_tree.hpp"

namespace skiff::engine {

namespace {

// The status is written after every this many bytes of a range, so a stop repeats little.
constexpr int64_t status_interval = 8 << 20;

// The most one receive of a range moves into the part file (the library's pipe holds as
// much). 2 GiB in 4 and 8 ranges, spliced: 0.48-0.80 CPU s/GiB a MiB at a time, 0.73-0.88 at
// 256 KiB, 1.6-1.7 at 64 KiB; received into 16 KiB blocks, each a positioned write, 3.1-3.7.
constexpr int64_t receive_block = 1 << 20;

bool write_all_at(int fd, const std::byte *bytes, std::size_t length, int64_t at) {
    while (length > 0) {
        ssize_t written = pwrite(fd, bytes, length, static_cast<off_t>(at));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        at += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// At most `limit` bytes of the file; more than that is not a file of ours.
std::optional<std::string> read_small(int fd, std::size_t limit) {
    std::string bytes(limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n =
            pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    if (filled > limit) {
        return std::nullopt;
    }
    bytes.resize(filled);
    return bytes;
}

constexpr std::size_t largest_status = status_header_width + most_ranges * status_line_width;

// The ranges of a status file of ours at `name` for a file of `size` bytes.
std::optional<std::vector<byte_range>> read_status(const local_place &place,
                                                   const std::string &name, int64_t size) {
    int fd = open_in(place, name, O_RDONLY);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> bytes = read_small(fd, largest_status);
    close(fd);
    return bytes ? parse_status(*bytes, size) : std::nullopt;
}

bool same_file(int fd, const local_place &place, const std::string &name) {
    struct stat opened, named;
    return fstat(fd, &opened) == 0 &&
           fstatat(place.folder(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void write_status_line(const segmented_file &file, std::size_t index, const byte_range &range) {
    if (file.status >= 0) {
        std::string line = status_line(range);
        write_all_at(file.status, reinterpret_cast<const std::byte *>(line.data()), line.size(),
                     static_cast<int64_t>(status_line_offset(index)));
    }
}

std::vector<byte_range> split(int64_t size, int count) {
    std::vector<byte_range> ranges;
    int64_t length = size / count;
    for (int k = 0; k < count; k++) {
        int64_t start = k * length;
        int64_t end = k + 1 == count ? size : start + length;
        ranges.push_back({start, end, start});
    }
    return ranges;
}

// Receives range `index` from `reading` (opened at its position) straight into the part file
// at the range's place, through the library's pipe where the data is in the clear. 2 GiB from
// vsftpd into a new file on ext4, from the same memory state each run: 4 readers receiving 1
// MiB blocks and writing them with pwrite took 2.08 s at 3.70 CPU s/GiB (8 readers 3.09 s at
// 9.49), splicing at each range's offset 0.70 s at 1.02 (8: 0.63 s at 1.86).
void read_range(segmented_file &file, std::size_t index, transfer &reading, work_context &context) {
    byte_range range;
    {
        std::lock_guard guard(file.lock);
        range = file.ranges[index];
    }
    int64_t last_status = range.done;
    while (range.done < range.end) {
        throw_if_stopped(context.stop);
        {
            std::lock_guard guard(file.lock);
            if (file.failed) {
                throw error(errc::aborted, 0, "another range failed");
            }
        }
        // Never past the range's end: the next range's bytes are that range's to write.
        std::size_t want =
            static_cast<std::size_t>(std::min<int64_t>(receive_block, range.end - range.done));
        std::size_t got = 0;
        try {
            got = reading.read_into(file.part, range.done, want);
        } catch (const error &failed) {
            write_status_line(file, index, range); // what came before the break is kept
            if (failed.kind() == errc::local) {
                raise_local("cannot write " + part_name_of(file.place.name()), failed.detail());
            }
            throw;
        }
        if (got == 0) {
            break;
        }
        range.done += static_cast<int64_t>(got);
        {
            std::lock_guard guard(file.lock);
            file.ranges[index].done = range.done;
            file.bytes += static_cast<int64_t>(got);
        }
        context.moved(static_cast<int64_t>(got));
        if (range.done - last_status >= status_interval) {
            write_status_line(file, index, range);
            last_status = range.done;
        }
    }
    write_status_line(file, index, range);
    if (range.done < range.end) {
        throw error(errc::closed, 0,
                    "get " + file.remote + ": the data ended at byte " +
                        std::to_string(range.done) + " of the range to " +
                        std::to_string(range.end));
    }
    if (range.end == file.size) {
        // The last range reads to the end of the data: more than the size is a SIZE smaller
        // than the file, or a restart the server took but did not make.
        std::byte beyond[1];
        if (reading.read(beyond) > 0) {
            throw error(errc::protocol, 0,
                        "get " + file.remote + ": more data than the " + std::to_string(file.size) +
                            " bytes SIZE gave (a wrong size, or a restart the server ignored)");
        }
        reading.close(); // the server's word that the file is whole
    }
    // A range that ends before the file does leaves the server's rest unread; the transfer's
    // close ends it.
}

void remove_in(const local_place &place, const std::string &name) {
    unlinkat(place.folder(), name.c_str(), 0);
}

// Renames the whole part file over the target and removes the status file (only when it is
// still the file this get wrote).
void finalize(segmented_file &file) {
    const std::string &name = file.place.name();
    const std::string part = part_name_of(name);
    struct stat info;
    if (fstat(file.part, &info) != 0 || info.st_size != file.size) {
        throw error(errc::local, 0,
                    "get " + file.remote + ": " + part + " is not " + std::to_string(file.size) +
                        " bytes long");
    }
    if (renameat(file.place.folder(), part.c_str(), file.place.folder(), name.c_str()) != 0) {
        raise_local("cannot rename " + part + " to " + name, errno);
    }
    const std::string status = status_name_of(name);
    if (file.status >= 0 && same_file(file.status, file.place, status)) {
        remove_in(file.place, status);
    }
}

} // namespace

segmented_file::~segmented_file() {
    if (part >= 0) {
        close(part);
    }
    if (status >= 0) {
        close(status);
    }
}

std::optional<job_end> get_in_segments(job &work, work_context &context, int64_t size) {
    auto file = std::make_shared<segmented_file>();
    file->remote = work.remote;
    file->size = size;
    file->place = open_place(work.local_folder, work.local);
    const std::string name = file->place.name();
    const std::string part = part_name_of(name);
    const std::string status = status_name_of(name);
    std::optional<std::vector<byte_range>> stopped;
    if (work.resume) {
        stopped = read_status(file->place, status, size);
    }
    if (stopped) {
        file->part = open_in(file->place, part, O_RDWR);
        if (file->part < 0) {
            stopped.reset(); // a status without its part file: start afresh
        } else {
            file->status = open_in(file->place, status, O_RDWR);
        }
    }
    // -C on a get that stopped as one stream: its bytes are kept and only the rest comes, in
    // ranges. They are in the part file when the engine's one stream wrote them (a part
    // without a status beside it is always one stream's: a get in ranges that keeps no status
    // leaves no part), else under the name, which then becomes the part file until it is
    // whole. A part beside a status that is not this get's has gaps and is never taken.
    int64_t have = 0;
    bool part_in_hand = false;
    if (!stopped && work.resume) {
        auto begun_size = [&](const std::string &local_name) -> int64_t {
            struct stat local;
            if (fstatat(file->place.folder(), local_name.c_str(), &local, AT_SYMLINK_NOFOLLOW) ==
                    0 &&
                S_ISREG(local.st_mode) && local.st_size > 0 && local.st_size < size) {
                return local.st_size;
            }
            return 0;
        };
        if (entry_at(file->place.folder(), status).kind == local_kind::missing) {
            have = begun_size(part);
        }
        part_in_hand = have > 0;
        if (!part_in_hand) {
            have = begun_size(name);
        }
    }
    if (!stopped) {
        int count = std::min<int64_t>(
            {work.segments, (size - have) / smallest_range, static_cast<int64_t>(most_ranges)});
        if (work.segments < 2 || work.type != 'I' || count < 2) {
            return std::nullopt;
        }
        file->ranges = split(size - have, count);
        for (byte_range &range : file->ranges) {
            range.start += have;
            range.end += have;
            range.done += have;
        }
        if (have > 0) {
            file->ranges.insert(file->ranges.begin(), byte_range{0, have, have});
        }
    } else {
        file->ranges = *stopped;
    }

    std::vector<std::size_t> open_ranges;
    for (std::size_t k = 0; k < file->ranges.size(); k++) {
        if (file->ranges[k].done < file->ranges[k].end) {
            open_ranges.push_back(k);
        }
    }
    if (open_ranges.empty()) {
        // Every range came in before the rename: only the rename is left.
        finalize(*file);
        return job_end::ended;
    }

    // The last open range's restart is asked for first, on this connection: a server that
    // refuses restarts leaves a fresh get to one stream before anything is written.
    const std::size_t probe = open_ranges.back();
    transfer reading;
    try {
        reading = context.connection.open_read(work.remote, 'I', file->ranges[probe].done);
    } catch (const error &refused) {
        if (!stopped && refused.kind() == errc::refused && refused.reply_code() >= 500) {
            return std::nullopt;
        }
        throw;
    }

    if (!stopped) {
        // A part file of an earlier get is ours; a status-like file of another name is never
        // touched: this get then goes without one and cannot be resumed in ranges.
        if (!part_in_hand) {
            remove_in(file->place, part);
        }
        if (have > 0 && !part_in_hand &&
            renameat(file->place.folder(), name.c_str(), file->place.folder(), part.c_str()) != 0) {
            raise_local("cannot resume " + name, errno);
        }
        file->part = have > 0 ? open_in(file->place, part, O_RDWR)
                              : open_in(file->place, part, O_RDWR | O_CREAT | O_EXCL, 0666);
        if (file->part < 0) {
            raise_local("cannot create " + part, errno);
        }
        if (read_status(file->place, status, size) ||
            faccessat(file->place.folder(), status.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
            remove_in(file->place, status);
            file->status = open_in(file->place, status, O_RDWR | O_CREAT | O_EXCL, 0666);
        }
        if (file->status >= 0) {
            std::string header = status_header(size, file->ranges.size());
            write_all_at(file->status, reinterpret_cast<const std::byte *>(header.data()),
                         header.size(), 0);
            for (std::size_t k = 0; k < file->ranges.size(); k++) {
                write_status_line(*file, k, file->ranges[k]);
            }
        }
    }

    file->ranges_open = open_ranges.size();
    file->finished = context.finished_later;
    for (std::size_t k : open_ranges) {
        if (k == probe) {
            continue;
        }
        job range;
        range.kind = job_kind::get_range;
        range.remote = work.remote;
        range.local = work.local;
        range.offset = file->ranges[k].start;
        range.length = file->ranges[k].end - file->ranges[k].start;
        range.file = file;
        range.range = k;
        context.enqueue(std::move(range));
    }
    // This job goes on as the probed range's job, so that its retries work like the others'.
    work.kind = job_kind::get_range;
    work.file = file;
    work.range = probe;
    work.offset = file->ranges[probe].start;
    work.length = file->ranges[probe].end - work.offset;
    read_range(*file, probe, reading, context);
    return job_end::continues;
}

void get_range(job &work, work_context &context) {
    segmented_file &file = *work.file;
    int64_t from = 0;
    {
        std::lock_guard guard(file.lock);
        if (file.failed) {
            return; // the file failed already: nothing to fetch
        }
        from = file.ranges[work.range].done;
        if (from == file.ranges[work.range].end) {
            return;
        }
    }
    transfer reading = context.connection.open_read(work.remote, 'I', from);
    read_range(file, work.range, reading, context);
}

void range_ended(segmented_file &file, const failure *failed) {
    bool last = false;
    {
        std::lock_guard guard(file.lock);
        if (failed != nullptr && !file.failed) {
            file.failed = *failed;
        }
        last = --file.ranges_open == 0;
    }
    if (!last) {
        return;
    }
    failure ended = file.failed.value_or(failure{});
    const std::string part = part_name_of(file.place.name());
    if (file.failed && file.status < 0 && file.part >= 0 &&
        same_file(file.part, file.place, part)) {
        // Without a status the gaps between its ranges cannot be told from bytes: a resume
        // from the part's end would keep them as zeros.
        remove_in(file.place, part);
    }
    if (!file.failed) {
        result<void> renamed = attempt([&] { finalize(file); });
        if (!renamed) {
            ended = renamed.error();
        }
    }
    if (file.finished) {
        file.finished(ended, file.bytes);
    }
}

} // namespace skiff::engine

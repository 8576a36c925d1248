// Local files over POSIX descriptors. FWrite to a regular file opened for writing holds bytes
// back and writes them out in large blocks (Flush, Seek, FRead and Close write out what is
// held); to anything else it writes at once, so a pipe's reader sees every block as it comes.
// Locks and open files hold their file in a table keyed by device and inode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "skiff/host/dos.h"

namespace {

using FileKey = std::pair<dev_t, ino_t>;

// How a file is held: any number of shared locks, or one exclusive lock.
struct Holders {
    int32_t shared = 0;
    bool exclusive = false;
};

std::mutex lockTableLock;
std::map<FileKey, Holders> lockTable;

bool takeLock(const FileKey &key, bool exclusive) {
    std::lock_guard<std::mutex> guard(lockTableLock);
    Holders &holders = lockTable[key];
    if (holders.exclusive || (exclusive && holders.shared > 0)) {
        if (!holders.exclusive && holders.shared == 0) {
            lockTable.erase(key);
        }
        return false;
    }
    if (exclusive) {
        holders.exclusive = true;
    } else {
        holders.shared++;
    }
    return true;
}

void dropLock(const FileKey &key, bool exclusive) {
    std::lock_guard<std::mutex> guard(lockTableLock);
    auto entry = lockTable.find(key);
    if (entry == lockTable.end()) {
        return;
    }
    if (exclusive) {
        entry->second.exclusive = false;
    } else {
        entry->second.shared--;
    }
    if (!entry->second.exclusive && entry->second.shared <= 0) {
        lockTable.erase(entry);
    }
}

// Moves all `length` bytes unless the end of the file or an error comes first;
// the count moved, or -1 on error.
template <typename Transfer> int64_t moveAll(Transfer transfer, uint64_t length) {
    uint64_t moved = 0;
    while (moved < length) {
        ssize_t step = transfer(moved, length - moved);
        if (step < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (step == 0) {
            break;
        }
        moved += static_cast<uint64_t>(step);
    }
    return static_cast<int64_t>(moved);
}

// The byte count of a block transfer whose block count fits the int32_t result.
bool blockBytes(uint32_t blockLength, uint32_t blocks, uint64_t *bytes) {
    if (blocks > INT32_MAX) {
        errno = EINVAL;
        return false;
    }
    *bytes = static_cast<uint64_t>(blockLength) * blocks;
    return true;
}

} // namespace

struct FileLock {
    std::string path;
    FileKey key;
    bool exclusive;
};

// What FWrite may hold back. The callers' blocks are not whole pages, and a write that ends
// inside a page costs the file system about half as much again per byte as one that fills its
// pages; much more than this no longer stays in the processor's caches between the copy in and
// the write out.
constexpr size_t heldCapacity = 64 * 1024;

struct FileHandle {
    int fd;
    FileLock *lock;       // how the file is held, released by Close
    bool holdsWrites;     // a regular file opened for writing
    char *held = nullptr; // heldCapacity bytes, from the first FWrite that holds some back
    size_t heldLength = 0;
};

namespace {

// A lock on the file `status` describes, or null (errno EBUSY) while it is held otherwise.
FileLock *lockFile(const char *name, const struct stat &status, bool exclusive) {
    auto *lock = new (std::nothrow) FileLock{name, {status.st_dev, status.st_ino}, exclusive};
    if (lock == nullptr) {
        return nullptr;
    }
    if (!takeLock(lock->key, exclusive)) {
        delete lock;
        errno = EBUSY;
        return nullptr;
    }
    return lock;
}

} // namespace

// An open file holds its name as a lock does: shared for reading, exclusive for writing.
extern "C" FileHandle *Open(const char *name, int32_t mode) {
    if (name == nullptr) {
        return nullptr;
    }
    if (mode != MODE_OLDFILE && mode != MODE_NEWFILE) {
        errno = EINVAL;
        return nullptr;
    }
    bool newFile = mode == MODE_NEWFILE;
    // Emptied only once it is held, so that a file in use elsewhere keeps its content. A pipe
    // or device is opened for writing only: holding a pipe's read end too would hide a reader
    // that went away, and the writer would never see its write fail.
    int flags = newFile ? O_RDWR | O_CREAT : O_RDONLY;
    struct stat before;
    if (newFile && ::stat(name, &before) == 0 && !S_ISREG(before.st_mode) &&
        !S_ISDIR(before.st_mode)) {
        flags = O_WRONLY;
    }
    int fd = ::open(name, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat status {}; // zero where fstat fails: no regular file, nothing locked
    FileLock *lock = nullptr;
    if (::fstat(fd, &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            errno = EISDIR; // a folder opens for reading under POSIX, but it is not a file
        } else {
            lock = lockFile(name, status, newFile);
        }
    }
    bool writesFile = newFile && S_ISREG(status.st_mode);
    auto *file = lock != nullptr ? new (std::nothrow) FileHandle{fd, lock, writesFile} : nullptr;
    // An empty file is not truncated again: on ext4 a truncation to 0 makes the close start
    // writing the whole new content out (its guard for files replaced by truncating), which
    // held a 1 GiB download's close for a quarter of a second.
    if (file == nullptr || (writesFile && status.st_size > 0 && ::ftruncate(fd, 0) != 0)) {
        int saved = errno;
        delete file;
        UnLock(lock);
        ::close(fd);
        errno = saved;
        return nullptr;
    }
    return file;
}

namespace {

// Writes out the held bytes; false when not all of them reached the file. The rest are then
// dropped, and errno tells why (ENOSPC for a file that took no more without saying why).
bool writeHeld(FileHandle *file) {
    size_t length = file->heldLength;
    file->heldLength = 0;
    if (length == 0) {
        return true;
    }
    int64_t moved = moveAll(
        [&](uint64_t done, uint64_t left) { return ::write(file->fd, file->held + done, left); },
        length);
    if (moved == static_cast<int64_t>(length)) {
        return true;
    }
    if (moved >= 0) {
        errno = ENOSPC;
    }
    return false;
}

// Takes `length` bytes into the held block, writing it out whenever it is full; false when
// that failed.
bool holdBack(FileHandle *file, const char *bytes, uint64_t length) {
    while (length > 0) {
        size_t take =
            static_cast<size_t>(std::min<uint64_t>(length, heldCapacity - file->heldLength));
        std::memcpy(file->held + file->heldLength, bytes, take);
        file->heldLength += take;
        bytes += take;
        length -= take;
        if (file->heldLength == heldCapacity && !writeHeld(file)) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int32_t Flush(FileHandle *file) {
    if (file == nullptr) {
        return 0;
    }
    return writeHeld(file) ? 1 : 0;
}

extern "C" void Close(FileHandle *file) {
    if (file == nullptr) {
        return;
    }
    writeHeld(file);
    delete[] file->held;
    ::close(file->fd);
    UnLock(file->lock);
    delete file;
}

extern "C" FileLock *Lock(const char *name, int32_t accessMode) {
    if (name == nullptr || (accessMode != ACCESS_READ && accessMode != ACCESS_WRITE)) {
        return nullptr;
    }
    struct stat status;
    if (::stat(name, &status) != 0) {
        return nullptr;
    }
    return lockFile(name, status, accessMode == ACCESS_WRITE);
}

extern "C" void UnLock(FileLock *lock) {
    if (lock == nullptr) {
        return;
    }
    dropLock(lock->key, lock->exclusive);
    delete lock;
}

extern "C" FileHandle *OpenFromLock(FileLock *lock) {
    if (lock == nullptr) {
        return nullptr;
    }
    auto *file = new (std::nothrow) FileHandle{-1, nullptr, false};
    if (file == nullptr) {
        return nullptr;
    }
    file->fd = ::open(lock->path.c_str(), (lock->exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    struct stat status;
    // The name may have been replaced since it was locked: only the locked file will do.
    if (file->fd < 0 || ::fstat(file->fd, &status) != 0 ||
        FileKey{status.st_dev, status.st_ino} != lock->key) {
        if (file->fd >= 0) {
            ::close(file->fd);
        }
        delete file;
        return nullptr;
    }
    file->lock = lock;
    file->holdsWrites = lock->exclusive && S_ISREG(status.st_mode);
    return file;
}

extern "C" int64_t Seek(FileHandle *file, int64_t position, int32_t offsetMode) {
    if (file == nullptr) {
        return -1;
    }
    int whence;
    switch (offsetMode) {
    case OFFSET_BEGINNING:
        whence = SEEK_SET;
        break;
    case OFFSET_CURRENT:
        whence = SEEK_CUR;
        break;
    case OFFSET_END:
        whence = SEEK_END;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    if (!writeHeld(file)) {
        return -1;
    }
    off_t previous = ::lseek(file->fd, 0, SEEK_CUR);
    if (previous < 0 || ::lseek(file->fd, position, whence) < 0) {
        return -1;
    }
    return previous;
}

extern "C" int32_t FRead(FileHandle *file, void *buffer, uint32_t blockLength, uint32_t blocks) {
    uint64_t length;
    if (file == nullptr || !blockBytes(blockLength, blocks, &length)) {
        return -1;
    }
    if (!writeHeld(file)) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    auto *bytes = static_cast<char *>(buffer);
    int64_t moved = moveAll(
        [&](uint64_t done, uint64_t left) { return ::read(file->fd, bytes + done, left); }, length);
    return moved < 0 ? -1 : static_cast<int32_t>(static_cast<uint64_t>(moved) / blockLength);
}

extern "C" int32_t FWrite(FileHandle *file, const void *buffer, uint32_t blockLength,
                          uint32_t blocks) {
    uint64_t length;
    if (file == nullptr || !blockBytes(blockLength, blocks, &length)) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    auto *bytes = static_cast<const char *>(buffer);
    if (file->holdsWrites && file->held == nullptr) {
        // Without the memory the bytes go out at once.
        file->held = new (std::nothrow) char[heldCapacity];
    }
    if (file->holdsWrites && file->held != nullptr) {
        return holdBack(file, bytes, length) ? static_cast<int32_t>(blocks) : -1;
    }
    int64_t moved =
        moveAll([&](uint64_t done, uint64_t left) { return ::write(file->fd, bytes + done, left); },
                length);
    return moved < 0 ? -1 : static_cast<int32_t>(static_cast<uint64_t>(moved) / blockLength);
}

extern "C" int32_t FileDescriptor(FileHandle *file) {
    struct stat status;
    if (file == nullptr || ::fstat(file->fd, &status) != 0) {
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return writeHeld(file) ? file->fd : -1;
}

extern "C" int32_t MakePipe(int32_t ends[2], int32_t room) {
    int descriptors[2];
    if (ends == nullptr || ::pipe2(descriptors, O_CLOEXEC) != 0) {
        return 0;
    }
    // A smaller pipe still works, in more moves.
    if (room > 0) {
        ::fcntl(descriptors[1], F_SETPIPE_SZ, room);
    }
    ends[0] = descriptors[0];
    ends[1] = descriptors[1];
    return 1;
}

extern "C" void ClosePipe(int32_t ends[2]) {
    if (ends == nullptr) {
        return;
    }
    for (int end = 0; end < 2; end++) {
        if (ends[end] >= 0) {
            ::close(ends[end]);
            ends[end] = -1;
        }
    }
}

extern "C" int32_t FWriteFromPipe(FileHandle *file, int32_t pipe, int32_t length) {
    if (file == nullptr || length < 0) {
        errno = EINVAL;
        return 0;
    }
    if (!writeHeld(file)) {
        return 0;
    }
    // Non-blocking on the pipe's side: a pipe holding less than asked fails (EAGAIN) instead
    // of waiting for bytes that never come.
    int64_t moved = moveAll(
        [&](uint64_t, uint64_t left) {
            return ::splice(pipe, nullptr, file->fd, nullptr, left,
                            SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        },
        static_cast<uint64_t>(length));
    if (moved == length) {
        return 1;
    }
    if (moved >= 0) {
        errno = ENOSPC;
    }
    return 0;
}

namespace {

// Positioned writers of one file take turns here, asleep, rather than in the kernel: a file
// system takes one buffered write into a file at a time, and ext4's lock spins its waiters (8
// ranges of a download spliced into one file spent 61% of their CPU in rwsem_spin_on_owner
// and osq_lock). 2 GiB in 4 ranges took 2.4-3.5 CPU s without turns and 1.0-1.3 with them (8
// ranges: 4.9-7.3 and 1.0-1.4), the wall time 0.80-1.07 s against 0.87-1.14 (8: 0.86-1.11,
// 0.98-1.27); a mutex that spins a little first (glibc's adaptive one) did no better. Files
// share a turn when their inodes meet in this table, which costs only their concurrency.
constexpr std::size_t kWriterTurns = 64;
std::mutex writerTurns[kWriterTurns];

std::mutex &writerTurnOf(int32_t file) {
    struct stat status;
    if (::fstat(file, &status) != 0) {
        return writerTurns[0];
    }
    return writerTurns[(static_cast<std::size_t>(status.st_ino) * 31 +
                        static_cast<std::size_t>(status.st_dev)) %
                       kWriterTurns];
}

// Whether a positioned move took all `length` bytes; errno says why not.
template <typename Move>
int32_t moveAllAt(int32_t file, Move move, int32_t length, int64_t position) {
    if (length < 0 || position < 0) {
        errno = EINVAL;
        return 0;
    }
    std::lock_guard<std::mutex> turn(writerTurnOf(file));
    int64_t moved = moveAll(
        [&](uint64_t done, uint64_t left) {
            return move(done, left, static_cast<off_t>(position + static_cast<int64_t>(done)));
        },
        static_cast<uint64_t>(length));
    if (moved == length) {
        return 1;
    }
    if (moved >= 0) {
        errno = ENOSPC;
    }
    return 0;
}

} // namespace

extern "C" int32_t WriteAt(int32_t file, const void *buffer, int32_t length, int64_t position) {
    auto *bytes = static_cast<const char *>(buffer);
    return moveAllAt(
        file,
        [&](uint64_t done, uint64_t left, off_t at) {
            return ::pwrite(file, bytes + done, left, at);
        },
        length, position);
}

extern "C" int32_t WriteFromPipeAt(int32_t file, int32_t pipe, int32_t length, int64_t position) {
    // Non-blocking on the pipe's side, as FWriteFromPipe.
    return moveAllAt(
        file,
        [&](uint64_t, uint64_t left, off_t at) {
            loff_t offset = at;
            return ::splice(pipe, nullptr, file, &offset, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        },
        length, position);
}

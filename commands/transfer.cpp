// Whole-file transfers, LIB_FTPGet and LIB_FTPPut (their contracts are in skiff.h).
#include "skiff/skiff.h"

#include <errno.h>
#include <stdio.h>

#include "control/abort.h"
#include "control/response.h"
#include "data/error_text.h"
#include "data/stream.h"
#include "skiff/host/dos.h"
#include "skiff/host/utility.h"

namespace {

constexpr int32_t kBlockSize = FTP_RESPONSE_SIZE;

// Counts blocks for the progress hook. It starts at the interval, so the first block is
// reported, then every interval-th; an interval of 1 or less reports every block. The
// interval is read afresh each block, as the hook may change it.
class ProgressCadence {
  public:
    explicit ProgressCadence(const FTPHandle *handle) : counter_(handle->hookInterval) {}

    void block(FTPHandle *handle) {
        if (counter_ >= handle->hookInterval) {
            if (handle->progressHook != nullptr) {
                CallHookPkt(handle->progressHook, handle, handle->hookMsg);
            }
            counter_ = 0;
        }
        ++counter_;
    }

  private:
    int32_t counter_; // never above the interval, so it cannot overflow
};

// How the block loop ended.
enum class LoopEnd { SourceEnded, SinkFailed, Aborted };

// The block loop of both directions: reads into the scratch buffer until the source ends
// or fails, counts and reports each block, and writes it out. The abort flag is sampled
// before the hook, which may set it, and acted on only once that block has been written.
template <typename ReadBlock, typename WriteBlock>
LoopEnd moveBlocks(FTPHandle *handle, ProgressCadence &progress, ReadBlock readBlock,
                   WriteBlock writeBlock) {
    for (;;) {
        int32_t length = readBlock();
        if (length <= 0) {
            return LoopEnd::SourceEnded;
        }
        handle->fileBytes += length;
        bool stop = abortRequested(handle);
        progress.block(handle);
        if (!writeBlock(length)) {
            return LoopEnd::SinkFailed;
        }
        if (stop) {
            return LoopEnd::Aborted;
        }
    }
}

// The cause of a cut that the completion reply may not tell of, kept for after it.
struct Cut {
    FTPFailure kind = FTPFAIL_NONE;
    int32_t detail = 0;

    void keep(const FTPHandle *from) {
        kind = (FTPFailure)from->failureKind;
        detail = from->failureDetail;
    }
    // Over the kind the completion reply set: a cut transfer never passes for a whole one.
    void record(FTPHandle *handle) const {
        if (kind != FTPFAIL_NONE) {
            setFailure(handle, kind, detail);
        }
    }
};

// The scratch buffer of one call, in `xferBuffer` while the call runs.
bool allocateScratch(FTPHandle *handle) {
    handle->xferBuffer = static_cast<char *>(AllocVec(FTP_BUFFER_SIZE, MEMF_CLEAR));
    return handle->xferBuffer != nullptr;
}

void releaseScratch(FTPHandle *handle) {
    FreeVec(handle->xferBuffer);
    handle->xferBuffer = nullptr;
}

// Closes a transfer abandoned for want of the scratch buffer: a failure, though the
// completion reply may accept.
char *scratchMissing(FTPHandle *handle, FTPHandle *data) {
    LIB_FTPClose(nullptr, data);
    setFailure(handle, FTPFAIL_MEMORY, 0);
    return handle->resultText;
}

// The longest failure text of this file's own, with its terminator.
constexpr size_t kFailureTextSize = 160;

// The local file a download writes: appended to on a restart (the offset only tells the server
// where to start), else emptied, once the first block is there to be written. `failure` holds the
// reason of the first failure, in `text` when it names a system error, and `error` its errno;
// `reached` is then how many of this call's bytes are in the file. The reasons spelt "Canot" are
// fixed texts that clients may match.
struct DownloadTarget {
    const char *path;
    FileHandle *file = nullptr;
    const char *failure = nullptr;
    int error = 0;
    char text[kFailureTextSize] = "";
    int64_t openedAt = 0; // where this call's bytes begin in the file
    int64_t handed = 0;   // bytes the file took, some perhaps still held back
    int64_t reached = 0;

    bool openForRestart() {
        FileLock *lock = Lock(path, ACCESS_WRITE);
        if (lock == nullptr) {
            error = errno;
            failure = "Canot lock file";
            return false;
        }
        file = OpenFromLock(lock);
        if (file == nullptr) {
            error = errno;
            UnLock(lock);
            failure = "Canot open from lock";
            return false;
        }
        // Data written anywhere but at the end would overwrite what the file holds.
        if (Seek(file, 0, OFFSET_END) == -1 || (openedAt = Seek(file, 0, OFFSET_CURRENT)) < 0) {
            error = errno;
            Close(file);
            file = nullptr;
            failure = "Cannot seek file to restart offset";
            return false;
        }
        return true;
    }

    bool openNew() {
        file = Open(path, MODE_NEWFILE);
        if (file == nullptr) {
            error = errno;
            failure = "Canot open file to save";
        }
        return file != nullptr;
    }

    // Puts the reason into `response` as a local file failure.
    void tell(FTPHandle *handle) const { setResponse(handle, FTPFAIL_LOCAL, failure, error); }

    // Whether the file took the whole block.
    bool write(const char *block, int32_t length) {
        if (file == nullptr && !openNew()) {
            return false;
        }
        errno = 0;
        int32_t written = FWrite(file, block, 1, (uint32_t)length);
        if (written == length) {
            handed += length;
            return true;
        }
        if (written > 0) {
            handed += written;
        }
        writeFailed();
        return false;
    }

    // Whether what the file holds back reached it.
    bool flush() {
        errno = 0;
        if (Flush(file) == 1) {
            return true;
        }
        writeFailed();
        return false;
    }

    // Whether the file took `length` bytes waiting in the pipe's read end.
    bool writeFromPipe(int32_t pipe, int32_t length) {
        errno = 0;
        if (FWriteFromPipe(file, pipe, length) == 1) {
            handed += length;
            return true;
        }
        writeFailed();
        return false;
    }

    // Writes out what the file holds back and closes it; a failure to write is kept as above.
    void close() {
        if (file == nullptr) {
            return;
        }
        errno = 0;
        if (Flush(file) != 1 && failure == nullptr) {
            writeFailed();
        }
        Close(file);
        file = nullptr;
    }

  private:
    void writeFailed() {
        // A short count without an error is a full device that gave up.
        int code = errno != 0 ? errno : ENOSPC;
        error = code;
        char reason[128];
        snprintf(text, sizeof text, "Cannot write to local file: %s",
                 systemErrorText(code, reason, sizeof reason));
        failure = text;
        // Bytes held back may have been lost with it: the file's position tells what it got,
        // where it has one.
        int64_t position = Seek(file, 0, OFFSET_CURRENT);
        reached = position >= openedAt ? position - openedAt : handed;
    }
};

// Room of the pipe a download is received through. Into a new file on ext4 (1 GiB over
// loopback, from the same memory state each run), splicing the socket through a pipe of 1 MiB
// took 0.40-0.49 s at 0.36-0.44 CPU s; receiving into memory and writing 64 KiB blocks took
// 0.64-0.79 s, 1 MiB blocks 1.9-2.3 s (the kernel initialising the larger page-cache folios
// that such writes ask for was 78% of the profile).
constexpr int32_t kPipeRoom = 1 << 20;

// A download's bytes on their way from the socket into the file through a pipe, without
// passing through the library. What one receive delivers is handed out in blocks of the usual
// size, each counted and reported before it is written; the accepted ones reach the file before
// the next receive and at the end. Bytes still in the pipe when a transfer stops are dropped.
struct PipeReceiver {
    int32_t ends[2] = {-1, -1};
    bool tried = false;
    int32_t pending = 0;  // received, not yet handed out
    int32_t accepted = 0; // handed out, not yet in the file

    bool open() const { return ends[0] >= 0; }

    // Once a whole block has reached the file, the rest come through the pipe where the
    // data handle, the file and the socket service allow it. The bytes the file holds back go
    // first; false when they did not reach it (the failure is then in `target`).
    bool start(FTPHandle *data, DownloadTarget &target) {
        if (tried || target.file == nullptr) {
            return true;
        }
        tried = true;
        if (!canReceiveIntoPipe(data)) {
            return true;
        }
        if (!target.flush()) {
            return false;
        }
        if (FileDescriptor(target.file) >= 0) {
            MakePipe(ends, kPipeRoom);
        }
        return true;
    }

    // The next block's length; 0 at the end of the data or when the file failed (its
    // failure is then in `target`); -1 for a failed receive.
    int32_t nextBlock(FTPHandle *data, DownloadTarget &target) {
        if (pending == 0) {
            if (!flush(target)) {
                return 0;
            }
            int32_t length = receiveIntoPipe(data, ends[1], kPipeRoom);
            if (length <= 0) {
                return length;
            }
            pending = length;
        }
        int32_t block = pending < kBlockSize ? pending : kBlockSize;
        pending -= block;
        return block;
    }

    void accept(int32_t length) { accepted += length; }

    bool flush(DownloadTarget &target) {
        int32_t length = accepted;
        accepted = 0;
        return length == 0 || target.writeFromPipe(ends[0], length);
    }

    void close() { ClosePipe(ends); }
};

// The length of a local file, or -1; leaves the position at its end.
int64_t fileLength(FileHandle *file) {
    // Seek returns the position it moved from, so the second, empty move reports the end.
    return Seek(file, 0, OFFSET_END) == -1 ? -1 : Seek(file, 0, OFFSET_CURRENT);
}

// Positions the upload source at the restart offset. Only a position within the file will
// do: sending from any other one would corrupt the file the server appends to. False with the
// reason in `response`. Without a local file the source is empty, so only 0 lies within it.
bool seekUploadSource(FTPHandle *handle, FileHandle *file, int64_t offset) {
    if (offset == 0) {
        return true;
    }
    int64_t length = file != nullptr ? fileLength(file) : 0;
    if (length == -1) {
        setResponse(handle, FTPFAIL_LOCAL, "Cannot seek file to restart offset", errno);
        return false;
    }
    if (offset < 0) {
        setResponse(handle, FTPFAIL_USAGE, "Cannot seek file to restart offset");
        return false;
    }
    if (offset > length) {
        setResponse(handle, FTPFAIL_USAGE, "Restart offset beyond end of file");
        return false;
    }
    if (Seek(file, offset, OFFSET_BEGINNING) == -1) {
        setResponse(handle, FTPFAIL_LOCAL, "Cannot seek file to restart offset", errno);
        return false;
    }
    return true;
}

// Blocks an upload reads and sends as one run. 1 GiB from the page cache to vsftpd on
// loopback, medians of 7 rounds interleaved with curl's 1.04 s at 0.38 CPU s: runs of 64
// blocks 1.08 s at 0.27, reads and sends of 256 KiB 1.03 s at 0.40, of 64 KiB 1.05 s at 0.43;
// sendfile 1.37-1.44 s at 0.12-0.14 in calls of 64 KiB to 16 MiB alike. The server was at full
// CPU in every case and took longer per byte from sendfile's segments, which carry the file's
// page-cache pages, also with the source hot in the processor's cache; TCP_NODELAY, the send
// buffer's size and a not-sent low mark did not change that.
constexpr int32_t kRunBlocks = 64;

// The bytes from a file's position to its end, or -1; the position is where it was.
int64_t bytesLeft(FileHandle *file) {
    int64_t position = Seek(file, 0, OFFSET_CURRENT);
    int64_t length = position == -1 ? -1 : fileLength(file);
    if (length == -1 || Seek(file, position, OFFSET_BEGINNING) == -1) {
        return -1;
    }
    return length - position;
}

// The buffer of an upload's runs, as large as a run or the `left` bytes of the file if that is
// smaller, so a small file does not cost a large block; null when it cannot be had.
char *allocateRun(int64_t left, int32_t *capacity) {
    constexpr int32_t kRunBytes = kRunBlocks * kBlockSize;
    *capacity = left < kRunBytes ? (int32_t)(left > 0 ? left : 1) : kRunBytes;
    return static_cast<char *>(AllocVec((size_t)*capacity, MEMF_CLEAR));
}

// Under TLS a run goes out in SSL_writes that each return after a record. 1 GiB to vsftpd
// requiring TLS (TLS 1.3, TLS_AES_256_GCM_SHA384 for us and curl alike), interleaved rounds:
// block by block, with a read, a poll and a record of 16284 bytes each, 4.71 s at 0.71 CPU
// s/GiB against curl's 4.15 at 0.66 (3 rounds); in runs 4.43 s at 0.61 against 3.90 at 0.63
// (5 rounds), a read and a poll a MiB. What is left is the kernel's: zeroing the pages each
// send copies into (a quarter of the profile) and the copies themselves.
// The block loop of an upload from a regular file, in the clear or under TLS: a run of blocks is
// read at once, then counted, reported and sampled for the abort flag block by block as moveBlocks
// does, and sent in one go up to the block the flag was seen at, so each hook still runs before
// its block goes out and a flag ends the transfer after the same block.
LoopEnd sendRuns(FTPHandle *handle, FTPHandle *data, FileHandle *file, char *run, int32_t capacity,
                 ProgressCadence &progress, Cut *cut) {
    for (;;) {
        int32_t length = FRead(file, run, 1, (uint32_t)capacity);
        if (length < 0) {
            *cut = {FTPFAIL_LOCAL, errno};
        }
        if (length <= 0) {
            return LoopEnd::SourceEnded;
        }
        int32_t taken = 0;
        bool stop = false;
        do {
            int32_t block = length - taken < kBlockSize ? length - taken : kBlockSize;
            handle->fileBytes += block;
            stop = abortRequested(handle);
            progress.block(handle);
            taken += block;
        } while (!stop && taken < length);
        int32_t sent = sendRun(data, run, taken);
        if (sent < taken) {
            // Only what went out counts.
            handle->fileBytes -= taken - sent;
            cut->keep(data);
            return LoopEnd::SinkFailed;
        }
        if (stop) {
            return LoopEnd::Aborted;
        }
    }
}

void closeLocal(FileHandle *file) {
    if (file != nullptr) {
        Close(file);
    }
}

} // namespace

char *LIB_FTPGet(LibBase *, FTPHandle *handle, const char *localPath, const char *remotePath,
                 int32_t type, int64_t offset) {
    if (handle == nullptr) {
        return nullptr;
    }
    ProgressCadence progress(handle);
    clearAbortFlag(handle);
    handle->fileBytes = 0;

    // The transfer is opened first, so a refused download leaves the local file as it was.
    FTPHandle *data = nullptr;
    if (!LIB_FTPAccess(nullptr, handle, &data, remotePath, FTPACCESS_RETR, type, offset)) {
        return nullptr;
    }
    const int64_t startBytes = handle->fileBytes; // the restart offset, if one was accepted
    if (!allocateScratch(handle)) {
        return scratchMissing(handle, data);
    }
    // A restarted download appends, so the file is held from the start. A download from the
    // start empties the file, so it is opened only once there is something to write to it.
    DownloadTarget target{localPath};
    if (offset != 0 && !target.openForRestart()) {
        // The reason replaces the completion reply of the abandoned transfer.
        LIB_FTPClose(nullptr, data);
        target.tell(handle);
        releaseScratch(handle);
        return nullptr;
    }

    char receiveFailure[kFailureTextSize] = "";
    Cut cut;
    PipeReceiver pipe;
    LoopEnd end = moveBlocks(
        handle, progress,
        [&] {
            int32_t length = pipe.open()
                                 ? pipe.nextBlock(data, target)
                                 : LIB_FTPRead(nullptr, data, handle->xferBuffer, kBlockSize);
            if (length < 0) {
                // Kept: closing the transfer puts the completion reply in `response`.
                snprintf(receiveFailure, sizeof receiveFailure, "%.*s",
                         (int)sizeof receiveFailure - 1, handle->response);
            }
            // A stop of the idle callback ends the data like its end does.
            if (length <= 0) {
                cut.keep(data);
            }
            return length;
        },
        [&](int32_t length) {
            if (pipe.open()) {
                pipe.accept(length);
                return true;
            }
            return target.write(handle->xferBuffer, length) &&
                   (!pipeWorthMaking(data) || pipe.start(data, target));
        });
    if (pipe.open()) {
        pipe.flush(target);
        pipe.close();
    }

    releaseScratch(handle);
    // A local failure closes the data connection with the server still sending; it ends the
    // transfer on its side, with a reply saying so.
    bool completed = LIB_FTPClose(nullptr, data) == 1;
    if (target.file == nullptr && target.failure == nullptr && receiveFailure[0] == '\0' &&
        completed) {
        // A complete transfer without data still makes (or empties) the file.
        target.openNew();
    }
    target.close();
    if (target.failure != nullptr) {
        // Only what reached the file counts.
        handle->fileBytes = startBytes + target.reached;
        target.tell(handle);
        return nullptr;
    }
    if (receiveFailure[0] != '\0') {
        setResponse(handle, cut.kind, receiveFailure, cut.detail);
        return nullptr;
    }
    if (end == LoopEnd::Aborted) {
        cut.kind = FTPFAIL_ABORTED;
    }
    cut.record(handle);
    return handle->resultText;
}

char *LIB_FTPPut(LibBase *, FTPHandle *handle, const char *localPath, const char *remotePath,
                 int32_t type, int64_t offset) {
    if (handle == nullptr) {
        return nullptr;
    }
    ProgressCadence progress(handle);
    handle->fileBytes = 0;
    clearAbortFlag(handle);

    // Without a local path the upload sends an empty file.
    FileHandle *file = nullptr;
    if (localPath != nullptr) {
        file = Open(localPath, MODE_OLDFILE);
        if (file == nullptr) {
            setResponse(handle, FTPFAIL_LOCAL, "Cannot open file to read", errno);
            return nullptr;
        }
    }
    // Settled before the server hears of the transfer, so a bad offset sends nothing.
    if (!seekUploadSource(handle, file, offset)) {
        closeLocal(file);
        return nullptr;
    }
    FTPHandle *data = nullptr;
    if (!LIB_FTPAccess(nullptr, handle, &data, remotePath, FTPACCESS_STOR, type, offset)) {
        closeLocal(file);
        return nullptr;
    }
    if (!allocateScratch(handle)) {
        closeLocal(file);
        return scratchMissing(handle, data);
    }

    Cut cut;
    LoopEnd end;
    // A regular file goes in runs; a pipe or device is read block by block, so that what it
    // yields goes out as it comes. Without the run's buffer the blocks go one by one as well.
    bool inRuns = file != nullptr && canSendRun(data) && FileDescriptor(file) >= 0;
    int64_t left = inRuns ? bytesLeft(file) : 0;
    int32_t capacity = 0;
    char *run = inRuns && left >= 0 ? allocateRun(left, &capacity) : nullptr;
    if (left < 0) {
        // Where the file stands is not known: sending from there could corrupt the upload.
        cut = {FTPFAIL_LOCAL, errno};
        end = LoopEnd::SourceEnded;
    } else if (run != nullptr) {
        end = sendRuns(handle, data, file, run, capacity, progress, &cut);
        FreeVec(run);
    } else {
        end = moveBlocks(
            handle, progress,
            [&] {
                int32_t length =
                    file != nullptr ? FRead(file, handle->xferBuffer, 1, kBlockSize) : 0;
                if (length < 0) {
                    cut = {FTPFAIL_LOCAL, errno};
                }
                return length;
            },
            [&](int32_t length) {
                if (LIB_FTPWrite(nullptr, data, handle->xferBuffer, length) >= length) {
                    return true;
                }
                cut.keep(data);
                // Short without a failure of its own: stopped by the idle callback.
                if (cut.kind == FTPFAIL_NONE) {
                    cut.kind = FTPFAIL_ABORTED;
                }
                return false;
            });
    }
    if (end == LoopEnd::Aborted) {
        cut.kind = FTPFAIL_ABORTED;
    }

    releaseScratch(handle);
    closeLocal(file);
    LIB_FTPClose(nullptr, data);
    cut.record(handle);
    return handle->resultText;
}

#include "commands/transfer.h"

#include <stdio.h>

#include "control/abort.h"
#include "skiff/host/dos.h"
#include "skiff/host/utility.h"

namespace {

constexpr int32_t kBlockSize = FTP_RESPONSE_SIZE;

// Puts one of our texts, with its terminator, over the reply in `response`.
void setResponse(FTPHandle *handle, const char *text) {
    snprintf(handle->response, FTP_RESPONSE_SIZE, "%s", text);
}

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

// The block loop of both directions: reads into the scratch buffer until the source ends
// or fails, counts and reports each block, and writes it out. The abort flag is sampled
// before the hook, which may set it, and acted on only once that block has been written.
template <typename ReadBlock, typename WriteBlock>
void moveBlocks(FTPHandle *handle, ProgressCadence &progress, ReadBlock readBlock,
                WriteBlock writeBlock) {
    for (;;) {
        int32_t length = readBlock();
        if (length <= 0) {
            return;
        }
        handle->fileBytes += length;
        bool stop = abortRequested(handle);
        progress.block(handle);
        if (!writeBlock(length) || stop) {
            return;
        }
    }
}

// The scratch buffer of one call, in `xferBuffer` while the call runs.
bool allocateScratch(FTPHandle *handle) {
    handle->xferBuffer = static_cast<char *>(AllocVec(FTP_BUFFER_SIZE, MEMF_CLEAR));
    return handle->xferBuffer != nullptr;
}

void releaseScratch(FTPHandle *handle) {
    FreeVec(handle->xferBuffer);
    handle->xferBuffer = nullptr;
}

// The local file a download writes: emptied without a restart offset, appended to with one
// (the offset only tells the server where to start). Null with the reason in `*failure`.
FileHandle *openDownloadTarget(const char *localPath, int64_t offset, const char **failure) {
    if (offset == 0) {
        FileHandle *file = Open(localPath, MODE_NEWFILE);
        *failure = "Canot open file to save";
        return file;
    }
    FileLock *lock = Lock(localPath, ACCESS_WRITE);
    if (lock == nullptr) {
        *failure = "Canot lock file";
        return nullptr;
    }
    FileHandle *file = OpenFromLock(lock);
    if (file == nullptr) {
        UnLock(lock);
        *failure = "Canot open from lock";
        return nullptr;
    }
    Seek(file, 0, OFFSET_END);
    return file;
}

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
    const char *failure = nullptr;
    if (offset < 0 || length == -1) {
        failure = "Cannot seek file to restart offset";
    } else if (offset > length) {
        failure = "Restart offset beyond end of file";
    } else if (Seek(file, offset, OFFSET_BEGINNING) == -1) {
        failure = "Cannot seek file to restart offset";
    }
    if (failure != nullptr) {
        setResponse(handle, failure);
        return false;
    }
    return true;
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
    if (!allocateScratch(handle)) {
        LIB_FTPClose(nullptr, data);
        return handle->resultText;
    }
    const char *failure = nullptr;
    FileHandle *file = openDownloadTarget(localPath, offset, &failure);
    if (file == nullptr) {
        // The reason replaces the completion reply of the abandoned transfer.
        LIB_FTPClose(nullptr, data);
        setResponse(handle, failure);
        releaseScratch(handle);
        return nullptr;
    }

    moveBlocks(
        handle, progress,
        [&] { return LIB_FTPRead(nullptr, data, handle->xferBuffer, kBlockSize); },
        [&](int32_t length) {
            // A short write still counts as written; only one that wrote nothing ends the loop.
            return FWrite(file, handle->xferBuffer, 1, (uint32_t)length) > 0;
        });

    releaseScratch(handle);
    Close(file);
    LIB_FTPClose(nullptr, data);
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
            setResponse(handle, "Cannot open file to read");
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
        LIB_FTPClose(nullptr, data);
        return handle->resultText;
    }

    moveBlocks(
        handle, progress,
        [&] { return file != nullptr ? FRead(file, handle->xferBuffer, 1, kBlockSize) : 0; },
        [&](int32_t length) {
            return LIB_FTPWrite(nullptr, data, handle->xferBuffer, length) >= length;
        });

    releaseScratch(handle);
    closeLocal(file);
    LIB_FTPClose(nullptr, data);
    return handle->resultText;
}

// Moving bytes over a data handle, LIB_FTPRead and LIB_FTPWrite (contracts in skiff.h).
#include "skiff/skiff.h"

#include <errno.h>
#include <stdio.h>

#include "control/keep_alive.h"
#include "control/response.h"
#include "data/buffered_io.h"
#include "data/error_text.h"
#include "data/stream.h"
#include "skiff/host/dos.h"
#include "tls/io.h"

namespace {

// Adds to a 32-bit counter, wrapping past 2 GiB instead of overflowing.
void addWrapping(int32_t *counter, int32_t n) {
    *counter = (int32_t)((uint32_t)*counter + (uint32_t)n);
}

// Counts `n` moved bytes and makes the progress call when more than `cbBytes` bytes moved
// since the last one. A read honours the callback's stop: it gets false and the count since
// the call keeps running. A write cannot be stopped: the count starts again either way.
bool countMoved(FTPHandle *data, int32_t n, bool honourStop) {
    addWrapping(&data->xfered, n);
    if (data->idleCallback == nullptr || data->cbBytes == 0) {
        return true;
    }
    addWrapping(&data->xferedSinceCb, n);
    if (data->xferedSinceCb <= data->cbBytes) {
        return true;
    }
    if (data->idleCallback(data, data->xfered, data->idleArg) == 0 && honourStop) {
        setFailure(data, FTPFAIL_ABORTED, 0);
        return false;
    }
    data->xferedSinceCb = 0;
    return true;
}

// Names a failed receive in the control handle's `response`.
void receiveFailed(FTPHandle *data, int code) {
    if (data->ctrl == nullptr) {
        return;
    }
    char reason[128];
    formatResponse(data->ctrl, (FTPFailure)data->failureKind, data->failureDetail,
                   "Data connection failed: %s\n", systemErrorText(code, reason, sizeof reason));
}

} // namespace

int32_t LIB_FTPRead(LibBase *, FTPHandle *data, void *buffer, int32_t max) {
    if (data == nullptr) {
        return 0;
    }
    if (data->kind != FTPKIND_READ) {
        setFailure(data, FTPFAIL_USAGE, 0);
        return 0;
    }
    // 0 with no failure recorded is the end of the data.
    setFailure(data, FTPFAIL_NONE, 0);
    int32_t n;
    int receiveError = 0;
    if (data->buffer != nullptr) {
        n = readLine(data, static_cast<char *>(buffer), max, &receiveError);
    } else {
        // With an idle time set, bytes already there are taken without the wait, which costs a
        // poll per block; the wait (and its callback) comes only when nothing has arrived.
        n = data->idleCallback != nullptr && data->sock >= 0
                ? handleReceiveArrived(data, buffer, max)
                : kNothingArrived;
        if (n == kNothingArrived) {
            if (socketWait(data) != 1) {
                return 0;
            }
            n = handleReceive(data, buffer, max);
        }
        if (n < 0) {
            setSocketFailure(data, FTPFAIL_CLOSED);
            receiveError = errno != 0 ? errno : EIO;
        }
    }
    if (receiveError != 0) {
        // A connection cut by a reset must not look like the end of the data.
        receiveFailed(data, receiveError);
        return -1;
    }
    if (n < 0) {
        return 0;
    }
    keepControlAlive(data->ctrl);
    // Stopped by the callback: the bytes stay in `buffer` but are not reported.
    return countMoved(data, n, true) ? n : 0;
}

int32_t LIB_FTPWrite(LibBase *, FTPHandle *data, const void *buffer, int32_t length) {
    if (data == nullptr) {
        return 0;
    }
    if (data->kind != FTPKIND_WRITE) {
        setFailure(data, FTPFAIL_USAGE, 0);
        return 0;
    }
    // The wait's result is not looked at: a write cannot be stopped by the callback.
    socketWait(data);
    setFailure(data, FTPFAIL_NONE, 0);
    int32_t n;
    if (data->buffer != nullptr) {
        n = writeLine(data, static_cast<const char *>(buffer), length);
    } else {
        if (length < 0) {
            setFailure(data, FTPFAIL_USAGE, 0);
            n = -1;
        } else {
            n = sendWhole(data, static_cast<const char *>(buffer), (size_t)length) ? length : -1;
        }
    }
    if (n < 0) {
        return 0;
    }
    keepControlAlive(data->ctrl);
    countMoved(data, n, false);
    return n;
}

bool canReceiveIntoPipe(const FTPHandle *data) {
    return data != nullptr && data->kind == FTPKIND_READ && data->buffer == nullptr &&
           data->sock >= 0 && handleInTheClear(data) && data->socketBase != nullptr &&
           data->socketBase->recvpipe != nullptr;
}

bool pipeWorthMaking(const FTPHandle *data) {
    return data->xfered >= FTP_RESPONSE_SIZE;
}

bool canSendRun(const FTPHandle *data) {
    return data != nullptr && data->kind == FTPKIND_WRITE && data->buffer == nullptr &&
           data->sock >= 0;
}

int32_t receiveIntoPipe(FTPHandle *data, int32_t pipe, int32_t max) {
    setFailure(data, FTPFAIL_NONE, 0);
    if (socketWait(data) != 1) {
        return 0;
    }
    int32_t n = data->socketBase->recvpipe(data->socketBase, data->sock, pipe, max);
    if (n < 0) {
        setSocketFailure(data, FTPFAIL_CLOSED);
        receiveFailed(data, errno != 0 ? errno : EIO);
        return -1;
    }
    if (n == 0) {
        return 0;
    }
    keepControlAlive(data->ctrl);
    // Stopped by the callback: the bytes stay in the pipe but are not reported.
    return countMoved(data, n, true) ? n : 0;
}

int32_t sendRun(FTPHandle *data, const char *bytes, int32_t length) {
    // The wait's result is not looked at: a write cannot be stopped by the callback.
    socketWait(data);
    setFailure(data, FTPFAIL_NONE, 0);
    int32_t sent = length > 0 ? (int32_t)sendCounted(data, bytes, (size_t)length) : 0;
    if (sent > 0) {
        keepControlAlive(data->ctrl);
        countMoved(data, sent, false);
    }
    return sent;
}

namespace {

// Room of the pipe LIB_FTPReadToFile receives through: the most one call moves in the clear.
// Segmented gets took 0.48-0.80 CPU s/GiB at 1 MiB a call, 0.73-0.88 at 256 KiB.
constexpr int32_t kFilePipeRoom = 1 << 20;

// Names a file that did not take a block, on the data handle and in `response`.
int32_t fileWriteFailed(FTPHandle *data) {
    int code = errno != 0 ? errno : ENOSPC;
    setFailure(data, FTPFAIL_LOCAL, code);
    if (data->ctrl != nullptr) {
        char reason[128];
        formatResponse(data->ctrl, FTPFAIL_LOCAL, code, "Cannot write to local file: %s\n",
                       systemErrorText(code, reason, sizeof reason));
    }
    return -1;
}

// The bytes of one receive through the handle's pipe into the file. The pipe is closed when
// the data ends or fails, so bytes of a stopped receive are never written by a later call.
int32_t receiveToFileThroughPipe(FTPHandle *data, int32_t file, int64_t position, int32_t max) {
    if (data->receivePipeOpen != 1) {
        if (!MakePipe(data->receivePipe, kFilePipeRoom)) {
            setFailure(data, FTPFAIL_LOCAL, errno);
            if (data->ctrl != nullptr) {
                setResponse(data->ctrl, FTPFAIL_LOCAL, "No pipe for the received data", errno);
            }
            return -1;
        }
        data->receivePipeOpen = 1;
    }
    int32_t n =
        receiveIntoPipe(data, data->receivePipe[1], max < kFilePipeRoom ? max : kFilePipeRoom);
    if (n > 0) {
        errno = 0;
        if (WriteFromPipeAt(file, data->receivePipe[0], n, position) == 1) {
            return n;
        }
        n = fileWriteFailed(data);
    }
    ClosePipe(data->receivePipe);
    data->receivePipeOpen = 0;
    return n;
}

} // namespace

int32_t LIB_FTPReadToFile(LibBase *, FTPHandle *data, int32_t file, int64_t position, int32_t max) {
    if (data == nullptr) {
        return 0;
    }
    // Lines of type 'A' have no place in the file that their count could tell.
    if (data->kind != FTPKIND_READ || data->buffer != nullptr || position < 0 || max < 1) {
        setFailure(data, FTPFAIL_USAGE, 0);
        return 0;
    }
    if (canReceiveIntoPipe(data) && (data->receivePipeOpen == 1 || pipeWorthMaking(data))) {
        return receiveToFileThroughPipe(data, file, position, max);
    }
    char block[FTP_RESPONSE_SIZE];
    int32_t n = LIB_FTPRead(nullptr, data, block,
                            max < (int32_t)sizeof block ? max : (int32_t)sizeof block);
    if (n <= 0) {
        return n;
    }
    errno = 0;
    return WriteAt(file, block, n, position) == 1 ? n : fileWriteFailed(data);
}

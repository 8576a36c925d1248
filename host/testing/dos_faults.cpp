// The DOS calls that can fail on request (HostFailDosCall): Open, Lock, OpenFromLock, Seek,
// FRead, FWrite, Flush, FileDescriptor, MakePipe, FWriteFromPipe, WriteAt and WriteFromPipeAt.
// A call the host would refuse for its arguments is not counted.
#include <cerrno>
#include <cstdint>

#include <atomic>

#include "host/testing/next_definition.h"
#include "skiff/host/dos.h"
#include "skiff/host/testing.h"

namespace {

std::atomic<uint32_t> callsUntilFailure{0};

// True for the call HostFailDosCall picked; errno then says why.
bool callShouldFail() {
    uint32_t left = callsUntilFailure.load();
    while (left != 0 && !callsUntilFailure.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 1) {
        return false;
    }
    errno = EIO;
    return true;
}

} // namespace

extern "C" FileHandle *Open(const char *name, int32_t mode) {
    if (name != nullptr && callShouldFail()) {
        return nullptr;
    }
    return SKIFF_NEXT(Open)(name, mode);
}

extern "C" int32_t Flush(FileHandle *file) {
    if (file != nullptr && callShouldFail()) {
        return 0;
    }
    return SKIFF_NEXT(Flush)(file);
}

extern "C" FileLock *Lock(const char *name, int32_t accessMode) {
    if (name != nullptr && (accessMode == ACCESS_READ || accessMode == ACCESS_WRITE) &&
        callShouldFail()) {
        return nullptr;
    }
    return SKIFF_NEXT(Lock)(name, accessMode);
}

extern "C" FileHandle *OpenFromLock(FileLock *lock) {
    if (lock != nullptr && callShouldFail()) {
        return nullptr;
    }
    return SKIFF_NEXT(OpenFromLock)(lock);
}

extern "C" int64_t Seek(FileHandle *file, int64_t position, int32_t offsetMode) {
    if (file != nullptr && callShouldFail()) {
        return -1;
    }
    return SKIFF_NEXT(Seek)(file, position, offsetMode);
}

extern "C" int32_t FRead(FileHandle *file, void *buffer, uint32_t blockLength, uint32_t blocks) {
    if (file != nullptr && blocks <= INT32_MAX && callShouldFail()) {
        return -1;
    }
    return SKIFF_NEXT(FRead)(file, buffer, blockLength, blocks);
}

extern "C" int32_t FWrite(FileHandle *file, const void *buffer, uint32_t blockLength,
                          uint32_t blocks) {
    if (file != nullptr && blocks <= INT32_MAX && callShouldFail()) {
        return -1;
    }
    return SKIFF_NEXT(FWrite)(file, buffer, blockLength, blocks);
}

extern "C" int32_t FileDescriptor(FileHandle *file) {
    if (file != nullptr && callShouldFail()) {
        return -1;
    }
    return SKIFF_NEXT(FileDescriptor)(file);
}

extern "C" int32_t MakePipe(int32_t ends[2], int32_t room) {
    if (ends != nullptr && callShouldFail()) {
        return 0;
    }
    return SKIFF_NEXT(MakePipe)(ends, room);
}

extern "C" int32_t FWriteFromPipe(FileHandle *file, int32_t pipe, int32_t length) {
    if (file != nullptr && length >= 0 && callShouldFail()) {
        return 0;
    }
    return SKIFF_NEXT(FWriteFromPipe)(file, pipe, length);
}

extern "C" int32_t WriteAt(int32_t file, const void *buffer, int32_t length, int64_t position) {
    if (length >= 0 && position >= 0 && callShouldFail()) {
        return 0;
    }
    return SKIFF_NEXT(WriteAt)(file, buffer, length, position);
}

extern "C" int32_t WriteFromPipeAt(int32_t file, int32_t pipe, int32_t length, int64_t position) {
    if (length >= 0 && position >= 0 && callShouldFail()) {
        return 0;
    }
    return SKIFF_NEXT(WriteFromPipeAt)(file, pipe, length, position);
}

extern "C" void HostFailDosCall(uint32_t nth) {
    callsUntilFailure.store(nth);
}

extern "C" uint32_t HostDosCallsBeforeFailure(void) {
    return callsUntilFailure.load();
}

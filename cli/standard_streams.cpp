#include "cli/standard_streams.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "cli/command_support.h"
#include "cli/rate_limit.h"
#include "cli/report.h"
#include "skiff/calls.h"

namespace cli {

namespace {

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

} // namespace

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
    int64_t lineEnds = 0; // of a text transfer, to count its bytes in the server's terms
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
        if (length == 0 && FTPLastFailure(data, nullptr) != FTPFAIL_NONE) {
            // Stopped (a stall, --max-time), which is no end of the data whatever reply follows;
            // the reason is the tool's own, so the close comes first, within the stop's deadline.
            FTPClose(data);
            return session.fail(what);
        }
        if (length == 0) {
            break;
        }
        if (!writeAll(STDOUT_FILENO, block.data(), static_cast<size_t>(length))) {
            writeError = errno;
            break;
        }
        received += length;
        if (invocation.ascii) {
            lineEnds += std::count(block.data(), block.data() + length, '\n');
        }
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
    // A text transfer changes line ends: only a short one is judged, each line end counted as
    // the CR LF it may have been on the server.
    if (expected >= 0 &&
        (invocation.ascii ? received + lineEnds < expected : received != expected)) {
        reportError(what + ": got " + std::to_string(received) + " of " + std::to_string(expected) +
                    " bytes (" + lastReply(handle) + ")");
        return exitFailed;
    }
    if (!invocation.quiet) {
        printSummary(remote, "received", received, began);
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
        printSummary(remote, "sent", sent, began);
    }
    return exitOk;
}

} // namespace cli

#include "cli/data_watch.h"

#include "skiff/calls.h"

namespace cli {

namespace {

// How often a quiet data connection looks at the clock. Under --max-time a busy one does after
// every read of more than a byte: a trickle that never lets a wait run out must not escape the
// limit, and a look at the clock costs nothing beside a receive.
constexpr auto idleInterval = std::chrono::milliseconds(200);
constexpr intptr_t checkEveryBytes = 1;

// Calls further apart than this are not one wait: the tool did something else in between (wrote
// out what came), which is no silence of the server's.
constexpr auto sameWait = 4 * idleInterval;

} // namespace

void DataWatch::watch(FTPHandle *control, int stallSeconds) {
    stallSeconds_ = stallSeconds;
    stalled_ = false;
    if (stallSeconds == 0 && limit_.milliseconds() == 0) {
        return;
    }
    // Data handles copy these when they are made; no option sets the callback itself.
    control->idleCallback = onNewConnection;
    FTPOptions(control, FTPOPT_IDLEARG, reinterpret_cast<intptr_t>(this));
    FTPOptions(control, FTPOPT_IDLETIME,
               std::chrono::duration_cast<std::chrono::milliseconds>(idleInterval).count());
    if (limit_.milliseconds() > 0) {
        FTPOptions(control, FTPOPT_CBBYTES, checkEveryBytes);
    }
}

void DataWatch::clearStall(FTPHandle *control) {
    stalled_ = false;
    FTPOptions(control, FTPOPT_REPLYDEADLINE, FTP_REPLY_DEADLINE_DEFAULT);
    limit_.boundReplies(control);
}

int32_t DataWatch::onNewConnection(FTPHandle *data, int32_t bytes, intptr_t self) {
    auto *watch = reinterpret_cast<DataWatch *>(self);
    watch->stalled_ = false;
    watch->lastBytes_ = bytes;
    watch->lastMoved_ = watch->lastCall_ = std::chrono::steady_clock::now();
    // Clients may set a data handle's callback; the library reads it afresh for every call.
    data->idleCallback = onIdle;
    return onIdle(data, bytes, self);
}

int32_t DataWatch::onIdle(FTPHandle *data, int32_t bytes, intptr_t self) {
    auto *watch = reinterpret_cast<DataWatch *>(self);
    if (watch->limit_.passed()) {
        // A read stops at once; a transfer's write goes on, so its loop is asked to stop too.
        if (data->ctrl != nullptr) {
            stopTransfer(data->ctrl);
        }
        return 0;
    }
    if (watch->stalled_) {
        // An upload goes on with the block it holds, and the kernel may still take bytes from
        // it: that is no sign of a server that reads again, and must not start a second wait.
        return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (bytes != watch->lastBytes_ || now - watch->lastCall_ > sameWait) {
        watch->lastBytes_ = bytes;
        watch->lastMoved_ = now;
    }
    watch->lastCall_ = now;
    if (watch->stallSeconds_ == 0 ||
        now - watch->lastMoved_ < std::chrono::seconds(watch->stallSeconds_)) {
        return 1;
    }
    watch->stalled_ = true;
    if (data->ctrl != nullptr) {
        stopTransfer(data->ctrl);
        // The shortest deadline there is: a completion reply already there is still read.
        FTPOptions(data->ctrl, FTPOPT_REPLYDEADLINE, 1);
    }
    return 0;
}

} // namespace cli

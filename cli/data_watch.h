// What the tool watches on each data connection of a session, through the library's idle
// callback: --max-time, and a connection that has moved nothing for --timeout. A stall ends the
// transfer at once and the completion reply is then not waited for: a server whose data went
// quiet is not expected to answer that either, so one --timeout ends it.
#ifndef SKIFF_CLI_DATA_WATCH_H
#define SKIFF_CLI_DATA_WATCH_H

#include <chrono>

#include "cli/time_limit.h"
#include "skiff/skiff.h"

namespace cli {

class DataWatch {
  public:
    // `limit` outlives the watch.
    explicit DataWatch(const TimeLimit &limit) : limit_(limit) {}
    // Watches every data connection of `control` made from now on; a `stallSeconds` of 0
    // allows any quiet time.
    void watch(FTPHandle *control, int stallSeconds);
    // Whether the latest data connection was ended for having moved nothing for stallSeconds.
    bool stalled() const { return stalled_; }
    int stallSeconds() const { return stallSeconds_; }
    // After a stall: gives the control connection back the reply deadline it had before, for
    // the commands that may follow, and forgets the stall.
    void clearStall(FTPHandle *control);

  private:
    // Each data handle starts with the first, which turns it over to the second.
    static int32_t onNewConnection(FTPHandle *data, int32_t bytes, intptr_t self);
    static int32_t onIdle(FTPHandle *data, int32_t bytes, intptr_t self);

    const TimeLimit &limit_;
    int stallSeconds_ = 0;
    bool stalled_ = false;
    int32_t lastBytes_ = 0;
    std::chrono::steady_clock::time_point lastMoved_;
    std::chrono::steady_clock::time_point lastCall_;
};

} // namespace cli

#endif

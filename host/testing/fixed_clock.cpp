// The fixed clock of HostSetClock: DateStamp gives its moment, read in local time as the
// system clock's is, until HostClearClock.
#include <atomic>
#include <ctime>

#include "host/date_stamp.h"
#include "host/testing/next_definition.h"
#include "skiff/host/dos.h"
#include "skiff/host/testing.h"

namespace {

std::atomic<bool> clockFixed{false};
std::atomic<int64_t> fixedSeconds{0};

} // namespace

extern "C" struct DateStamp *DateStamp(struct DateStamp *stamp) {
    if (stamp == nullptr || !clockFixed.load()) {
        return SKIFF_NEXT(DateStamp)(stamp);
    }
    timespec moment{};
    moment.tv_sec = static_cast<time_t>(fixedSeconds.load());
    stampOfMoment(moment, stamp);
    return stamp;
}

extern "C" void HostSetClock(int64_t unixSeconds) {
    fixedSeconds.store(unixSeconds);
    clockFixed.store(true);
}

extern "C" void HostClearClock(void) {
    clockFixed.store(false);
}

// The stop request: only the value 1 stops, and a flag set by another thread is seen by a
// loop that polls it (a plain read could be hoisted out of the loop).
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "control/abort.h"

TEST(AbortFlag, OnlyOneStops) {
    auto control = std::make_unique<FTPHandle>();
    for (uint32_t value : {0u, 2u, 0xffffffffu}) {
        control->abortFlag = value;
        EXPECT_FALSE(abortRequested(control.get())) << value;
    }
    control->abortFlag = 1;
    EXPECT_TRUE(abortRequested(control.get()));
    clearAbortFlag(control.get());
    EXPECT_EQ(control->abortFlag, 0u);
}

TEST(AbortFlag, SetFromAnotherThreadEndsAPollingLoop) {
    auto control = std::make_unique<FTPHandle>();
    std::thread client([&control] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::atomic_ref<uint32_t>(control->abortFlag).store(1, std::memory_order_relaxed);
    });
    uint64_t polls = 0;
    while (!abortRequested(control.get())) {
        polls++;
    }
    client.join();
    EXPECT_GT(polls, 0u);
}

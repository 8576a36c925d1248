/*
 * Truncates the steady clock to whole milliseconds; its epoch is arbitrary, so only differences
 * between readings mean anything.
 */
#include "tls/clock.h"

#include <chrono>

int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* The client's stop request on a control handle. `abortFlag` may be written by another
 * thread while a listing or transfer runs, so it is read and cleared with relaxed atomic
 * accesses; the field itself stays a plain 32-bit word of the public record. */
#ifndef SKIFF_CONTROL_ABORT_H
#define SKIFF_CONTROL_ABORT_H

#include <atomic>
#include <stdint.h>

#include "skiff/skiff.h"

static_assert(alignof(uint32_t) >= std::atomic_ref<uint32_t>::required_alignment);

/* True when the client has set `abortFlag` to 1; other values do not stop anything. */
inline bool abortRequested(FTPHandle *control) {
    return std::atomic_ref<uint32_t>(control->abortFlag).load(std::memory_order_relaxed) == 1;
}

/* Clears the flag at the start of a listing or whole-file transfer. */
inline void clearAbortFlag(FTPHandle *control) {
    std::atomic_ref<uint32_t>(control->abortFlag).store(0, std::memory_order_relaxed);
}

#endif

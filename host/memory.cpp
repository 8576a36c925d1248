// AllocVec/FreeVec over malloc, with the live count and failure injection that
// the library's tests use to check every failure path for leaks.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "skiff/host/exec.h"
#include "skiff/host/testing.h"

namespace {

std::atomic<size_t> liveAllocations{0};
std::atomic<uint32_t> allocationsUntilFailure{0};

// True when this allocation is the one HostFailAllocation picked.
bool allocationShouldFail() {
    uint32_t left = allocationsUntilFailure.load();
    while (left != 0 && !allocationsUntilFailure.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

} // namespace

extern "C" void *AllocVec(size_t size, uint32_t flags) {
    if (allocationShouldFail()) {
        return nullptr;
    }
    // A zero-sized request still gets a distinct block of its own.
    size_t bytes = size == 0 ? 1 : size;
    void *block = (flags & MEMF_CLEAR) ? std::calloc(1, bytes) : std::malloc(bytes);
    if (block != nullptr) {
        liveAllocations.fetch_add(1);
    }
    return block;
}

extern "C" void FreeVec(void *block) {
    if (block == nullptr) {
        return;
    }
    liveAllocations.fetch_sub(1);
    std::free(block);
}

extern "C" size_t HostLiveAllocations(void) {
    return liveAllocations.load();
}

extern "C" void HostFailAllocation(uint32_t nth) {
    allocationsUntilFailure.store(nth);
}

extern "C" uint32_t HostAllocationsBeforeFailure(void) {
    return allocationsUntilFailure.load();
}

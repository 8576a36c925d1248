// AllocVec/FreeVec with the live count and failure injection that the library's tests use
// to check every failure path for leaks; the allocation itself is the host library's.
#include <atomic>

#include "host/testing/next_definition.h"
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
    void *block = SKIFF_NEXT(AllocVec)(size, flags);
    if (block != nullptr) {
        liveAllocations.fetch_add(1);
    }
    return block;
}

extern "C" void FreeVec(void *block) {
    if (block != nullptr) {
        liveAllocations.fetch_sub(1);
    }
    SKIFF_NEXT(FreeVec)(block);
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

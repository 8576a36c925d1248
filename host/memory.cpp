// AllocVec/FreeVec over malloc.
#include <cstdlib>

#include "skiff/host/exec.h"

extern "C" void *AllocVec(size_t size, uint32_t flags) {
    // A zero-sized request still gets a distinct block of its own.
    size_t bytes = size == 0 ? 1 : size;
    return (flags & MEMF_CLEAR) ? std::calloc(1, bytes) : std::malloc(bytes);
}

extern "C" void FreeVec(void *block) {
    std::free(block);
}

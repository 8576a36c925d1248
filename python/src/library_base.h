// Included before anything else in every source of the extension (CMake's -include): the
// base variable the call stubs read (calls.h; skiff.hpp defines it inline, and
// skiff::library sets it) is seen with default visibility, so the engine's library, which
// calls through the same variable, binds to the copy this module sets rather than an unset
// one of its own. Without it, pybind11's hidden visibility gives the module a private copy.
#ifndef SKIFF_PYTHON_LIBRARY_BASE_H
#define SKIFF_PYTHON_LIBRARY_BASE_H

extern "C" {
struct Library;
__attribute__((visibility("default"))) extern struct Library *SkiffBase;
}

#endif

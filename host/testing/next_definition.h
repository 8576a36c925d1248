// The definition a test control wraps: the same function of the host library, found past
// this program's own (dlsym RTLD_NEXT), so the controls need nothing of the installed host.
#ifndef SKIFF_HOST_TESTING_NEXT_DEFINITION_H
#define SKIFF_HOST_TESTING_NEXT_DEFINITION_H

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

// The host library's `name`, of type `Function`; the process stops when it has none, since
// every wrapped call would then be lost.
template <class Function> Function *nextDefinition(const char *name) {
    void *found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        std::fprintf(stderr, "host test controls: no %s after the program's own\n", name);
        std::abort();
    }
    return reinterpret_cast<Function *>(found);
}

// The wrapped definition of `function`, looked up once.
#define SKIFF_NEXT(function)                                                                       \
    ([] {                                                                                          \
        static auto *const next = nextDefinition<decltype(function)>(#function);                   \
        return next;                                                                               \
    }())

#endif

// The debug output: kprintf lines go nowhere by default, to stderr when SKIFF_DEBUG is set.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "skiff/host/utility.h"

extern "C" void kprintf(const char *format, ...) {
    if (std::getenv("SKIFF_DEBUG") == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

// Capturing the debug output: while a test captures, kprintf lines collect here instead of
// going where the host sends them.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "host/testing/next_definition.h"
#include "skiff/host/testing.h"
#include "skiff/host/utility.h"

namespace {

std::mutex captureLock;
bool capturing = false;
std::string captured;
std::string handedOut; // the copy HostDebugCaptureText gave, safe from later kprintf calls

} // namespace

extern "C" void kprintf(const char *format, ...) {
    va_list arguments, again;
    va_start(arguments, format);
    va_copy(again, arguments);
    int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length < 0) {
        va_end(again);
        return;
    }
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    {
        std::lock_guard<std::mutex> guard(captureLock);
        if (capturing) {
            captured += text;
            return;
        }
    }
    SKIFF_NEXT(kprintf)("%s", text.c_str());
}

extern "C" void HostDebugCaptureBegin(void) {
    std::lock_guard<std::mutex> guard(captureLock);
    captured.clear();
    capturing = true;
}

extern "C" const char *HostDebugCaptureText(void) {
    std::lock_guard<std::mutex> guard(captureLock);
    handedOut = captured;
    return handedOut.c_str();
}

extern "C" void HostDebugCaptureEnd(void) {
    std::lock_guard<std::mutex> guard(captureLock);
    capturing = false;
}

// Helpers of the frame's tests: the debug lines written meanwhile and the ones expected, and
// whether the dynamic loader still holds a library file.
#ifndef SKIFF_TESTS_FRAME_HELPERS_H
#define SKIFF_TESTS_FRAME_HELPERS_H

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "skiff/host/testing.h"
#include "skiff/host/utility.h"

namespace frametest {

// The kprintf text written while the object lives.
class DebugCapture {
  public:
    DebugCapture() { HostDebugCaptureBegin(); }
    ~DebugCapture() { HostDebugCaptureEnd(); }
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;
    std::string text() const { return HostDebugCaptureText(); }
};

// The lines with values, formatted as the frame formats them, so that they match whatever
// the C library makes of "0x%p".
inline std::string initLine(const void *base, intptr_t segList, const void *sysBase) {
    char line[160];
    std::snprintf(line, sizeof line, "LibInit: LibBase 0x%p SegList 0x%lx SysBase 0x%p\n", base,
                  static_cast<unsigned long>(segList), sysBase);
    return line;
}

inline std::string expungeLine(const void *base, long openCount) {
    char line[160];
    std::snprintf(line, sizeof line, "LIB_Expunge: LibBase 0x%p <skiff.library> OpenCount %ld\n",
                  base, openCount);
    return line;
}

// The lines of an expunge that removes the library and hands back its segment list.
inline std::string removalLines(intptr_t segList) {
    char line[80];
    std::snprintf(line, sizeof line, "LIB_Expunge: return Segment 0x%lx to ramlib\n",
                  static_cast<unsigned long>(segList));
    return std::string("LIB_Expunge: remove the library\n"
                       "LIB_Expunge: free the library\n") +
           line;
}

// Asks without loading the file, so the answer leaves the file as it was.
inline bool fileLoaded(const std::string &path) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

} // namespace frametest

#endif

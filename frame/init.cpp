// Initialisation: the base keeps the segment list and the system base and opens the
// utility and DOS libraries; a failure releases the base's block, as the loader expects.
#include "frame/frame.h"

#include "skiff/host/utility.h"

extern "C" struct Library *LIB_Init(struct Library *library, intptr_t segList, void *sysBase) {
    auto *base = reinterpret_cast<LibBase *>(library);
    kprintf("LibInit: LibBase 0x%p SegList 0x%lx SysBase 0x%p\n", static_cast<void *>(base),
            static_cast<unsigned long>(segList), sysBase);
    // The host is reached directly, so the system base lives in the base alone.
    base->SegList = segList;
    base->SysBase = sysBase;
    base->UtilityBase = OpenLibrary("utility.library", 0);
    if (base->UtilityBase == nullptr) {
        HostFreeLibraryBase(library);
        return nullptr;
    }
    base->DOSBase = OpenLibrary("dos.library", 0);
    if (base->DOSBase == nullptr) {
        CloseLibrary(base->UtilityBase);
        HostFreeLibraryBase(library);
        return nullptr;
    }
    return library;
}

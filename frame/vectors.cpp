// The standard vectors. The loader calls them one at a time, so the open count and the
// pending-expunge flag need no lock of their own.
#include "frame/frame.h"

#include "skiff/host/utility.h"

namespace {

LibBase *libBase(struct Library *library) {
    // This cast holds only while libNode sits at the very start of LibBase; LibExpunge goes the
    // other way through that member.
    return reinterpret_cast<LibBase *>(library);
}

} // namespace

extern "C" struct Library *LIB_Open(struct Library *library) {
    // Without this, an expunge refused earlier would still unload the library at the next last
    // close.
    library->flags &= static_cast<uint8_t>(~LIBF_DELEXP);
    library->openCount++;
    return library;
}

extern "C" intptr_t LIB_Close(struct Library *library) {
    library->openCount--;
    if (library->openCount != 0) {
        kprintf("LIB_Close: done\n");
        return 0;
    }
    if (library->flags & LIBF_DELEXP) {
        kprintf("LIB_Close: LIBF_DELEXP set\n");
        // The count is 0 here, so LibExpunge goes straight to removal, and the base must not be
        // touched afterwards.
        return LibExpunge(libBase(library));
    }
    return 0; // no clients, no expunge asked for: stays loaded
}

extern "C" intptr_t LIB_Expunge(struct Library *library) {
    kprintf("LIB_Expunge:\n");
    return LibExpunge(libBase(library));
}

extern "C" intptr_t LIB_Reserved(struct Library *) {
    kprintf("LIB_Reserved:\n");
    return 0;
}

extern "C" intptr_t LibExpunge(LibBase *base) {
    struct Library *library = &base->libNode;
    kprintf("LIB_Expunge: LibBase 0x%p <%s> OpenCount %ld\n", static_cast<void *>(base),
            library->lib_Node.ln_Name, static_cast<long>(library->openCount));
    if (library->openCount != 0) {
        kprintf("LIB_Expunge: set LIBF_DELEXP\n");
        // LIB_Close tests this flag once the count drops to 0.
        library->flags |= LIBF_DELEXP;
        return 0;
    }
    // Copied out first, because the base that holds it is freed before the return.
    intptr_t segList = base->SegList;
    // Task switching stays off while the library is taken out.
    Forbid();
    kprintf("LIB_Expunge: remove the library\n");
    HostRemoveLibrary(library);
    Permit();
    kprintf("LIB_Expunge: free the library\n");
    // Both library pointers live in the base, so these closes come before it is freed.
    CloseLibrary(base->DOSBase);
    CloseLibrary(base->UtilityBase);
    HostFreeLibraryBase(library);
    kprintf("LIB_Expunge: return Segment 0x%lx to ramlib\n", static_cast<unsigned long>(segList));
    return segList;
}

extern "C" int32_t NoExecute(void) {
    return -1;
}

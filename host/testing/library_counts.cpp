// The counts of library bases made by HostMakeLibraryBase and of socket service instances
// opened, not yet released, so that tests can see that nothing was left behind.
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "host/socket_service.h"
#include "host/testing/next_definition.h"
#include "skiff/host/exec.h"
#include "skiff/host/testing.h"

namespace {

std::atomic<size_t> liveBases{0};

std::mutex instancesLock;
std::set<const Library *> socketInstances;

} // namespace

extern "C" Library *HostMakeLibraryBase(uint16_t negSize, uint16_t posSize) {
    Library *base = SKIFF_NEXT(HostMakeLibraryBase)(negSize, posSize);
    if (base != nullptr) {
        liveBases.fetch_add(1);
    }
    return base;
}

extern "C" void HostFreeLibraryBase(Library *library) {
    if (library != nullptr) {
        liveBases.fetch_sub(1);
    }
    SKIFF_NEXT(HostFreeLibraryBase)(library);
}

extern "C" size_t HostLiveLibraryBases(void) {
    return liveBases.load();
}

// Every opener of the socket service gets an instance of its own: each counts until closed.
extern "C" Library *OpenLibrary(const char *name, uint32_t version) {
    Library *library = SKIFF_NEXT(OpenLibrary)(name, version);
    if (library != nullptr && name != nullptr && std::strcmp(name, socketServiceName) == 0) {
        std::lock_guard<std::mutex> guard(instancesLock);
        socketInstances.insert(library);
    }
    return library;
}

extern "C" void CloseLibrary(Library *library) {
    {
        std::lock_guard<std::mutex> guard(instancesLock);
        socketInstances.erase(library);
    }
    SKIFF_NEXT(CloseLibrary)(library);
}

extern "C" int32_t HostOpenSocketInstances(void) {
    std::lock_guard<std::mutex> guard(instancesLock);
    return static_cast<int32_t>(socketInstances.size());
}

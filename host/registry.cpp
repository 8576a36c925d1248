// The library registry: named openers (test registrations before the built-in
// dos.library, utility.library and bsdsocket.library, then the disk loader), hidden
// names, and a table of open bases so that CloseLibrary reaches the opener a base came from.
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "host/loader.h"
#include "host/socket_service.h"
#include "skiff/host/exec.h"

namespace {

struct Opener {
    HostLibraryOpen open;
    HostLibraryClose close;
    void *context;
};

// One successful OpenLibrary, until its CloseLibrary.
struct OpenRecord {
    Library *base;
    Opener opener;
    OpenRecord *next;
};

std::mutex registryLock;
std::map<std::string, Opener, std::less<>> registered;
std::set<std::string, std::less<>> hidden;
OpenRecord *openRecords = nullptr;

// ---- Built-in libraries ------------------------------------------------------

constexpr uint16_t systemLibraryVersion = 50;

Library makeSystemLibrary(const char *name, const char *idString) {
    Library library{};
    library.lib_Node.ln_Name = const_cast<char *>(name);
    library.lib_Node.ln_Type = NT_LIBRARY;
    library.posSize = sizeof(Library);
    library.version = systemLibraryVersion;
    library.idString = idString;
    return library;
}

Library dosLibrary = makeSystemLibrary("dos.library", "dos.library 50.0 (POSIX host)");
Library utilityLibrary = makeSystemLibrary("utility.library", "utility.library 50.0 (POSIX host)");
std::mutex systemLibraryLock; // guards the openCount of the shared bases

Library *openSystemLibrary(void *context, uint32_t) {
    auto *library = static_cast<Library *>(context);
    std::lock_guard<std::mutex> guard(systemLibraryLock);
    library->openCount++;
    return library;
}

void closeSystemLibrary(void *, Library *library) {
    std::lock_guard<std::mutex> guard(systemLibraryLock);
    library->openCount--;
}

// Every open of the socket service is an instance of its own.
Library *openSocketInstance(void *, uint32_t) {
    SocketBase *sb = openSocketService();
    return sb != nullptr ? &sb->lib : nullptr;
}

void closeSocketInstance(void *, Library *library) {
    closeSocketService(reinterpret_cast<SocketBase *>(library));
}

struct BuiltIn {
    std::string_view name;
    Opener opener;
};

const BuiltIn builtIns[] = {
    {"dos.library", {openSystemLibrary, closeSystemLibrary, &dosLibrary}},
    {"utility.library", {openSystemLibrary, closeSystemLibrary, &utilityLibrary}},
    {socketServiceName, {openSocketInstance, closeSocketInstance, nullptr}},
};

// Libraries from disk: the context is the caller's name, read only while opening.
Library *openFromDisk(void *name, uint32_t version) {
    return openDiskLibrary(static_cast<const char *>(name), version);
}

void closeFromDisk(void *, Library *library) {
    closeDiskLibrary(library);
}

// ---- Look-up -----------------------------------------------------------------

// Where a name is opened from: nothing when hidden, else a registration, else a
// built-in library, else the disk loader (with the name as the context of this open).
bool findOpener(const char *name, Opener *found) {
    std::lock_guard<std::mutex> guard(registryLock);
    if (hidden.find(name) != hidden.end()) {
        return false;
    }
    if (auto entry = registered.find(name); entry != registered.end()) {
        *found = entry->second;
        return true;
    }
    for (const BuiltIn &builtIn : builtIns) {
        if (builtIn.name == name) {
            *found = builtIn.opener;
            return true;
        }
    }
    *found = Opener{openFromDisk, closeFromDisk, const_cast<char *>(name)};
    return true;
}

// Takes a name out of the registrations or the hidden names; null and unknown names are ignored.
template <typename Table> void eraseName(Table &table, const char *name) {
    if (name == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(registryLock);
    if (auto entry = table.find(std::string_view(name)); entry != table.end()) {
        table.erase(entry);
    }
}

void closeWith(const Opener &opener, Library *library) {
    if (opener.close != nullptr) {
        opener.close(opener.context, library);
    }
}

} // namespace

// Openers run outside the registry lock: a library's initialisation may open others.
extern "C" Library *OpenLibrary(const char *name, uint32_t version) {
    Opener opener;
    if (name == nullptr || !findOpener(name, &opener)) {
        return nullptr;
    }
    Library *library = opener.open(opener.context, version);
    if (library == nullptr) {
        return nullptr;
    }
    auto *record = new (std::nothrow) OpenRecord{library, opener, nullptr};
    if (library->version < version || record == nullptr) {
        delete record;
        closeWith(opener, library);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(registryLock);
    record->next = openRecords;
    openRecords = record;
    return library;
}

extern "C" void CloseLibrary(Library *library) {
    if (library == nullptr) {
        return;
    }
    OpenRecord *record = nullptr;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        for (OpenRecord **link = &openRecords; *link != nullptr; link = &(*link)->next) {
            if ((*link)->base == library) {
                record = *link;
                *link = record->next;
                break;
            }
        }
    }
    if (record == nullptr) {
        return; // not opened through OpenLibrary
    }
    closeWith(record->opener, library);
    delete record;
}

// Only libraries loaded from disk expunge; built-in and registered ones stay.
extern "C" void RemLibrary(Library *library) {
    if (library != nullptr) {
        expungeDiskLibrary(library);
    }
}

extern "C" int32_t HostRegisterLibrary(const char *name, HostLibraryOpen open,
                                       HostLibraryClose close, void *context) {
    if (name == nullptr || open == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(registryLock);
    registered.insert_or_assign(name, Opener{open, close, context});
    return 1;
}

extern "C" void HostUnregisterLibrary(const char *name) {
    eraseName(registered, name);
}

extern "C" void HostHideLibrary(const char *name) {
    if (name == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(registryLock);
    hidden.insert(name);
}

extern "C" void HostRestoreLibrary(const char *name) {
    eraseName(hidden, name);
}

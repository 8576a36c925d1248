// The disk loader. A library file is found on the library path, its resident tag checked,
// its base built with the vector area in front of it, and its own initialisation and open,
// close and expunge vectors run. The list of loaded libraries and every vector call are
// serialised under Forbid, so a library sees its vectors called one at a time.
#include "host/loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// A vector slot: vector n is slot -n in front of the base.
using Vector = void (*)(void);

constexpr uint32_t maxVectors = UINT16_MAX / sizeof(Vector);
constexpr uint32_t standardVectors = 4; // open, close, expunge, reserved
constexpr int openVector = 1;
constexpr int closeVector = 2;
constexpr int expungeVector = 3;

class ForbidGuard {
  public:
    ForbidGuard() { Forbid(); }
    ~ForbidGuard() { Permit(); }
    ForbidGuard(const ForbidGuard &) = delete;
    ForbidGuard &operator=(const ForbidGuard &) = delete;
};

std::mutex pathLock;
std::string programFolder; // HostSetLibraryPath

// The loaded libraries: a ring through their nodes, closed by this head. Guarded by Forbid.
Node loadedLibraries = {&loadedLibraries, &loadedLibraries, NT_UNKNOWN, 0, nullptr};

Library makeSystemBase() {
    Library base{};
    base.lib_Node.ln_Name = const_cast<char *>("exec.library");
    base.lib_Node.ln_Type = NT_LIBRARY;
    base.posSize = sizeof(Library);
    base.version = 50;
    return base;
}

// What a library's initialisation is handed as the system base.
Library systemBase = makeSystemBase();

Vector &vectorSlot(Library *base, int n) {
    return reinterpret_cast<Vector *>(base)[-n];
}

// ---- The library path ----------------------------------------------------------

// The folder this host library was loaded from, so that an installed host finds the
// libraries installed beside it wherever its prefix is; empty when it cannot be told.
std::string hostFolder() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&HostSetLibraryPath), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    std::string_view file = info.dli_fname;
    size_t slash = file.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(file.substr(0, slash));
}

bool isFile(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isSameFolder(const std::string &one, const char *other) {
    struct stat first;
    struct stat second;
    return !one.empty() && stat(one.c_str(), &first) == 0 && stat(other, &second) == 0 &&
           S_ISDIR(first.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The first file of that name in the program's folder, the "skiff" folder beside the host
// library, the build tree's folder and the configured install folder; empty when none has it.
// Only the build tree's own host searches the build tree: an installed copy of it must never
// load a library file that happens to lie in the folder it was built in.
// SKIFF_BUILD_HOST_DIR, SKIFF_BUILD_LIBRARY_DIR and SKIFF_INSTALL_LIBRARY_DIR come from the
// build (host/, frame/).
std::string findLibraryFile(std::string_view name) {
    std::string folders[4];
    {
        std::lock_guard<std::mutex> guard(pathLock);
        folders[0] = programFolder;
    }
    std::string beside = hostFolder();
    if (!beside.empty()) {
        folders[1] = beside + "/skiff";
    }
    if (isSameFolder(beside, SKIFF_BUILD_HOST_DIR)) {
        folders[2] = SKIFF_BUILD_LIBRARY_DIR;
    }
    folders[3] = SKIFF_INSTALL_LIBRARY_DIR;
    for (const std::string &folder : folders) {
        if (folder.empty()) {
            continue;
        }
        std::string path = folder + "/" + std::string(name);
        if (isFile(path)) {
            return path;
        }
    }
    return {};
}

// A name is a file of its own in a folder of the path, never a path.
bool isLibraryName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// ---- The resident tag ----------------------------------------------------------

bool isTableMarker(uintptr_t word) {
    return word == FUNCTABLE_BEGIN || word == FUNCTABLE_GROUP_REGISTERS ||
           word == FUNCTABLE_GROUP_NATIVE || word == FUNCTABLE_END;
}

// Hands each function address of a function table to `visit` in vector order (from 1);
// false when the table is malformed or longer than the vector area can be. A marker where a
// function belongs means a group lost its end: the walk stops there, not past the table.
template <typename Visit> bool walkFunctionTable(const uintptr_t *table, Visit visit) {
    if (table == nullptr || table[0] != FUNCTABLE_BEGIN) {
        return false;
    }
    uint32_t count = 0;
    const uintptr_t *word = table + 1;
    while (*word != FUNCTABLE_END) {
        if (*word != FUNCTABLE_GROUP_REGISTERS && *word != FUNCTABLE_GROUP_NATIVE) {
            return false;
        }
        for (word++; *word != FUNCTABLE_GROUP_END; word++) {
            if (*word == 0 || isTableMarker(*word) || ++count > maxVectors) {
                return false;
            }
            visit(count, *word);
        }
        word++;
    }
    return true;
}

// The initialisation table of a tag that is a library of that name and at least that
// version, and the number of its vectors; null for anything else.
const ResidentInit *checkTag(const Resident *tag, std::string_view name, uint32_t version,
                             uint32_t *vectors) {
    if (tag == nullptr || tag->matchWord != RESIDENT_MATCH_WORD || tag->matchTag != tag ||
        tag->type != NT_LIBRARY || (tag->flags & RESIDENT_AUTOINIT) == 0 || tag->name == nullptr ||
        name != tag->name || tag->version < version) {
        return nullptr;
    }
    const auto *init = static_cast<const ResidentInit *>(tag->init);
    if (init == nullptr || init->baseSize < sizeof(Library) || init->baseSize > UINT16_MAX ||
        init->dataTable != nullptr || init->initFunction == nullptr) {
        return nullptr;
    }
    *vectors = 0;
    if (!walkFunctionTable(init->functionTable,
                           [vectors](uint32_t n, uintptr_t) { *vectors = n; }) ||
        *vectors < standardVectors) {
        return nullptr;
    }
    return init;
}

// A base with every vector in its slot and the node filled from the tag, or null.
Library *buildBase(const Resident *tag, const ResidentInit *init, uint32_t vectors) {
    Library *base = HostMakeLibraryBase(static_cast<uint16_t>(vectors * sizeof(Vector)),
                                        static_cast<uint16_t>(init->baseSize));
    if (base == nullptr) {
        return nullptr;
    }
    walkFunctionTable(init->functionTable, [base](uint32_t n, uintptr_t function) {
        vectorSlot(base, static_cast<int>(n)) = reinterpret_cast<Vector>(function);
    });
    base->lib_Node.ln_Name = const_cast<char *>(tag->name);
    base->lib_Node.ln_Type = NT_LIBRARY;
    base->lib_Node.ln_Pri = tag->priority;
    base->version = tag->version;
    base->revision = (tag->flags & RESIDENT_EXTENDED) ? tag->revision : 0;
    base->idString = tag->idString;
    return base;
}

// ---- The list of loaded libraries (under Forbid) -------------------------------

bool isLoaded(const Library *library) {
    for (Node *node = loadedLibraries.ln_Succ; node != &loadedLibraries; node = node->ln_Succ) {
        if (node == &library->lib_Node) {
            return true;
        }
    }
    return false;
}

Library *findLoaded(std::string_view name) {
    for (Node *node = loadedLibraries.ln_Succ; node != &loadedLibraries; node = node->ln_Succ) {
        if (name == node->ln_Name) {
            return reinterpret_cast<Library *>(node);
        }
    }
    return nullptr;
}

void addLoaded(Library *library) {
    Node *node = &library->lib_Node;
    node->ln_Succ = &loadedLibraries;
    node->ln_Pred = loadedLibraries.ln_Pred;
    loadedLibraries.ln_Pred->ln_Succ = node;
    loadedLibraries.ln_Pred = node;
}

// Loads, checks and initialises the file of that name and puts the library on the list.
Library *loadLibrary(std::string_view name, uint32_t version) {
    std::string path = findLibraryFile(name);
    if (path.empty()) {
        return nullptr;
    }
    void *file = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (file == nullptr) {
        return nullptr;
    }
    const auto *tag = static_cast<const Resident *>(dlsym(file, "LibResident"));
    uint32_t vectors = 0;
    const ResidentInit *init = checkTag(tag, name, version, &vectors);
    Library *base = init != nullptr ? buildBase(tag, init, vectors) : nullptr;
    if (base == nullptr) {
        dlclose(file);
        return nullptr;
    }
    // The segment list a library hands back when it has gone is the file's handle.
    Library *library = init->initFunction(base, reinterpret_cast<intptr_t>(file), &systemBase);
    if (library == nullptr) {
        dlclose(file); // a failed initialisation has released its base itself
        return nullptr;
    }
    addLoaded(library);
    return library;
}

void unload(intptr_t segList) {
    if (segList != 0) {
        dlclose(reinterpret_cast<void *>(segList));
    }
}

} // namespace

Library *openDiskLibrary(const char *name, uint32_t version) {
    if (name == nullptr || !isLibraryName(name)) {
        return nullptr;
    }
    ForbidGuard guard;
    Library *library = findLoaded(name);
    if (library == nullptr) {
        library = loadLibrary(name, version);
    } else if (library->version < version) {
        return nullptr;
    }
    if (library == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<LibraryOpenVector>(vectorSlot(library, openVector))(library);
}

void closeDiskLibrary(Library *library) {
    intptr_t segList;
    {
        ForbidGuard guard;
        segList = reinterpret_cast<LibraryCloseVector>(vectorSlot(library, closeVector))(library);
    }
    unload(segList);
}

void expungeDiskLibrary(Library *library) {
    intptr_t segList;
    {
        ForbidGuard guard;
        if (!isLoaded(library)) {
            return;
        }
        segList =
            reinterpret_cast<LibraryExpungeVector>(vectorSlot(library, expungeVector))(library);
    }
    unload(segList);
}

extern "C" void HostSetLibraryPath(const char *folder) {
    std::lock_guard<std::mutex> guard(pathLock);
    programFolder = folder != nullptr ? folder : "";
}

extern "C" Library *HostMakeLibraryBase(uint16_t negSize, uint16_t posSize) {
    // The base must keep the alignment of its pointers.
    if (negSize % sizeof(void *) != 0 || posSize < sizeof(Library)) {
        return nullptr;
    }
    auto *block = static_cast<char *>(std::calloc(1, size_t{negSize} + posSize));
    if (block == nullptr) {
        return nullptr;
    }
    auto *base = reinterpret_cast<Library *>(block + negSize);
    base->negSize = negSize;
    base->posSize = posSize;
    return base;
}

extern "C" void HostFreeLibraryBase(Library *library) {
    if (library == nullptr) {
        return;
    }
    std::free(reinterpret_cast<char *>(library) - library->negSize);
}

extern "C" void HostRemoveLibrary(Library *library) {
    if (library == nullptr) {
        return;
    }
    ForbidGuard guard;
    if (!isLoaded(library)) {
        return;
    }
    Node *node = &library->lib_Node;
    node->ln_Pred->ln_Succ = node->ln_Succ;
    node->ln_Succ->ln_Pred = node->ln_Pred;
    node->ln_Succ = nullptr;
    node->ln_Pred = nullptr;
}

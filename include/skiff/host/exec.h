/* Host stand-in for the exec services: memory, message ports, the Forbid/Permit
 * lock and the library registry. Thread-safe unless stated otherwise. */
#ifndef SKIFF_HOST_EXEC_H
#define SKIFF_HOST_EXEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Memory ---------------------------------------------------------- */

#define MEMF_ANY 0x0u
#define MEMF_CLEAR 0x10000u

/* A block of `size` bytes (zero-filled with MEMF_CLEAR), or null. */
void *AllocVec(size_t size, uint32_t flags);
/* Releases a block from AllocVec; null is ignored. */
void FreeVec(void *block);

/* ---- Nodes and messages ---------------------------------------------- */

#define NT_UNKNOWN 0
#define NT_MESSAGE 5
#define NT_REPLYMSG 7
#define NT_LIBRARY 9

struct Node {
    struct Node *ln_Succ;
    struct Node *ln_Pred;
    uint8_t ln_Type;
    int8_t ln_Pri;
    char *ln_Name;
};

struct MsgPort; /* opaque: a queue guarded by a mutex and a condition variable */

struct Message {
    struct Node mn_Node;
    struct MsgPort *mn_ReplyPort;
    uint16_t mn_Length;
};

/* A new, empty port owned by the caller, or null. */
struct MsgPort *CreateMsgPort(void);
/* Deletes a port; messages still queued on it are dropped, not replied. */
void DeleteMsgPort(struct MsgPort *port);
/* Queues a message at the tail of a port and wakes its waiters. */
void PutMsg(struct MsgPort *port, struct Message *message);
/* Takes the head message off a port, or null when it is empty. */
struct Message *GetMsg(struct MsgPort *port);
/* Blocks until the port holds a message and returns the head without taking it. */
struct Message *WaitPort(struct MsgPort *port);
/* Returns a message to its mn_ReplyPort (type NT_REPLYMSG); without one it is only marked. */
void ReplyMsg(struct Message *message);

/* One process-wide recursive lock. */
void Forbid(void);
void Permit(void);

/* ---- Libraries -------------------------------------------------------- */

#define LIBF_DELEXP 8u

/* The node every library base starts with. */
struct Library {
    struct Node lib_Node; /* ln_Name = the library's name, ln_Type = NT_LIBRARY */
    uint8_t flags;        /* LIBF_* */
    uint16_t negSize;     /* bytes of the vector area in front of the base */
    uint16_t posSize;     /* bytes of the base record */
    uint16_t version;
    uint16_t revision;
    const char *idString;
    uint16_t openCount;
};

/* Opens a library by name with at least `version`; null when it is missing or too old.
 * Built in: "dos.library", "utility.library", "bsdsocket.library" (a new instance per
 * open). Other names are loaded from disk (see HostSetLibraryPath). */
struct Library *OpenLibrary(const char *name, uint32_t version);
/* Closes one open of a library; null is ignored. */
void CloseLibrary(struct Library *library);
/* Asks a loaded library to expunge itself (its expunge vector). */
void RemLibrary(struct Library *library);

/* Test and program controls of the registry. A registered opener replaces the
 * built-in or disk library of that name until it is unregistered. `open` returns
 * a base or null, `close` undoes one open. */
typedef struct Library *(*HostLibraryOpen)(void *context, uint32_t version);
typedef void (*HostLibraryClose)(void *context, struct Library *library);
int32_t HostRegisterLibrary(const char *name, HostLibraryOpen open, HostLibraryClose close,
                            void *context);
void HostUnregisterLibrary(const char *name);
/* Makes a name unavailable (OpenLibrary gives null) until HostRestoreLibrary. */
void HostHideLibrary(const char *name);
void HostRestoreLibrary(const char *name);
/* An extra folder searched first for libraries loaded from disk; null clears it. */
void HostSetLibraryPath(const char *folder);

/* ---- Libraries loaded from disk ------------------------------------------ */

/* A library file is a shared object that exports its resident tag as "LibResident". */
#define RESIDENT_MATCH_WORD 0x4AFCu
#define RESIDENT_AUTOINIT 0x80u /* `init` is a struct ResidentInit */
#define RESIDENT_EXTENDED 0x40u /* the tag has `revision` and `tagList` */
#define RESIDENT_NATIVE 0x08u   /* the initialisation code is native */

struct Resident {
    uint16_t matchWord;              /* RESIDENT_MATCH_WORD */
    const struct Resident *matchTag; /* the tag itself */
    const void *endSkip;             /* the first byte after the tag */
    uint8_t flags;                   /* RESIDENT_* */
    uint8_t version;
    uint8_t type; /* NT_LIBRARY */
    int8_t priority;
    const char *name;
    const char *idString;
    const void *init;
    uint16_t revision;
    const void *tagList;
};

/* The standard vectors 1 to 4 and the initialisation routine; each takes the base first.
 * Close and expunge give the segment list when the library has gone, else 0. */
typedef struct Library *(*LibraryInitFunction)(struct Library *base, intptr_t segList,
                                               void *sysBase);
typedef struct Library *(*LibraryOpenVector)(struct Library *base);
typedef intptr_t (*LibraryCloseVector)(struct Library *base);
typedef intptr_t (*LibraryExpungeVector)(struct Library *base);

/* The automatic-initialisation table. The function table is a sequence of words:
 * FUNCTABLE_BEGIN, then groups (a group marker, function addresses, FUNCTABLE_GROUP_END),
 * then FUNCTABLE_END. Vectors are numbered from 1 across the groups. */
struct ResidentInit {
    uint32_t baseSize;
    const uintptr_t *functionTable;
    const void *dataTable; /* null: none */
    LibraryInitFunction initFunction;
};

#define FUNCTABLE_BEGIN ((uintptr_t)0xFFFDFFFDu)
#define FUNCTABLE_GROUP_REGISTERS ((uintptr_t)0xFFFEFFFEu)
#define FUNCTABLE_GROUP_NATIVE ((uintptr_t)0xFFF4FFF4u)
#define FUNCTABLE_GROUP_END ((uintptr_t)-1)
#define FUNCTABLE_END ((uintptr_t)0xFFFCFFFCu)

/* A zero-filled library base of `posSize` bytes with `negSize` bytes of vector area in
 * front of it, both sizes stored in the node; null when out of memory. Not counted in
 * HostLiveAllocations. */
struct Library *HostMakeLibraryBase(uint16_t negSize, uint16_t posSize);
/* Releases the whole block of a base from HostMakeLibraryBase, vector area included. */
void HostFreeLibraryBase(struct Library *library);
/* Takes a library off the host's list of loaded libraries, under Forbid (the lock is
 * recursive, so a caller inside Forbid may call it). A library not on the list is left alone. */
void HostRemoveLibrary(struct Library *library);

#ifdef __cplusplus
}
#endif

#endif

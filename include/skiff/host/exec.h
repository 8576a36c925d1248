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

/* Test controls: the number of live AllocVec blocks, and making the n-th next
 * allocation fail (1 = the very next one; 0 switches the injection off). */
size_t HostLiveAllocations(void);
void HostFailAllocation(uint32_t nth);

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

#ifdef __cplusplus
}
#endif

#endif

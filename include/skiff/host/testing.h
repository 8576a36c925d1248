/* The host's test controls: counting and failing allocations, library bases, a fixed clock,
 * failing DOS calls, socket services that inject faults, and capturing debug output. They are
 * in the test-only library skiffhosttesting (host/testing/), which wraps the host's calls from
 * inside the program that links it; the installed host has none of them. For the library's
 * tests, benchmarks and fuzz targets only: this header is not installed. */
#ifndef SKIFF_HOST_TESTING_H
#define SKIFF_HOST_TESTING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Memory (exec) ----------------------------------------------------- */

/* The number of live AllocVec blocks, and making the n-th next
 * allocation fail (1 = the very next one; 0 switches the injection off). */
size_t HostLiveAllocations(void);
void HostFailAllocation(uint32_t nth);
/* How many allocations are still to come up to and including the one set to fail;
 * 0 once it has failed or when none is set. */
uint32_t HostAllocationsBeforeFailure(void);

/* The number of bases from HostMakeLibraryBase not yet released. */
size_t HostLiveLibraryBases(void);

/* ---- Clock and files (dos) --------------------------------------------- */

/* A fixed clock in seconds since 1970-01-01 UTC, read in local time.
 * HostClearClock returns to the system clock. */
void HostSetClock(int64_t unixSeconds);
void HostClearClock(void);

/* The n-th next call of Open, Lock, OpenFromLock, Seek, FRead, FWrite, Flush,
 * FileDescriptor, MakePipe, FWriteFromPipe, WriteAt or WriteFromPipeAt
 * fails as its error result, with errno EIO (1 = the very next one; 0 switches it off).
 * HostDosCallsBeforeFailure gives how many of those calls are still to come up to and
 * including the failing one: 0 once it has failed or when none is set. */
void HostFailDosCall(uint32_t nth);
uint32_t HostDosCallsBeforeFailure(void);

/* ---- Socket service ---------------------------------------------------- */

/* Counters are consumed as calls happen; 0 means "no fault". `failAt*` make the
 * n-th call of that operation fail with -1 (1 = the next one). */
struct SocketFaults {
    int32_t shortSendLimit; /* >0: every send passes at most this many bytes */
    int32_t failAtSend;
    int32_t failAtRecv;
    int32_t failAtWait;
    int32_t failAtSocket;
    int32_t failAtSetsockopt;
    int32_t failAtConnect;
    int32_t failAtBind;
    int32_t failAtListen;
    int32_t failAtGetsockname;
    int32_t failAtAccept;
    int32_t failLookup;     /* non-zero: gethostbyname gives null, getaddrinfo SKIFF_EAI_FAIL */
    int32_t failInetAddr;   /* non-zero: inet_addr gives -1 */
    int32_t shortRecvLimit; /* >0: every receive takes at most this many bytes */
    int32_t failAtGetpeername;
};

/* Registers "bsdsocket.library" so that every instance opened from now on applies
 * `faults` (read live, shared by all instances). HostUnregisterLibrary undoes it. */
void HostInstallFaultySockets(struct SocketFaults *faults);
/* Number of instances currently open. */
int32_t HostOpenSocketInstances(void);

/* ---- Debug output (utility) -------------------------------------------- */

/* Collects kprintf output until HostDebugCaptureEnd. HostDebugCaptureText
 * gives what was collected so far; that text stays as it is, and valid, until the next
 * call of HostDebugCaptureText. */
void HostDebugCaptureBegin(void);
const char *HostDebugCaptureText(void);
void HostDebugCaptureEnd(void);

#ifdef __cplusplus
}
#endif

#endif

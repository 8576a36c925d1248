/* Call stubs for clients of skiff.library: each FTP function, named without its LIB_
 * prefix, calls through the vector table of the base the client opened:
 *
 *     struct Library *SkiffBase;
 *     SkiffBase = OpenLibrary(SKIFF_NAME, SKIFF_VERSION);
 *     FTPHandle *ftp = FTPConnect("127.0.0.1", 21, 30, NULL);
 *
 * The stubs read the variable named by SKIFF_BASE_NAME (SkiffBase unless the client
 * defines it before including this header); the client defines that variable. */
#ifndef SKIFF_CALLS_H
#define SKIFF_CALLS_H

#include "skiff/skiff.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef SKIFF_BASE_NAME
/* Turns each plain FTP call into an indirect call through the table in front of the opened library
   base. A stub picks its slot by number, gives it the type of the matching LIB_ function and
   passes the base as an extra first argument; the other arguments and the result go through
   unchanged. The slot numbers are the contract with the library: the compiler checks arguments
   against the LIB_ declaration but cannot tell whether the number belongs to that function. The
   stubs do not check the base, so it must be open before the first call and stay open until the
   last. */
#define SKIFF_BASE_NAME SkiffBase
#endif

/* Declared here and defined once by the client. Each stub reads it anew at every call, so a base
   stored later is used from then on. */
extern struct Library *SKIFF_BASE_NAME;

/* A vector slot: vector n is slot -n in front of the base. */
typedef void (*SkiffVector)(void);

#ifdef __cplusplus
/* decltype does not evaluate its operand, so the LIB_ function is used only for its type and the
   client need not link against it. */
#define SKIFF_FUNCTION_TYPE(function) decltype(&function)
#else
/* The C counterpart, a GNU extension that leaves its operand unevaluated in the same way. */
#define SKIFF_FUNCTION_TYPE(function) __typeof__(&function)
#endif

/* Vector n of the opened base, as a pointer of the type of `function`. */
#define SKIFF_CALL(n, function)                                                                    \
    ((SKIFF_FUNCTION_TYPE(function))(((SkiffVector *)SKIFF_BASE_NAME)[-(n)]))
/* The LIB_ functions take the base as a LibBase, while the client holds it as a struct Library. */
#define SKIFF_LIBBASE ((LibBase *)SKIFF_BASE_NAME)

/* Slot 5 is the lowest used here, and the stubs run on to 40 without a gap. With 8-byte pointers
   slot 5 lies 40 bytes in front of the base. */
static inline FTPHandle *FTPInit(void) {
    return SKIFF_CALL(5, LIB_FTPInit)(SKIFF_LIBBASE);
}

static inline char *FTPGetLastMessage(FTPHandle *handle) {
    return SKIFF_CALL(6, LIB_FTPGetLastMessage)(SKIFF_LIBBASE, handle);
}

/* Takes no handle and returns one, unlike FTPConnectHandle, which works on a handle the caller
   already has. */
static inline FTPHandle *FTPConnect(const char *host, int32_t port, int32_t acceptTimeout,
                                    struct MsgPort *notifyPort) {
    return SKIFF_CALL(7, LIB_FTPConnect)(SKIFF_LIBBASE, host, port, acceptTimeout, notifyPort);
}

/* `value` is an intptr_t, so an option can carry either a number or a pointer cast to it. */
static inline int32_t FTPOptions(FTPHandle *handle, uint32_t code, intptr_t value) {
    return SKIFF_CALL(8, LIB_FTPOptions)(SKIFF_LIBBASE, handle, code, value);
}

/* User comes before password; both are plain strings, so the compiler does not notice a swap. */
static inline int32_t FTPLogin(FTPHandle *handle, const char *user, const char *password) {
    return SKIFF_CALL(9, LIB_FTPLogin)(SKIFF_LIBBASE, handle, user, password);
}

/* Passes on two handles: `handle` itself and `data`, the address of a handle pointer. FTPRead and
   FTPWrite take a handle under that same name. */
static inline int32_t FTPAccess(FTPHandle *handle, FTPHandle **data, const char *path, int32_t kind,
                                int32_t type, int64_t offset) {
    return SKIFF_CALL(10, LIB_FTPAccess)(SKIFF_LIBBASE, handle, data, path, kind, type, offset);
}

static inline int32_t FTPRead(FTPHandle *data, void *buffer, int32_t max) {
    return SKIFF_CALL(11, LIB_FTPRead)(SKIFF_LIBBASE, data, buffer, max);
}

static inline int32_t FTPWrite(FTPHandle *data, const void *buffer, int32_t length) {
    return SKIFF_CALL(12, LIB_FTPWrite)(SKIFF_LIBBASE, data, buffer, length);
}

static inline int32_t FTPClose(FTPHandle *handle) {
    return SKIFF_CALL(13, LIB_FTPClose)(SKIFF_LIBBASE, handle);
}

static inline int32_t FTPSite(FTPHandle *handle, const char *command) {
    return SKIFF_CALL(14, LIB_FTPSite)(SKIFF_LIBBASE, handle, command);
}

static inline int32_t FTPSysType(FTPHandle *handle, char *buffer, int32_t capacity) {
    return SKIFF_CALL(15, LIB_FTPSysType)(SKIFF_LIBBASE, handle, buffer, capacity);
}

static inline int32_t FTPMakeDir(FTPHandle *handle, const char *path) {
    return SKIFF_CALL(16, LIB_FTPMakeDir)(SKIFF_LIBBASE, handle, path);
}

static inline int32_t FTPChdir(FTPHandle *handle, const char *path) {
    return SKIFF_CALL(17, LIB_FTPChdir)(SKIFF_LIBBASE, handle, path);
}

static inline int32_t FTPCDUp(FTPHandle *handle) {
    return SKIFF_CALL(18, LIB_FTPCDUp)(SKIFF_LIBBASE, handle);
}

static inline int32_t FTPDeleteDir(FTPHandle *handle, const char *path) {
    return SKIFF_CALL(19, LIB_FTPDeleteDir)(SKIFF_LIBBASE, handle, path);
}

static inline int32_t FTPGetPath(FTPHandle *handle, char *buffer, int32_t capacity) {
    return SKIFF_CALL(20, LIB_FTPGetPath)(SKIFF_LIBBASE, handle, buffer, capacity);
}

static inline FTPFileEntry *FTPList(FTPHandle *handle, const char *path) {
    return SKIFF_CALL(21, LIB_FTPList)(SKIFF_LIBBASE, handle, path);
}

/* `reserved` is handed on as given; the stub puts no value of its own there. */
static inline FTPFileEntry *FTPDir(FTPHandle *handle, intptr_t reserved, const char *path) {
    return SKIFF_CALL(22, LIB_FTPDir)(SKIFF_LIBBASE, handle, reserved, path);
}

/* The size travels through a 64-bit pointer, apart from the 32-bit result. */
static inline int32_t FTPSize(FTPHandle *handle, const char *path, int64_t *size) {
    return SKIFF_CALL(23, LIB_FTPSize)(SKIFF_LIBBASE, handle, path, size);
}

static inline int32_t FTPModDate(FTPHandle *handle, const char *path, char *buffer,
                                 int32_t length) {
    return SKIFF_CALL(24, LIB_FTPModDate)(SKIFF_LIBBASE, handle, path, buffer, length);
}

/* The local path comes first here and in FTPPut, whichever way the data goes. Both are const char
   pointers, so swapped arguments still compile. */
static inline char *FTPGet(FTPHandle *handle, const char *localPath, const char *remotePath,
                           int32_t type, int64_t offset) {
    return SKIFF_CALL(25, LIB_FTPGet)(SKIFF_LIBBASE, handle, localPath, remotePath, type, offset);
}

static inline char *FTPPut(FTPHandle *handle, const char *localPath, const char *remotePath,
                           int32_t type, int64_t offset) {
    return SKIFF_CALL(26, LIB_FTPPut)(SKIFF_LIBBASE, handle, localPath, remotePath, type, offset);
}

/* The old path comes first; a swap compiles here as well. */
static inline int32_t FTPRename(FTPHandle *handle, const char *oldPath, const char *newPath) {
    return SKIFF_CALL(27, LIB_FTPRename)(SKIFF_LIBBASE, handle, oldPath, newPath);
}

static inline int32_t FTPDeleteFile(FTPHandle *handle, const char *path) {
    return SKIFF_CALL(28, LIB_FTPDeleteFile)(SKIFF_LIBBASE, handle, path);
}

static inline int32_t FTPQuit(FTPHandle *handle) {
    return SKIFF_CALL(29, LIB_FTPQuit)(SKIFF_LIBBASE, handle);
}

/* Takes the address of the list pointer, not the pointer itself, and is the only stub without a
   result. */
static inline void FTPDeleteFileList(FTPFileEntry **head) {
    SKIFF_CALL(30, LIB_FTPDeleteFileList)(SKIFF_LIBBASE, head);
}

static inline int32_t FTPNoop(FTPHandle *handle) {
    return SKIFF_CALL(31, LIB_FTPNoop)(SKIFF_LIBBASE, handle);
}

static inline int32_t FTPHelp(FTPHandle *handle) {
    return SKIFF_CALL(32, LIB_FTPHelp)(SKIFF_LIBBASE, handle);
}

static inline int32_t FTPFeat(FTPHandle *handle) {
    return SKIFF_CALL(33, LIB_FTPFeat)(SKIFF_LIBBASE, handle);
}

static inline int32_t FTPLastFailure(FTPHandle *handle, int32_t *detail) {
    return SKIFF_CALL(34, LIB_FTPLastFailure)(SKIFF_LIBBASE, handle, detail);
}

/* Gives a number where FTPConnect gives a handle; otherwise it adds only the handle in front of
   the same arguments. */
static inline int32_t FTPConnectHandle(FTPHandle *handle, const char *host, int32_t port,
                                       int32_t acceptTimeout, struct MsgPort *notifyPort) {
    return SKIFF_CALL(35, LIB_FTPConnectHandle)(SKIFF_LIBBASE, handle, host, port, acceptTimeout,
                                                notifyPort);
}

static inline int32_t FTPGetLastReply(FTPHandle *handle, char *buffer, int32_t capacity) {
    return SKIFF_CALL(36, LIB_FTPGetLastReply)(SKIFF_LIBBASE, handle, buffer, capacity);
}

static inline int32_t FTPSetTLS(FTPHandle *handle, const FTPTLSOptions *options) {
    return SKIFF_CALL(37, LIB_FTPSetTLS)(SKIFF_LIBBASE, handle, options);
}

/* Has no handle to pass on, so a caller's text buffer goes along as `why` with its capacity. The
   TLS options are an argument here, while FTPSetTLS passes them for an existing handle. */
static inline FTPHandle *FTPConnectTLS(const char *host, int32_t port, int32_t acceptTimeout,
                                       struct MsgPort *notifyPort, const FTPTLSOptions *options,
                                       char *why, int32_t whyCapacity) {
    return SKIFF_CALL(38, LIB_FTPConnectTLS)(SKIFF_LIBBASE, host, port, acceptTimeout, notifyPort,
                                             options, why, whyCapacity);
}

static inline int32_t FTPStartTLS(FTPHandle *handle) {
    return SKIFF_CALL(39, LIB_FTPStartTLS)(SKIFF_LIBBASE, handle);
}

static inline int32_t FTPTLSInfo(FTPHandle *handle, char *buffer, int32_t capacity) {
    return SKIFF_CALL(40, LIB_FTPTLSInfo)(SKIFF_LIBBASE, handle, buffer, capacity);
}

static inline int32_t FTPFeature(FTPHandle *handle, const char *name, char *params,
                                 int32_t capacity) {
    return SKIFF_CALL(41, LIB_FTPFeature)(SKIFF_LIBBASE, handle, name, params, capacity);
}

static inline FTPFileEntry *FTPMachineDir(FTPHandle *handle, const char *path) {
    return SKIFF_CALL(42, LIB_FTPMachineDir)(SKIFF_LIBBASE, handle, path);
}

static inline FTPFileEntry *FTPMachineEntry(FTPHandle *handle, const char *path) {
    return SKIFF_CALL(43, LIB_FTPMachineEntry)(SKIFF_LIBBASE, handle, path);
}

static inline int32_t FTPSetCharset(FTPHandle *handle, const char *charset) {
    return SKIFF_CALL(44, LIB_FTPSetCharset)(SKIFF_LIBBASE, handle, charset);
}

static inline int32_t FTPChecksum(FTPHandle *handle, const char *path, const char *algorithm,
                                  int64_t start, int64_t end, char *result, int32_t capacity) {
    return SKIFF_CALL(45, LIB_FTPChecksum)(SKIFF_LIBBASE, handle, path, algorithm, start, end,
                                           result, capacity);
}

static inline int32_t FTPSetModTime(FTPHandle *handle, const char *path, int64_t seconds) {
    return SKIFF_CALL(46, LIB_FTPSetModTime)(SKIFF_LIBBASE, handle, path, seconds);
}

static inline int32_t FTPQuote(FTPHandle *handle, const char *command) {
    return SKIFF_CALL(47, LIB_FTPQuote)(SKIFF_LIBBASE, handle, command);
}

static inline int32_t FTPSetProxy(FTPHandle *handle, const char *url) {
    return SKIFF_CALL(48, LIB_FTPSetProxy)(SKIFF_LIBBASE, handle, url);
}

static inline int32_t FTPListingUnread(FTPHandle *handle) {
    return SKIFF_CALL(49, LIB_FTPListingUnread)(SKIFF_LIBBASE, handle);
}

static inline int32_t FTPConnectHandleTLS(FTPHandle *handle, const char *host, int32_t port,
                                          int32_t acceptTimeout, struct MsgPort *notifyPort,
                                          const FTPTLSOptions *options) {
    return SKIFF_CALL(50, LIB_FTPConnectHandleTLS)(SKIFF_LIBBASE, handle, host, port, acceptTimeout,
                                                   notifyPort, options);
}

static inline int32_t FTPReadToFile(FTPHandle *data, int32_t file, int64_t position, int32_t max) {
    return SKIFF_CALL(51, LIB_FTPReadToFile)(SKIFF_LIBBASE, data, file, position, max);
}

#undef SKIFF_LIBBASE
#undef SKIFF_CALL
#undef SKIFF_FUNCTION_TYPE

#ifdef __cplusplus
}
#endif

#endif

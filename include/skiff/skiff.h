/* skiff.library: an FTP client behind a C ABI. The records, constants and entry
 * points that clients see; every entry point takes the library base first.
 *
 * Clients open the library by name (OpenLibrary(SKIFF_NAME, SKIFF_VERSION); a client of
 * version 50 may ask for 50) and call it through the stubs of calls.h; the library file
 * shows the loader nothing but its resident tag and its version text.
 *
 * What every call on a control handle has in common:
 * - `response` (LIB_FTPGetLastMessage) holds the final line of the last reply read, with
 *   LF for its CR LF, or a text of the library's own that names a failure before or instead
 *   of a reply. LIB_FTPGetLastReply gives every line of the last reply.
 * - LIB_FTPLastFailure tells what kind of failure ended the last call, FTPFAIL_NONE after a
 *   call that succeeded.
 * - Texts given to a call are copied; nothing given is kept past the call, except the hooks,
 *   ports and callbacks set with LIB_FTPOptions, which must live as long as they are set.
 * - Status messages of a call are posted to the notify port (or given to the status hook)
 *   and the call waits for each until the client returned it.
 * - A handle is used by one task at a time; only `abortFlag` may be set from another. */
#ifndef SKIFF_SKIFF_H
#define SKIFF_SKIFF_H

#include <stdint.h>

#include "skiff/host/exec.h"
#include "skiff/host/socket.h"
#include "skiff/host/utility.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SKIFF_NAME "skiff.library"
#define SKIFF_VERSION 52
#define SKIFF_REVISION 0

/* Capacities shared by every subsystem. */
#define FTP_RESPONSE_SIZE 16284 /* reply text with its terminator; also receive and chunk size */
#define FTP_BUFFER_SIZE 16294   /* every line, listing and transfer buffer allocated */
#define FTP_SYSTEM_TYPE_SIZE 32 /* the handle's systemType with its terminator */
#define FTP_STATUS_TEXT 100     /* status text with its terminator */

/* Handle kinds */
#define FTPKIND_CONTROL 0
#define FTPKIND_READ 1
#define FTPKIND_WRITE 2

/* Connection modes */
#define FTP_MODE_PASSIVE 1
#define FTP_MODE_ACTIVE 2
/* Always EPSV (PASV once the server refused EPSV) and always EPRT, on either family. On an
 * IPv6 session the two modes above use EPSV and EPRT as well. */
#define FTP_MODE_EXTPASSIVE 3
#define FTP_MODE_EXTACTIVE 4

/* Access kinds of LIB_FTPAccess */
#define FTPACCESS_NLST 161
#define FTPACCESS_LIST 162
#define FTPACCESS_RETR 163
#define FTPACCESS_STOR 164
/* "MLSD": a machine listing, one line of facts and a name per entry (RFC 3659). */
#define FTPACCESS_MLSD 165

/* Entry types */
#define FTPENTRY_FILE 1
#define FTPENTRY_DIR 2
#define FTPENTRY_LINK 3

/* Listing parse modes */
#define FTPPARSE_NAMES 1
#define FTPPARSE_LONG 2

/* Option codes of LIB_FTPOptions */
#define FTPOPT_CONNMODE 0xF0001u
#define FTPOPT_HOOK 0xF0002u
#define FTPOPT_IDLETIME 0xF0004u
#define FTPOPT_IDLEARG 0xF0005u
#define FTPOPT_CBBYTES 0xF0006u
#define FTPOPT_HOOKINTERVAL 0xF0007u
#define FTPOPT_HOOKDATA1 0xF0008u
#define FTPOPT_HOOKDATA2 0xF0009u
#define FTPOPT_HOOKDATA0 0xF0010u
#define FTPOPT_NOTIFYPORT 0xF0011u
/* Milliseconds one reply may take from the start of its reading to its last line, on top of
 * the socket service's time-out of each receive (the two bound a reply together); 120000 from
 * LIB_FTPConnect, 0 for no limit. A reply past it, or past 1 MiB, fails the exchange with a
 * text of the library in `response` and closes the control connection. 1, or 0 for a value
 * below 0 or above INT32_MAX (then nothing changes). */
#define FTPOPT_REPLYDEADLINE 0xF0012u
#define FTP_REPLY_DEADLINE_DEFAULT 120000
/* Bounds of one listing (LIB_FTPList, LIB_FTPDir): past more entries or more bytes than this it
 * fails with a text of its own. The value must be positive; 0 restores the default; result 1,
 * or 0 for a negative value, which changes nothing. */
#define FTPOPT_LISTMAXENTRIES 0xF0014u
#define FTPOPT_LISTMAXBYTES 0xF0015u
#define FTP_LIST_DEFAULT_MAX_ENTRIES 5000000
#define FTP_LIST_DEFAULT_MAX_BYTES 1073741824 /* 1 GiB */
/* A Hook (or null to go back to the port) called with each status text instead of posting it:
 * CallHookPkt(hook, handle, text) on the thread of the call, the text cut to 99 characters and
 * valid during the call only. Data handles made afterwards use it too. Result 1. */
#define FTPOPT_STATUSHOOK 0xF0016u
/* 1: a transfer sends TYPE only when the server has not already accepted that type on this
 * connection (a refused TYPE, any other TYPE sent, REIN and USER make the type unknown again);
 * 0, the default: TYPE before every transfer. Result 1, or 0 for another value. */
#define FTPOPT_KEEPTYPE 0xF0017u
/* 1: LIB_FTPDir sends "MLSD" instead of "LIST" when the server's features list MLST, and its
 * entries carry exact times (see LIB_FTPMachineDir); 0, the default: always "LIST". Result 1,
 * or 0 for another value. */
#define FTPOPT_DIRMLSD 0xF0018u
/* 1, the default: "OPTS UTF8 ON" after login when the server's features list UTF8; 0: never.
 * Result 1, or 0 for another value. */
#define FTPOPT_UTF8 0xF0019u
/* Version 52: the address that active mode announces in PORT or EPRT in place of the control
 * connection's own (a NAT's outside address), as a dotted IPv4 or an IPv6 text that the library
 * copies; null or "" announces the connection's own again. The listener stays on the control
 * connection's local address, and the server's connection is still checked against the
 * server's address. Result 1, or 0 for a text that is not an address. */
#define FTPOPT_ACTIVEADDRESS 0xF0020u
/* Version 52: the local ports active mode listens on, `low | high << 16` (1 <= low <= high);
 * the first free one is taken and a range with none free fails the transfer. 0, the default:
 * a port the system picks. Result 1, or 0 for another value. */
#define FTPOPT_PORTRANGE 0xF0021u
/* Version 52: seconds (0, the default: off) after which a transfer that keeps the control
 * connection quiet sends NOOP on it, so that a NAT or firewall does not drop it during a long
 * transfer. The NOOP replies are told from the completion reply by their codes (200, or 500 to
 * 504 for a server that refuses NOOP meanwhile) in whatever order they come; those still owed
 * are read before the next command. Result 1, or 0 for a negative value or above 86400. */
#define FTPOPT_KEEPALIVE 0xF0022u
/* Version 52: when LIB_FTPLogin sends "HOST" with the host given to connect (an IPv6 literal
 * in brackets) before USER, so that a server of virtual hosts picks the one meant:
 * FTP_HOST_NEVER, the default; FTP_HOST_LISTED when a FEAT sent first lists HOST (that FEAT's
 * features stand until the login's own); FTP_HOST_ALWAYS. A refused HOST fails the login with
 * its reply. Result 1, or 0 for another value. */
#define FTPOPT_HOST 0xF0023u
#define FTP_HOST_NEVER 0
#define FTP_HOST_LISTED 1
#define FTP_HOST_ALWAYS 2

/* Failure kinds: what made the last call on a handle fail (LIB_FTPLastFailure). */
typedef enum FTPFailure {
    FTPFAIL_NONE = 0,     /* the last call succeeded */
    FTPFAIL_LOOKUP = 1,   /* the server's name did not resolve */
    FTPFAIL_CONNECT = 2,  /* a connection could not be made (refused, unreachable); errno */
    FTPFAIL_TIMEOUT = 3,  /* a send, receive or wait for a connection ran out of time; errno */
    FTPFAIL_CLOSED = 4,   /* the connection ended or broke; errno, 0 when the peer closed it */
    FTPFAIL_SERVER = 5,   /* the server refused; the reply code */
    FTPFAIL_PROTOCOL = 6, /* a reply the library cannot use */
    FTPFAIL_TLS = 7,      /* the secure channel failed */
    FTPFAIL_LOCAL = 8,    /* a local file could not be opened, read, written or positioned; errno */
    FTPFAIL_MEMORY = 9,   /* an allocation failed */
    FTPFAIL_ABORTED = 10, /* stopped by abortFlag or by the idle callback */
    FTPFAIL_USAGE = 11 /* refused as called: an argument, or a handle of the wrong kind or state */
} FTPFailure;

/* Texts the library puts in `response` (and posts) when no complete reply could be read. */
#define FTP_TEXT_REPLY_TIMED_OUT "Timed out waiting for the reply\n"
#define FTP_TEXT_REPLY_CLOSED "Connection closed before the reply\n"
#define FTP_TEXT_REPLY_FAILED "Cannot read the reply\n"
/* The start of the status text posted for each listing line that is not understood. */
#define FTP_TEXT_NOT_UNDERSTOOD "Not understood: "

/* Lowest TLS protocol versions of FTPTLSOptions.minVersion (0: TLS 1.2) */
#define FTPTLS_VERSION_1_2 0x0303
#define FTPTLS_VERSION_1_3 0x0304
/* Version 52: or-ed into FTPTLSOptions.minVersion, says that the record has the fields after
 * `clearData`. A record without it is read as version 51 had it, and a library before 52
 * refuses the flag as an unknown version rather than read past a record. */
#define FTPTLS_WITH_CLIENT_CERTIFICATE 0x10000

/* A status message: posted to the client's notify port, returned with ReplyMsg. */
typedef struct FTPStatusMessage {
    struct Message msg;
    char text[FTP_STATUS_TEXT];
} FTPStatusMessage;

typedef struct FTPHandle FTPHandle;

/* A connection's TLS state; the library's own. */
struct FTPTLS;
/* A server's feature set and a handle's charset conversion; the library's own. */
struct FTPFeatures;
struct FTPProxy;
struct FTPCharset;

/* TLS settings of a control connection (version 51). A zero-filled record asks for the
 * defaults: the system's trusted certificates, verification of the chain and of the host
 * name or address given to connect, TLS 1.2 or later, data connections under PROT P. */
typedef struct FTPTLSOptions {
    const char *caFile; /* PEM file of trusted certificates, or null */
    const char *caPath; /* folder of hashed certificates, or null; both null: the system's */
    int32_t insecure;   /* non-zero: no verification at all (never the default) */
    int32_t minVersion; /* FTPTLS_VERSION_1_2 or FTPTLS_VERSION_1_3; 0 for 1.2 */
    int32_t clearData;  /* non-zero: PROT C, data connections stay in the clear */
    /* Read only with FTPTLS_WITH_CLIENT_CERTIFICATE in minVersion (version 52): the client's
     * certificate (PEM, may hold the chain), its private key (PEM; null: in certFile) and the
     * key's passphrase (null: none). The library copies them; the passphrase is wiped from its
     * memory when the connection is released and never shown. All null: no certificate. */
    const char *certFile;
    const char *keyFile;
    const char *keyPassphrase;
} FTPTLSOptions;

/* Called while a data handle waits and every cbBytes bytes; 0 asks the library to stop. */
typedef int32_t (*FTPIdleCallback)(FTPHandle *handle, int32_t bytes, intptr_t arg);

/* The connection record: a control handle per server connection, a data handle per
 * open transfer. Clients read `response` through LIB_FTPGetLastMessage and may set
 * `abortFlag` to 1 (from any thread) to stop a running LIB_FTPDir, LIB_FTPGet or LIB_FTPPut.
 * They may also set `idleCallback` (no option does), called while a data handle waits
 * `idleSeconds`/`idleMicros` (FTPOPT_IDLETIME) and after every `cbBytes` bytes, and read
 * `fileBytes`, the bytes of the running or last whole-file transfer. The other fields are
 * the library's. */
struct FTPHandle {
    char response[FTP_RESPONSE_SIZE];
    struct SocketBase *socketBase;
    int32_t idleSeconds;
    int32_t idleMicros;
    struct Hook *progressHook;
    intptr_t idleArg;
    FTPIdleCallback idleCallback;
    uint64_t bufAvail;
    uint64_t bufFree;
    int64_t fileBytes;
    int32_t sock;
    int32_t acceptTimeout;
    uint32_t kind;
    uint32_t connMode;
    uint32_t abortFlag;
    int32_t port;
    uint32_t serverAddr;
    char *resultText;
    char *bufPut;
    char *bufGet;
    char *buffer;
    FTPHandle *ctrl;
    FTPHandle *dataConn;
    int32_t xfered;
    int32_t xferedSinceCb;
    int32_t cbBytes;
    int32_t hookInterval;
    char *xferBuffer;
    intptr_t hookMsg[4];
    struct MsgPort *replyPort;
    struct MsgPort *notifyPort;
    FTPStatusMessage statusMsg;
    int64_t listMaxEntries;  /* FTPOPT_LISTMAXENTRIES; 0: the default */
    int64_t listMaxBytes;    /* FTPOPT_LISTMAXBYTES; 0: the default */
    int32_t replyDeadline;   /* FTPOPT_REPLYDEADLINE, milliseconds */
    uint32_t failureKind;    /* FTPFailure of the last call */
    int32_t failureDetail;   /* its reply code or errno, else 0 */
    struct Hook *statusHook; /* FTPOPT_STATUSHOOK */
    /* Control handle: every line of the last reply read from the server, each with its LF (read
     * it with LIB_FTPGetLastReply); handle-owned. Data handle: null. */
    char *replyLines;
    uint32_t replyLinesLength;
    uint32_t replyLinesCapacity;
    /* Control handle: the server's address of either family as connected
     * (`serverAddr` keeps the IPv4 one, 0 for IPv6); data handle: zero. */
    SocketAddress peerAddress;
    /* Control handle: 1 once the server refused EPSV with 500, 501 or 502; extended
     * passive transfers then send PASV straight away. */
    uint32_t extPassiveRefused;
    struct FTPTLS *tls; /* TLS settings and session; null: none set, connection in the clear */
    char *hostName;     /* control: the host as given to connect, for TLS verification */
    uint32_t keepType;  /* FTPOPT_KEEPTYPE */
    int32_t knownType;  /* control: the type the server last accepted ('A', 'I'...), 0: unknown */
    /* Control: the features of the server's last FEAT reply (LIB_FTPFeature); null until one
     * was read. Handle-owned. */
    struct FTPFeatures *features;
    /* Control: the conversion of names set with LIB_FTPSetCharset; null: names are bytes. */
    struct FTPCharset *charset;
    uint32_t dirMachine; /* FTPOPT_DIRMLSD */
    uint32_t utf8Off;    /* FTPOPT_UTF8 set to 0 */
    /* Control handle: FTPOPT_ACTIVEADDRESS, family 0 when none is set; the port is unused. */
    SocketAddress activeAddress;
    uint32_t activePortRange; /* control: FTPOPT_PORTRANGE, 0: any port */
    int32_t keepAliveSeconds; /* control: FTPOPT_KEEPALIVE, 0: off */
    int32_t owedNoopReplies;  /* control: NOOPs sent during a transfer not yet answered */
    int64_t keepAliveSentAt;  /* control: steady milliseconds of the last command sent */
    struct FTPProxy *proxy;   /* control: LIB_FTPSetProxy's proxy, null for none; library's */
    /* Control handle: the lines of the last listing that were not understood
     * (LIB_FTPListingUnread) */
    int32_t listingUnread;
    /* Control handle: the first word of the last SYST reply ("UNIX"), empty before one;
     * LIB_FTPDir reads listings in that system's shape first */
    char systemType[FTP_SYSTEM_TYPE_SIZE];
    /* Control handle: 1 when a line of the last reply found no memory in `replyLines`, which
     * then lacks it */
    uint32_t replyLinesLost;
    uint32_t hostCommand; /* control: FTPOPT_HOST */
    /* Data handle: the pipe LIB_FTPReadToFile receives through (read end, write end) while
     * receivePipeOpen is 1; the library's, closed with the handle. */
    int32_t receivePipe[2];
    uint32_t receivePipeOpen;
};

/* One parsed listing entry; a list belongs to the client until LIB_FTPDeleteFileList. Names
 * and link targets are the library's copies; `mtime` is seconds since 1970 UTC clamped to 32
 * bits (dates without a year take the current one), `dateText` the listed date as text. */
typedef struct FTPFileEntry {
    char *name;
    char perms[10];
    char dateText[13];
    int32_t mtime;
    int64_t size;
    uint32_t type;
    char *linkTarget;
    struct FTPFileEntry *next;
    int64_t mtime64; /* the same time in 64 bits, unclamped, so dates after 2038 survive */
    /* Machine listings: the server's "unique" fact, or null; owned by the entry. */
    char *uniqueId;
    /* 1 when a charset is set (LIB_FTPSetCharset) and `name` or `linkTarget` could not be
     * converted from it: they hold the server's bytes, which name the file when sent back. */
    uint32_t nameUnconverted;
} FTPFileEntry;

/* The library base. The FTP functions read only UtilityBase and DOSBase. */
typedef struct LibBase {
    struct Library libNode;
    intptr_t SegList;
    void *SysBase;
    struct Library *UtilityBase;
    struct Library *DOSBase;
} LibBase;

/* ---- Connection lifecycle ---------------------------------------------- */

/* A blank control record, zero-filled (no socket service, no socket), or null without memory.
 * LIB_FTPOptions, LIB_FTPGetLastMessage (an empty text) and LIB_FTPLastFailure work on it,
 * LIB_FTPConnectHandle connects it and LIB_FTPQuit releases it. */
FTPHandle *LIB_FTPInit(LibBase *base);
/* The control handle's `response` (see above), owned by the handle and valid until its next
 * call; null for a null or data handle. */
char *LIB_FTPGetLastMessage(LibBase *base, FTPHandle *handle);
/* Version 51: copies every line of the last reply read from the server (each with its LF;
 * empty when the last read found no complete reply) into `buffer`, at most capacity - 1
 * characters and a terminator. Returns the reply's whole length, so a result of capacity or
 * more means it was cut; -1 for a null or data handle. `response` is not changed. It may be
 * called from the task that serves the notify port while the library waits for a reply's
 * status message to come back. */
int32_t LIB_FTPGetLastReply(LibBase *base, FTPHandle *handle, char *buffer, int32_t capacity);
/* Connects to `host` (a name, tried address by address, or a literal address) on `port` and
 * reads the greeting: a control handle once a '2' greeting came, owned by the caller until
 * LIB_FTPQuit, in passive mode, with a hook interval of 10 and the reply deadline of
 * FTP_REPLY_DEADLINE_DEFAULT. Null for every failure, with nothing left behind and the
 * reason lost with the record: LIB_FTPConnectHandle keeps it. A port of 0 or less is tried
 * as 0 (and fails), one above 65535 as its low 16 bits. `acceptTimeout`: seconds to wait for
 * the server's active-mode data connection. `notifyPort`: where status messages go, or null;
 * it stays the client's. `host` may be a dotted IPv4 address (used as it is), an IPv6
 * address with or without brackets, or a name, whose addresses of either family (or of the
 * socket service's look-up family) are tried in the resolver's order: at most 8, each
 * bounded by the socket service's time-out, so a connect takes at most 8 times it. */
FTPHandle *LIB_FTPConnect(LibBase *base, const char *host, int32_t port, int32_t acceptTimeout,
                          struct MsgPort *notifyPort);
/* Sets one option (the FTPOPT_ codes above) on a control or blank handle; data handles made
 * later copy them. The results differ by code: 1 when taken for FTPOPT_CONNMODE (1 to 4
 * only), FTPOPT_HOOK, FTPOPT_IDLETIME (milliseconds, split into `idleSeconds` and
 * `idleMicros` truncated toward zero), FTPOPT_IDLEARG, FTPOPT_CBBYTES and the version 51
 * codes; 0 although taken for FTPOPT_HOOKINTERVAL, FTPOPT_HOOKDATA0 to 2 and
 * FTPOPT_NOTIFYPORT; 0 for an unknown code or a value refused. LIB_FTPLastFailure tells them
 * apart: FTPFAIL_NONE when taken, FTPFAIL_USAGE when not. No option sets `idleCallback`:
 * a client writes the field itself. */
int32_t LIB_FTPOptions(LibBase *base, FTPHandle *handle, uint32_t code, intptr_t value);
/* "USER" then, when asked with a '3' reply, "PASS": 1 once logged in ('2' to PASS, or to
 * USER at once), else 0 with the refusal in `response`. Once logged in (version 52): "FEAT"
 * for LIB_FTPFeature, and "OPTS UTF8 ON" when it lists UTF8 (FTPOPT_UTF8); a refusal of
 * either is no failure, and `response` and LIB_FTPGetLastReply keep the login's reply; 0 when
 * either got no reply or memory for the features ran out. Texts of more than 57 characters are
 * refused (FTPFAIL_USAGE) before anything is sent; the password never appears in a status
 * message. */
int32_t LIB_FTPLogin(LibBase *base, FTPHandle *handle, const char *user, const char *password);
/* Sends "QUIT" when connected (its result is not looked at), releases an open transfer and
 * everything the control or blank handle owns: 1, and the handle no longer exists. 0 for a
 * null or data handle, which is left alone. */
int32_t LIB_FTPQuit(LibBase *base, FTPHandle *handle);

/* ---- Data transfers ------------------------------------------------------ */

/* Opens one transfer: "TYPE" `type` ('A' text with line ends converted, 'I' binary), the data
 * connection of the handle's mode, "REST" `offset` for a download from an offset, and the
 * command of `kind`: FTPACCESS_NLST, FTPACCESS_LIST or FTPACCESS_MLSD (of `path` when given and not
 * empty, else of the current folder), FTPACCESS_RETR, or FTPACCESS_STOR ("APPE" when `offset` is
 * not 0). 1 with `*data` a read or write handle linked to `handle`, owned by the caller until
 * LIB_FTPClose; 0 when the transfer did not open, `*data` then being no handle, with the
 * refusal or our text in `response`. One transfer at a time per control handle: a second is
 * refused ("Transfer already open"), as is a path with CR or LF. `fileBytes` becomes `offset`
 * for a download from an offset. */
int32_t LIB_FTPAccess(LibBase *base, FTPHandle *handle, FTPHandle **data, const char *path,
                      int32_t kind, int32_t type, int64_t offset);
/* The next bytes into `buffer`: for type 'A' one line, LF-ended and terminated, of at most
 * `max` - 1 characters; for type 'I' one receive of at most `max` bytes. Their count; 0 at the
 * end of the data, after a stop by the idle callback, and for a handle that is not a read
 * handle; -1 for a failed receive, with "Data connection failed: <reason>" in the control
 * handle's `response`. LIB_FTPLastFailure of the data handle tells the end (FTPFAIL_NONE) from
 * the rest. Counts in `xfered`; the idle callback runs after every `cbBytes` bytes. */
int32_t LIB_FTPRead(LibBase *base, FTPHandle *data, void *buffer, int32_t max);
/* Sends `length` bytes of `buffer` (type 'A': every LF not after a CR as CR LF; type 'I': one
 * send, which may take fewer). The count of bytes taken from `buffer`; 0 for a failure or a
 * handle that is not a write handle. */
int32_t LIB_FTPWrite(LibBase *base, FTPHandle *data, const void *buffer, int32_t length);
/* Data handle: closes its connection, releases it and, when it was linked, reads the
 * completion reply: 1 when that begins with '2' (the server saw the transfer complete), 0
 * with it in `response` otherwise; 1 for a handle never linked. Control handle: releases it
 * and everything it owns, as LIB_FTPQuit without "QUIT", and gives 0. 0 for null. */
int32_t LIB_FTPClose(LibBase *base, FTPHandle *handle);

/* ---- One-shot commands ---------------------------------------------------- */
/* Each sends its command and gives 1 when the reply begins with '2' ("RNFR" with '3', then
 * "RNTO" with '2'), else 0 with the refusal in `response`. 0 without sending for a null handle
 * and for an argument that, with the command and CR LF, does not fit FTP_RESPONSE_SIZE
 * (FTPFAIL_USAGE). A multi-line reply leaves its last line in `response` and every line in
 * LIB_FTPGetLastReply (HELP, FEAT, SITE). Output buffers are written only on success and
 * never past the capacity given, which counts the terminator. */
/* "SITE" `command`. */
int32_t LIB_FTPSite(LibBase *base, FTPHandle *handle, const char *command);
/* "SYST": the first word of the reply text ("UNIX") into `buffer`. The control handle keeps
 * it too (`systemType`, cut to FTP_SYSTEM_TYPE_SIZE - 1 characters), so that LIB_FTPDir reads
 * the listings of that system's family (Windows_NT, VMS, MVS, OS/400...) first. */
int32_t LIB_FTPSysType(LibBase *base, FTPHandle *handle, char *buffer, int32_t capacity);
/* "MKD", "CWD", "CDUP", "RMD" of `path`. */
int32_t LIB_FTPMakeDir(LibBase *base, FTPHandle *handle, const char *path);
int32_t LIB_FTPChdir(LibBase *base, FTPHandle *handle, const char *path);
int32_t LIB_FTPCDUp(LibBase *base, FTPHandle *handle);
int32_t LIB_FTPDeleteDir(LibBase *base, FTPHandle *handle, const char *path);
/* "PWD": the folder between the reply's double quotes into `buffer`; 0 for a reply without
 * one (FTPFAIL_PROTOCOL). */
int32_t LIB_FTPGetPath(LibBase *base, FTPHandle *handle, char *buffer, int32_t capacity);
/* "TYPE I" (so later transfers must state their type), then "SIZE": 1 with the size in
 * `*size` (may be null); -1 when SIZE was refused (`*size` 0) or its number is not a
 * decimal of 64 bits (`*size` untouched, FTPFAIL_PROTOCOL); 0 when TYPE was refused or
 * nothing was sent. */
int32_t LIB_FTPSize(LibBase *base, FTPHandle *handle, const char *path, int64_t *size);
/* "MDTM": the reply text after its code ("YYYYMMDDhhmmss", UTC, as the server gives it)
 * copied into `length` bytes of `buffer`, zero-filled behind and not terminated when it fills
 * them all: give one byte less than the buffer for a text that is always terminated. */
int32_t LIB_FTPModDate(LibBase *base, FTPHandle *handle, const char *path, char *buffer,
                       int32_t length);
/* "RNFR" `oldPath`, then "RNTO" `newPath`; both are checked before either is sent. */
int32_t LIB_FTPRename(LibBase *base, FTPHandle *handle, const char *oldPath, const char *newPath);
/* "NOOP" posts no status message. */
int32_t LIB_FTPNoop(LibBase *base, FTPHandle *handle);
/* "DELE", "HELP", "FEAT". */
int32_t LIB_FTPDeleteFile(LibBase *base, FTPHandle *handle, const char *path);
int32_t LIB_FTPHelp(LibBase *base, FTPHandle *handle);
int32_t LIB_FTPFeat(LibBase *base, FTPHandle *handle);

/* ---- Whole-file transfers ------------------------------------------------- */
/* One transfer in blocks of at most FTP_RESPONSE_SIZE bytes, of type 'A' or 'I': `abortFlag`
 * is cleared first and, once set to 1, stops the transfer after the block being moved; the
 * progress hook (FTPOPT_HOOK) is called as CallHookPkt(hook, handle, hookMsg) for the first
 * block and then every `hookInterval` blocks; `fileBytes` counts the bytes moved (from
 * `offset` for a download from one). The result is `resultText` ("0", owned by the handle)
 * or null with the reason in `response`. `resultText` says only that the transfer ran to an
 * end: an abort, a stop, a completion reply that refuses, or a lack of memory for the block
 * buffer give it too. The whole file arrived, and the server confirmed it, only when
 * LIB_FTPLastFailure then gives FTPFAIL_NONE. */

/* Downloads `remotePath` to `localPath`: emptied (only once the first block arrives, so a
 * refused or empty-handed download leaves it as it was) or, from an `offset`, appended to
 * (the file must exist). Null when the transfer did not open, the local file could not be
 * opened or written ("Canot open file to save", "Canot lock file", "Canot open from lock",
 * "Cannot write to local file: <reason>") or a receive failed ("Data connection failed:
 * <reason>"). */
char *LIB_FTPGet(LibBase *base, FTPHandle *handle, const char *localPath, const char *remotePath,
                 int32_t type, int64_t offset);
/* Uploads `localPath` (null: an empty file) to `remotePath`, from `offset` within the local
 * file with "APPE" when it is not 0. Null when the local file could not be opened ("Cannot
 * open file to read"), the offset lies outside it ("Restart offset beyond end of file",
 * "Cannot seek file to restart offset") or the transfer did not open; nothing is sent then. */
char *LIB_FTPPut(LibBase *base, FTPHandle *handle, const char *localPath, const char *remotePath,
                 int32_t type, int64_t offset);

/* ---- Listings -------------------------------------------------------------- */
/* One "NLST" (LIB_FTPList: every line a name) or "LIST" (LIB_FTPDir: long lines parsed into
 * type, size, permissions, date and link target) of type 'A', of `path` when it is given and
 * not empty, else of the current folder; `reserved` is not used. The entries come in the
 * order the server sent them, as a list owned by the caller (LIB_FTPDeleteFileList). Null
 * both for a listing without entries (FTPFAIL_NONE) and for a failure (the reason in
 * `response`). A listing cut by a failed receive gives the entries before the cut, with the
 * failure's text in `response` and its kind recorded; one past the handle's bounds
 * (FTPOPT_LISTMAXENTRIES, FTPOPT_LISTMAXBYTES) gives null and "Listing too long: ...".
 * LIB_FTPDir clears `abortFlag` first and stops after the line during which it became 1;
 * LIB_FTPList does not look at it. With FTPOPT_DIRMLSD LIB_FTPDir is LIB_FTPMachineDir where
 * the server's features list MLST. With a charset set (LIB_FTPSetCharset) names are
 * converted from it. A line that gives no entry because it was not understood is counted
 * (LIB_FTPListingUnread) and posted as a status text. LIB_FTPDir reads Unix `ls -l` lines and
 * those of Windows/IIS, EPLF, VMS, MVS, OS/400, OS/2, NetWare, NonStop and z/VM servers: the
 * family `systemType` names first, else that of the first entry, then line by line the others.
 * Such entries have no link target; a time the family does not list is 0, a size it does not
 * list (MVS, z/VM variable records) is 0. */
FTPFileEntry *LIB_FTPList(LibBase *base, FTPHandle *handle, const char *path);
FTPFileEntry *LIB_FTPDir(LibBase *base, FTPHandle *handle, intptr_t reserved, const char *path);
/* Version 52: "MLSD" of `path` (of the current folder when null or empty), of type 'A', as
 * LIB_FTPDir in every other respect. Each entry of a fact line: `type` from the type fact
 * (file, dir; a link for "OS.unix=slink" with its target, or for a UNIX.mode of a link; "cdir"
 * and "pdir" lines are no entries), `size` from size (0 for folders), `mtime64` the exact UTC
 * time of modify (`mtime` clamped to 32 bits, `dateText` its "YYYYMMDDhhmm"), `perms` the
 * UNIX.mode as "rwxr-xr-x", else the perm fact's letters, `uniqueId` from unique. Facts are
 * matched whatever their case; the name is everything after the first blank, ";" and
 * blanks included. A line without that blank, or whose text before it is
 * not facts ("name=value;"), is not an entry. */
FTPFileEntry *LIB_FTPMachineDir(LibBase *base, FTPHandle *handle, const char *path);
/* Version 52: "MLST" of `path` (the current folder when null or empty): its one entry, read
 * from the reply's fact line as LIB_FTPMachineDir reads one ("cdir" and "pdir" are folders
 * here), owned by the caller (LIB_FTPDeleteFileList). Null when the server refused (its reply
 * in `response`), with FTPFAIL_PROTOCOL when its reply holds no fact line. */
FTPFileEntry *LIB_FTPMachineEntry(LibBase *base, FTPHandle *handle, const char *path);
/* Releases the list at `*head` (null is fine) and sets `*head` to null. */
void LIB_FTPDeleteFileList(LibBase *base, FTPFileEntry **head);

/* ---- Failures and connecting a record of one's own (version 51) ---------- */

/* The FTPFailure of the last call on `handle` (FTPFAIL_NONE after one that succeeded), with
 * its detail in `*detail` when given: the reply code for FTPFAIL_SERVER, errno for
 * FTPFAIL_CONNECT, FTPFAIL_TIMEOUT, FTPFAIL_CLOSED and FTPFAIL_LOCAL where there is one, else
 * 0. A data handle tells of its own reads and writes. FTPFAIL_USAGE for a null handle.
 * LIB_FTPGetLastMessage, LIB_FTPGetLastReply and this call change nothing. */
int32_t LIB_FTPLastFailure(LibBase *base, FTPHandle *handle, int32_t *detail);
/* LIB_FTPConnect into a blank record of LIB_FTPInit (or one whose connect failed): 1 when
 * connected; 0 with the record blank again, the failure's kind recorded and its text, if
 * any, in `response`, to be connected again or released with LIB_FTPQuit. Options set before
 * stay, so a status hook or notify port set on the blank record sees the connect itself; a
 * mode, hook interval or reply deadline left 0 gets the default. A record already connected,
 * or a data handle, is refused (FTPFAIL_USAGE) and left as it is. */
int32_t LIB_FTPConnectHandle(LibBase *base, FTPHandle *handle, const char *host, int32_t port,
                             int32_t acceptTimeout, struct MsgPort *notifyPort);

/* TLS (version 51). Every failure leaves our text naming it (or the server's refusal) in
 * `response`; after a failed handshake or verification nothing more is sent on that
 * connection, and only LIB_FTPQuit is left to call. A server that asked for a client
 * certificate the options do not give and ends the session with the alert that says so
 * fails as FTPFAIL_TLS, "TLS handshake failed: the server asked for a client certificate and
 * none was given": in the handshake (TLS 1.2) or at the first reply after it (TLS 1.3). */

/* Stores a copy of `options` (null: the defaults) for the next TLS start on `handle`: 1, or 0
 * with a text in `response` for an unknown version, a started session or no memory. */
int32_t LIB_FTPSetTLS(LibBase *base, FTPHandle *handle, const FTPTLSOptions *options);
/* Implicit TLS: as LIB_FTPConnect, with the handshake before the greeting and then "PBSZ 0"
 * and "PROT P" (or "PROT C"). Null on failure, with the reason in `why` (at most
 * `whyCapacity` bytes with the terminator) when `why` is given. */
FTPHandle *LIB_FTPConnectTLS(LibBase *base, const char *host, int32_t port, int32_t acceptTimeout,
                             struct MsgPort *notifyPort, const FTPTLSOptions *options, char *why,
                             int32_t whyCapacity);
/* Explicit TLS on a connected control handle before login: "AUTH TLS", the handshake with
 * the handle's options, then "PBSZ 0" and "PROT P" (or "PROT C"). 1 on success; 0 with the
 * server's refusal or our text naming the TLS failure in `response`. */
int32_t LIB_FTPStartTLS(LibBase *base, FTPHandle *handle);
/* The session's facts as lines "protocol", "cipher", "subject" and "verification", each a
 * name, a blank and the value: 1, or 0 when the handle has no TLS session or the buffer
 * is too small (it then holds an empty text). */
int32_t LIB_FTPTLSInfo(LibBase *base, FTPHandle *handle, char *buffer, int32_t capacity);

/* ---- Server features and names (version 52) ------------------------------- */

/* Whether the server lists feature `name` (compared whatever its case: "MLST", "UTF8",
 * "REST" ...) in its FEAT reply, which LIB_FTPLogin reads after every login, and
 * LIB_FTPFeat whenever it succeeds. 1 when listed, with the text after the name
 * ("type*;size*;" for MLST, "STREAM" for REST, empty for none) in `params` when given;
 * 0 when not listed (also when the server refused FEAT: it lists nothing); -1 with
 * FTPFAIL_USAGE for a null handle or name, no FEAT reply read yet on this connection, or
 * parameters that do not fit `capacity` with their terminator (`params` then empty).
 * Nothing is sent; `response` stays. */
int32_t LIB_FTPFeature(LibBase *base, FTPHandle *handle, const char *name, char *params,
                       int32_t capacity);
/* Names on the server in the charset `charset` (an iconv name: "CP1251", "GBK", "EUC-KR",
 * "SHIFT_JIS", "ISO-8859-1"), in UTF-8 on the client's side: commands carry their texts
 * converted to it, listings (LIB_FTPList, LIB_FTPDir, LIB_FTPMachineDir, LIB_FTPMachineEntry)
 * and LIB_FTPGetPath give names converted from it. A text that cannot be converted goes as
 * its bytes (a listed name marked `nameUnconverted`, with a status message naming it), so a
 * listed name sent back names the same file. Null or "": names are bytes again. 1 when set;
 * 0 with FTPFAIL_USAGE and a text in `response` for a charset iconv does not know or one
 * that does not keep ASCII as it is, FTPFAIL_MEMORY without memory; the setting stays then. */
int32_t LIB_FTPSetCharset(LibBase *base, FTPHandle *handle, const char *charset);

/* ---- Verified transfers and remote times (version 52) ---------------------- */

/* The server's digest of `path`: the whole file (start 0, end -1) or the bytes from `start` up
 * to `end` (not included). `algorithm` is "SHA-512", "SHA-256", "SHA-1", "MD5" or "CRC32"
 * (any case), or null for the server's choice: the algorithm HASH has chosen where the features
 * list HASH, else the strongest X-command listed. The commands: "HASH" where the features list
 * HASH with that algorithm (not for a range), after "OPTS HASH" when one was asked for; else
 * "XSHA512", "XSHA256", "XSHA1", "XMD5", "XCRC" (a range as "START END" after the path) or "MD5";
 * without a FEAT reply, "HASH" (or for a range the X-command) is tried. 1 with "NAME hex" in
 * `result` (the algorithm's name as above, the digest in lower-case hex, CRC32 as eight digits); 0
 * with the server's refusal in `response` (FTPFAIL_SERVER), FTPFAIL_PROTOCOL for a reply that holds
 * no digest of that algorithm or is not of the whole file, FTPFAIL_USAGE for bad arguments, a
 * `result` too small, an unknown algorithm or a server that lists no command for it. */
int32_t LIB_FTPChecksum(LibBase *base, FTPHandle *handle, const char *path, const char *algorithm,
                        int64_t start, int64_t end, char *result, int32_t capacity);
/* Sets the modification time of `path` on the server to `seconds` since 1970 UTC (years 1 to
 * 9999): "MFMT YYYYMMDDHHMMSS path" where the features list MFMT (or no FEAT reply was read),
 * else in turn "SITE UTIME YYYYMMDDHHMMSS path", "SITE UTIME path T T T UTC" and the
 * two-argument "MDTM YYYYMMDDHHMMSS path", until one is accepted. 1 when one was; 0 with the
 * last refusal in `response`, or FTPFAIL_USAGE for a missing path or a time out of range. */
int32_t LIB_FTPSetModTime(LibBase *base, FTPHandle *handle, const char *path, int64_t seconds);
/* Sends `command` as it is (a line break in it is refused before anything is sent) and reads
 * the whole reply (LIB_FTPGetLastReply): 1 for a 2xx or 3xx reply, 0 for another, no reply, or
 * a missing command. Posts like every command; a command of a transfer opens no data
 * connection, so it is the caller's to know what the server then waits for. */
int32_t LIB_FTPQuote(LibBase *base, FTPHandle *handle, const char *command);
/* The proxy that the control connection and every passive data connection go through, set on a
 * record before LIB_FTPConnectHandle connects it: "socks5://", "socks5h://" (the proxy
 * resolves the server's name), "socks4://", "socks4a://" (the proxy resolves it) or
 * "http://" (CONNECT, the proxy resolves it), then "[user[:password]@]host[:port]" (port 1080,
 * 8080 for http), user and password percent-encoded. The password is kept by the library only,
 * never posted, and wiped at LIB_FTPQuit. Null or "": no proxy. Active mode does not go through
 * a proxy: its transfers then fail with FTPFAIL_USAGE. 1 when taken; 0 with a text in
 * `response` and FTPFAIL_USAGE for a URL not understood or a connected handle, FTPFAIL_MEMORY
 * without memory. */
int32_t LIB_FTPSetProxy(LibBase *base, FTPHandle *handle, const char *url);

/* ---- Listings (version 52) ----------------------------------------------- */

/* How many lines of the last LIB_FTPDir or LIB_FTPList on `handle` gave no entry
 * because they were not understood (no listing shape reads them, an impossible date or size,
 * a name too long, a line longer than the buffer); lines that list nothing ("total N", blank
 * lines, "." and "..") are not counted. 0 before any listing and when the last one could not
 * start; -1 for a null or data handle. Each such line was also posted as the status text
 * "Not understood: " and the line, cut to 99 characters, control characters shown as '?'.
 * `response` is not changed. */
int32_t LIB_FTPListingUnread(LibBase *base, FTPHandle *handle);
/* Version 52: LIB_FTPConnectTLS (implicit TLS: the handshake before the greeting, then
 * "PBSZ 0" and "PROT P" or "PROT C") into a blank record of LIB_FTPInit, as
 * LIB_FTPConnectHandle does for the clear: options set before stay (a reply deadline bounds
 * the greeting and the handshake, a status hook sees the connect, a proxy carries it), and a
 * failure leaves its kind and text in the record, which is blank again. Null options: the
 * defaults. */
int32_t LIB_FTPConnectHandleTLS(LibBase *base, FTPHandle *handle, const char *host, int32_t port,
                                int32_t acceptTimeout, struct MsgPort *notifyPort,
                                const FTPTLSOptions *options);

/* ---- Data transfers into a file (version 52) ----------------------------- */

/* LIB_FTPRead of a read handle of type 'I' into the regular file of system descriptor `file`
 * at `position` (the file's own position is neither used nor moved): what one receive
 * delivers, up to `max` bytes, written there. Their count once all of them are in the file; 0
 * at the end of the data and after a stop by the idle callback (those bytes are not written),
 * and with FTPFAIL_USAGE for a handle that is not a read handle of type 'I', a negative
 * position or a `max` below 1; -1 for a failed receive ("Data connection failed: <reason>") or
 * a file that did not take them all ("Cannot write to local file: <reason>", FTPFAIL_LOCAL),
 * the reason in the control handle's `response`; how much of that block reached the file is
 * not told. In the clear the bytes go from the socket through a pipe of the handle's into the
 * file without passing through the library; under TLS they are decrypted into a block of at
 * most FTP_RESPONSE_SIZE bytes first. Counts and calls the idle callback as LIB_FTPRead. */
int32_t LIB_FTPReadToFile(LibBase *base, FTPHandle *data, int32_t file, int64_t position,
                          int32_t max);

#ifdef __cplusplus
}
#endif

#endif

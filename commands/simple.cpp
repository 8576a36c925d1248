// The one-shot server commands, LIB_FTPSite to LIB_FTPFeat (their contracts are in skiff.h).
#include "skiff/skiff.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "control/charset.h"
#include "control/exchange.h"
#include "control/features.h"
#include "control/response.h"

namespace {

// One member of the family: its command format (at most one %s), the limit N that the
// argument's length plus N must not exceed 16284 (the fixed prefix plus 2 for CR LF; 0 for a
// command without argument) and the reply digit that counts as success.
struct OneShot {
    const char *format;
    size_t limit;
    char expected;
};

constexpr OneShot kSite{"SITE %s", 7, '2'};
constexpr OneShot kHelp{"HELP", 0, '2'};
constexpr OneShot kSyst{"SYST", 0, '2'};
constexpr OneShot kMakeDir{"MKD %s", 6, '2'};
constexpr OneShot kChdir{"CWD %s", 6, '2'};
constexpr OneShot kCDUp{"CDUP", 0, '2'};
constexpr OneShot kDeleteDir{"RMD %s", 6, '2'};
constexpr OneShot kPwd{"PWD", 0, '2'};
constexpr OneShot kTypeImage{"TYPE I", 0, '2'};
constexpr OneShot kSize{"SIZE %s", 7, '2'};
constexpr OneShot kModDate{"MDTM %s", 7, '2'};
constexpr OneShot kRenameFrom{"RNFR %s", 7, '3'};
constexpr OneShot kRenameTo{"RNTO %s", 7, '2'};
constexpr OneShot kNoop{"NOOP", 0, '2'};
constexpr OneShot kDeleteFile{"DELE %s", 7, '2'};
constexpr OneShot kFeat{"FEAT", 0, '2'};

// Whether the argument may be formatted into the command buffer. A missing argument never is.
bool argumentFits(const OneShot &command, const char *argument) {
    if (command.limit == 0) {
        return true;
    }
    return argument != nullptr && strlen(argument) + command.limit <= FTP_RESPONSE_SIZE;
}

// The common pattern: check the argument, format the command, exchange it. 1 when the reply
// began with the member's digit; 0 when it did not, or nothing was sent.
int32_t runOneShot(FTPHandle *handle, const OneShot &command, const char *argument = nullptr) {
    if (handle == nullptr) {
        return 0;
    }
    if (!argumentFits(command, argument)) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    if (command.limit == 0) {
        return FTPSendCmd(handle, command.format, command.expected);
    }
    char line[FTP_RESPONSE_SIZE];
    snprintf(line, sizeof line, command.format, argument);
    return FTPSendCmd(handle, line, command.expected);
}

// The reply text after the code and its separator. A final line shorter than that gives its
// end, so nothing behind the terminator is read.
const char *replyText(const FTPHandle *handle) {
    return handle->response + strnlen(handle->response, 4);
}

// A capacity below 1 has no room even for the terminator: nothing is written.
bool hasRoom(const char *buffer, int32_t capacity) {
    return buffer != nullptr && capacity > 0;
}

// Copies `text` up to `stop` (not copied), its end, or capacity - 1 characters, terminated.
void copyUntil(char *buffer, int32_t capacity, const char *text, char stop) {
    size_t room = (size_t)capacity - 1;
    size_t length = 0;
    while (length < room && text[length] != '\0' && text[length] != stop) {
        buffer[length] = text[length];
        ++length;
    }
    buffer[length] = '\0';
}

// The system type is the first word of the SYST reply text.
void copySystemType(const FTPHandle *handle, char *buffer, int32_t capacity) {
    if (hasRoom(buffer, capacity)) {
        copyUntil(buffer, capacity, replyText(handle), ' ');
    }
}

// The handle keeps the type for the listings without the line end that the caller's copy of
// a one-word reply holds.
void keepSystemType(FTPHandle *handle) {
    copySystemType(handle, handle->systemType, sizeof handle->systemType);
    handle->systemType[strcspn(handle->systemType, "\r\n")] = '\0';
}

// The PWD reply names the directory between double quotes; false when it holds no quote.
bool copyQuotedPath(FTPHandle *handle, char *buffer, int32_t capacity) {
    const char *quote = strchr(handle->response, '"');
    if (quote == nullptr) {
        setFailure(handle, FTPFAIL_PROTOCOL, 0);
        return false;
    }
    const char *path = quote + 1;
    char *converted = nullptr;
    if (fromServerCharset(handle, path, strcspn(path, "\""), &converted) == NameOutcome::NoMemory) {
        setFailure(handle, FTPFAIL_MEMORY, 0);
        return false;
    }
    if (hasRoom(buffer, capacity)) {
        copyUntil(buffer, capacity, converted != nullptr ? converted : path, '"');
    }
    FreeVec(converted);
    return true;
}

// The SIZE reply's number after its first blank: leading white space skipped, an optional '+',
// decimal digits up to the end of the text or a blank. A sign of minus, a digit followed by
// anything else ("12abc", "1e9") or a value beyond the 64-bit range is no size at all.
bool readSize(const FTPHandle *handle, int64_t *size) {
    const char *at = strchr(handle->response, ' ');
    if (at == nullptr) {
        return false;
    }
    while (isspace((unsigned char)*at)) {
        at++;
    }
    if (*at == '+') {
        at++;
    }
    if (!isdigit((unsigned char)*at)) {
        return false;
    }
    int64_t value = 0;
    for (; isdigit((unsigned char)*at); at++) {
        int digit = *at - '0';
        if (value > (INT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    if (*at != '\0' && !isspace((unsigned char)*at)) {
        return false;
    }
    if (size != nullptr) {
        *size = value;
    }
    return true;
}

// The MDTM reply text as a bounded copy of `length` bytes: zero-filled behind a shorter
// text, unterminated when the text fills the length.
void copyModDate(const FTPHandle *handle, char *buffer, int32_t length) {
    if (hasRoom(buffer, length)) {
        strncpy(buffer, replyText(handle), (size_t)length);
    }
}

} // namespace

int32_t LIB_FTPSite(LibBase *, FTPHandle *handle, const char *command) {
    return runOneShot(handle, kSite, command);
}

int32_t LIB_FTPHelp(LibBase *, FTPHandle *handle) {
    return runOneShot(handle, kHelp);
}

int32_t LIB_FTPSysType(LibBase *, FTPHandle *handle, char *buffer, int32_t capacity) {
    if (!runOneShot(handle, kSyst)) {
        return 0;
    }
    copySystemType(handle, buffer, capacity);
    keepSystemType(handle);
    return 1;
}

int32_t LIB_FTPMakeDir(LibBase *, FTPHandle *handle, const char *path) {
    return runOneShot(handle, kMakeDir, path);
}

int32_t LIB_FTPChdir(LibBase *, FTPHandle *handle, const char *path) {
    return runOneShot(handle, kChdir, path);
}

int32_t LIB_FTPCDUp(LibBase *, FTPHandle *handle) {
    return runOneShot(handle, kCDUp);
}

int32_t LIB_FTPDeleteDir(LibBase *, FTPHandle *handle, const char *path) {
    return runOneShot(handle, kDeleteDir, path);
}

int32_t LIB_FTPGetPath(LibBase *, FTPHandle *handle, char *buffer, int32_t capacity) {
    if (!runOneShot(handle, kPwd)) {
        return 0;
    }
    return copyQuotedPath(handle, buffer, capacity) ? 1 : 0;
}

int32_t LIB_FTPSize(LibBase *, FTPHandle *handle, const char *path, int64_t *size) {
    if (handle == nullptr) {
        return 0;
    }
    // The path is checked before the type command, so a long one sends nothing at all.
    if (!argumentFits(kSize, path)) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    if (!runOneShot(handle, kTypeImage)) {
        return 0;
    }
    if (!runOneShot(handle, kSize, path)) {
        if (size != nullptr) {
            *size = 0;
        }
        return -1;
    }
    if (!readSize(handle, size)) {
        setFailure(handle, FTPFAIL_PROTOCOL, 0);
        return -1;
    }
    return 1;
}

int32_t LIB_FTPModDate(LibBase *, FTPHandle *handle, const char *path, char *buffer,
                       int32_t length) {
    if (!runOneShot(handle, kModDate, path)) {
        return 0;
    }
    copyModDate(handle, buffer, length);
    return 1;
}

int32_t LIB_FTPRename(LibBase *, FTPHandle *handle, const char *oldPath, const char *newPath) {
    if (handle == nullptr) {
        return 0;
    }
    // Both names are checked first: a rename is never left half-way for a name too long.
    if (!argumentFits(kRenameFrom, oldPath) || !argumentFits(kRenameTo, newPath)) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    if (!runOneShot(handle, kRenameFrom, oldPath)) {
        return 0;
    }
    return runOneShot(handle, kRenameTo, newPath);
}

int32_t LIB_FTPNoop(LibBase *, FTPHandle *handle) {
    return runOneShot(handle, kNoop);
}

int32_t LIB_FTPDeleteFile(LibBase *, FTPHandle *handle, const char *path) {
    return runOneShot(handle, kDeleteFile, path);
}

int32_t LIB_FTPFeat(LibBase *, FTPHandle *handle) {
    if (!runOneShot(handle, kFeat)) {
        return 0;
    }
    // A set that cannot be stored is unknown again; the reply itself was read.
    storeFeatures(handle, true);
    return 1;
}

// The server's digest of a file or a byte range, LIB_FTPChecksum (contract in skiff.h): HASH
// where the features list it, else the X-command of the algorithm, else MD5.
#include "skiff/skiff.h"

#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "control/exchange.h"
#include "control/features.h"
#include "control/response.h"

namespace {

// One algorithm: its name in HASH replies and in our results, its X-command, and the digest's
// length in hex digits (CRC32's may come without its leading zeros).
struct Algorithm {
    const char *name;
    const char *command;
    size_t hexDigits;
};

// Strongest first: the order of the server's choice where HASH is not offered.
constexpr Algorithm kAlgorithms[] = {
    {"SHA-512", "XSHA512", 128}, {"SHA-256", "XSHA256", 64}, {"SHA-1", "XSHA1", 40},
    {"MD5", "XMD5", 32},         {"CRC32", "XCRC", 8},
};

const Algorithm *algorithmNamed(const char *name, size_t length) {
    for (const Algorithm &algorithm : kAlgorithms) {
        if (strlen(algorithm.name) == length && strncasecmp(algorithm.name, name, length) == 0) {
            return &algorithm;
        }
    }
    return nullptr;
}

// The earliest HASH replies name no algorithm: the digest's length tells it.
const Algorithm *algorithmOfLength(size_t hexDigits) {
    for (const Algorithm &algorithm : kAlgorithms) {
        if (algorithm.hexDigits == hexDigits) {
            return &algorithm;
        }
    }
    return nullptr;
}

bool listed(const FTPHandle *handle, const char *feature) {
    return handle->features != nullptr && featureParams(handle->features, feature) != nullptr;
}

// Whether HASH's parameters ("CRC32;MD5;SHA-1*;SHA-256;") name the algorithm.
bool hashOffers(const char *params, const Algorithm &algorithm) {
    size_t length = strlen(algorithm.name);
    for (const char *at = params; *at != '\0';) {
        size_t item = strcspn(at, ";");
        bool starred = item > 0 && at[item - 1] == '*';
        size_t bare = starred ? item - 1 : item;
        if (bare == length && strncasecmp(at, algorithm.name, length) == 0) {
            return true;
        }
        at += item;
        at += *at == ';';
    }
    return false;
}

bool isHexDigits(const char *text, size_t length) {
    for (size_t at = 0; at < length; at++) {
        if (!isxdigit((unsigned char)text[at])) {
            return false;
        }
    }
    return length > 0;
}

// The result "NAME hex" from a digest of `length` digits at `hex`; false (FTPFAIL_PROTOCOL)
// when the digits cannot be that algorithm's digest.
bool putDigest(FTPHandle *handle, const Algorithm &algorithm, const char *hex, size_t length,
               char *result, int32_t capacity) {
    bool shortCrc = algorithm.hexDigits == 8 && length < 8;
    if (!isHexDigits(hex, length) || (length != algorithm.hexDigits && !shortCrc)) {
        setResponse(handle, FTPFAIL_PROTOCOL, "The server's reply holds no digest\n");
        return false;
    }
    char digest[160];
    size_t at = (size_t)snprintf(digest, sizeof digest, "%s ", algorithm.name);
    for (size_t pad = length; pad < algorithm.hexDigits; pad++) {
        digest[at++] = '0';
    }
    for (size_t index = 0; index < length; index++) {
        digest[at++] = (char)tolower((unsigned char)hex[index]);
    }
    digest[at] = '\0';
    if (result == nullptr || capacity <= 0 || (size_t)capacity <= at) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return false;
    }
    memcpy(result, digest, at + 1);
    return true;
}

// A HASH reply: "213 NAME [START-END] HEX PATH", of the drafts in use, or "213 HEX PATH" of the
// earliest. The algorithm named must be the one asked for (or any known one without a wish),
// and a range named must be the whole file.
bool readHashReply(FTPHandle *handle, const Algorithm *wanted, char *result, int32_t capacity) {
    const char *text = handle->response + strnlen(handle->response, 4);
    const char *words[4];
    size_t lengths[4];
    int count = 0;
    for (const char *at = text; count < 4;) {
        at += strspn(at, " ");
        size_t length = strcspn(at, " \r\n");
        if (length == 0) {
            break;
        }
        words[count] = at;
        lengths[count++] = length;
        at += length;
    }
    const Algorithm *named = count > 0 ? algorithmNamed(words[0], lengths[0]) : nullptr;
    int next = named != nullptr ? 1 : 0;
    if (named == nullptr) {
        named = wanted != nullptr ? wanted : algorithmOfLength(lengths[0]);
    }
    if (next < count && memchr(words[next], '-', lengths[next]) != nullptr &&
        !isHexDigits(words[next], lengths[next])) {
        if (strncmp(words[next], "0-", 2) != 0) {
            setResponse(handle, FTPFAIL_PROTOCOL, "The server's digest is not of the whole file\n");
            return false;
        }
        next++;
    }
    if (named == nullptr || (wanted != nullptr && named != wanted) || next >= count) {
        setResponse(handle, FTPFAIL_PROTOCOL, "The server's reply holds no digest\n");
        return false;
    }
    return putDigest(handle, *named, words[next], lengths[next], result, capacity);
}

// An X-command reply: "250 HEX" (also 213), or MD5's "251 PATH HEX": the last word.
bool readXReply(FTPHandle *handle, const Algorithm &algorithm, char *result, int32_t capacity) {
    const char *text = handle->response + strnlen(handle->response, 4);
    size_t end = strcspn(text, "\r\n");
    while (end > 0 && text[end - 1] == ' ') {
        end--;
    }
    size_t start = end;
    while (start > 0 && text[start - 1] != ' ') {
        start--;
    }
    return putDigest(handle, algorithm, text + start, end - start, result, capacity);
}

bool sendFormatted(FTPHandle *handle, char expected, const char *format, const char *path,
                   const char *tail = "") {
    if (strlen(path) + strlen(format) + strlen(tail) + 2 > FTP_RESPONSE_SIZE) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return false;
    }
    char line[FTP_RESPONSE_SIZE];
    snprintf(line, sizeof line, format, path, tail);
    return FTPSendCmd(handle, line, expected) == 1;
}

int32_t refuse(FTPHandle *handle, const char *text) {
    setResponse(handle, FTPFAIL_USAGE, text);
    return 0;
}

} // namespace

int32_t LIB_FTPChecksum(LibBase *, FTPHandle *handle, const char *path, const char *algorithm,
                        int64_t start, int64_t end, char *result, int32_t capacity) {
    if (handle == nullptr) {
        return 0;
    }
    if (result != nullptr && capacity > 0) {
        result[0] = '\0';
    }
    if (path == nullptr || path[0] == '\0' || start < 0 || (end != -1 && end <= start) ||
        (end == -1 && start != 0) || result == nullptr || capacity <= 0) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    const Algorithm *wanted = nullptr;
    if (algorithm != nullptr &&
        (wanted = algorithmNamed(algorithm, strlen(algorithm))) == nullptr) {
        return refuse(handle, "Unknown checksum algorithm\n");
    }
    bool range = end != -1;
    const char *hashParams =
        handle->features != nullptr ? featureParams(handle->features, "HASH") : nullptr;
    bool useHash =
        !range && hashParams != nullptr && (wanted == nullptr || hashOffers(hashParams, *wanted));
    // A server that lists nothing is asked with HASH; its refusal then tells.
    bool featuresKnown = handle->features != nullptr;
    if (!range && !featuresKnown) {
        useHash = true;
    }
    if (useHash) {
        // FEAT's mark of the chosen one is stale once any OPTS HASH went out: always ask.
        if (wanted != nullptr && !sendFormatted(handle, '2', "OPTS HASH %s%s", wanted->name)) {
            return 0;
        }
        if (!sendFormatted(handle, '2', "HASH %s%s", path)) {
            return 0;
        }
        return readHashReply(handle, wanted, result, capacity) ? 1 : 0;
    }
    // The X-commands: the one of the wish, or the strongest listed; MD5 beside XMD5.
    const Algorithm *chosen = nullptr;
    const char *command = nullptr;
    for (const Algorithm &each : kAlgorithms) {
        if (wanted != nullptr && &each != wanted) {
            continue;
        }
        if (!featuresKnown || listed(handle, each.command)) {
            chosen = &each;
            command = each.command;
            break;
        }
        if (!range && strcmp(each.name, "MD5") == 0 && listed(handle, "MD5")) {
            chosen = &each;
            command = "MD5";
            break;
        }
    }
    if (chosen == nullptr) {
        return refuse(handle, range ? "The server offers no checksum of a byte range\n"
                                    : "The server offers no checksum command\n");
    }
    char tail[48] = "";
    if (range) {
        snprintf(tail, sizeof tail, " %" PRId64 " %" PRId64, start, end);
    }
    char format[16];
    snprintf(format, sizeof format, "%s %%s%%s", command);
    if (!sendFormatted(handle, '2', format, path, tail)) {
        return 0;
    }
    return readXReply(handle, *chosen, result, capacity) ? 1 : 0;
}

#include "control/features.h"

#include <string.h>
#include <strings.h>

#include "control/exchange.h"
#include "control/reply_lines.h"
#include "control/response.h"

// Names and parameters as pairs of terminated texts, one pair after the other.
struct FTPFeatures {
    uint32_t count;
    char text[];
};

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// One feature line without its line end into `out`: "NAME\0PARAMS\0"; the characters written.
size_t packFeature(const char *line, size_t length, char *out) {
    // A NUL would end the name or the parameters early; the bytes before it are the feature.
    length = strnlen(line, length);
    // Some servers repeat the code on every line ("211-MDTM").
    if (length >= 4 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]) && line[3] == '-') {
        line += 4;
        length -= 4;
    }
    while (length > 0 && isBlank(line[0])) {
        line++;
        length--;
    }
    while (length > 0 && (isBlank(line[length - 1]) || line[length - 1] == '\r')) {
        length--;
    }
    if (length == 0) {
        return 0;
    }
    size_t nameLength = 0;
    while (nameLength < length && !isBlank(line[nameLength])) {
        nameLength++;
    }
    size_t paramsStart = nameLength;
    while (paramsStart < length && isBlank(line[paramsStart])) {
        paramsStart++;
    }
    char *at = out;
    memcpy(at, line, nameLength);
    at += nameLength;
    *at++ = '\0';
    memcpy(at, line + paramsStart, length - paramsStart);
    at += length - paramsStart;
    *at++ = '\0';
    return (size_t)(at - out);
}

// The first line that ends the reply: its code and a blank.
bool endsReply(const char *line, size_t length, const char *code) {
    return length >= 4 && memcmp(line, code, 3) == 0 && line[3] == ' ';
}

} // namespace

FTPFeatures *parseFeatures(const char *reply, size_t length) {
    // Each line packs into at most its own length and two terminators.
    FTPFeatures *features =
        static_cast<FTPFeatures *>(AllocVec(sizeof(FTPFeatures) + 2 * length + 2, MEMF_CLEAR));
    if (features == nullptr) {
        return nullptr;
    }
    const char *end = reply + length;
    const char *first = reply;
    const char *firstEnd = static_cast<const char *>(memchr(first, '\n', length));
    // A single line, or an opening line without its end, lists nothing.
    if (firstEnd == nullptr || firstEnd - first < 4 || first[3] != '-') {
        return features;
    }
    char *out = features->text;
    for (const char *line = firstEnd + 1; line < end;) {
        const char *lineEnd = static_cast<const char *>(memchr(line, '\n', (size_t)(end - line)));
        size_t lineLength = lineEnd != nullptr ? (size_t)(lineEnd - line) : (size_t)(end - line);
        if (endsReply(line, lineLength, first)) {
            break;
        }
        size_t packed = packFeature(line, lineLength, out);
        if (packed > 0 && out[0] != '\0') {
            out += packed;
            features->count++;
        }
        if (lineEnd == nullptr) {
            break;
        }
        line = lineEnd + 1;
    }
    return features;
}

const char *featureParams(const FTPFeatures *features, const char *name) {
    const char *at = features->text;
    for (uint32_t index = 0; index < features->count; index++) {
        const char *params = at + strlen(at) + 1;
        if (strcasecmp(at, name) == 0) {
            return params;
        }
        at = params + strlen(params) + 1;
    }
    return nullptr;
}

bool storeFeatures(FTPHandle *handle, bool accepted) {
    releaseFeatures(handle);
    // A refused FEAT lists nothing; the set is known and empty.
    const char *reply = accepted && handle->replyLines != nullptr ? handle->replyLines : "";
    size_t length = accepted && handle->replyLines != nullptr ? handle->replyLinesLength : 0;
    handle->features = parseFeatures(reply, length);
    return handle->features != nullptr;
}

namespace {

// Whether the exchange read a reply, whatever it said.
bool replied(ExchangeOutcome outcome) {
    return outcome == ExchangeOutcome::Accepted || outcome == ExchangeOutcome::Refused;
}

} // namespace

bool learnFeatures(FTPHandle *handle) {
    // The login's reply is what the caller reads after the login; FEAT and OPTS go in between.
    char loginResponse[FTP_RESPONSE_SIZE];
    memcpy(loginResponse, handle->response, sizeof loginResponse);
    KeptReply loginReply = setAsideReplyLines(handle);

    bool learned = false;
    ExchangeOutcome feat = exchangeCommand(handle, "FEAT", '2');
    if (!replied(feat)) {
        releaseFeatures(handle);
    } else if (!storeFeatures(handle, feat == ExchangeOutcome::Accepted)) {
        setResponse(handle, FTPFAIL_MEMORY, "No memory for the server's features\n");
    } else if (handle->utf8Off == 0 && featureParams(handle->features, "UTF8") != nullptr) {
        learned = replied(exchangeCommand(handle, "OPTS UTF8 ON", '2'));
    } else {
        learned = true;
    }
    if (!learned) {
        // What failed is the last word, not the login.
        releaseKeptReply(loginReply);
        return false;
    }
    putBackReplyLines(handle, loginReply);
    setResponse(handle, FTPFAIL_NONE, loginResponse);
    return true;
}

void releaseFeatures(FTPHandle *handle) {
    FreeVec(handle->features);
    handle->features = nullptr;
}

int32_t LIB_FTPFeature(LibBase *, FTPHandle *handle, const char *name, char *params,
                       int32_t capacity) {
    if (handle == nullptr) {
        return -1;
    }
    if (name == nullptr || handle->kind != FTPKIND_CONTROL || handle->features == nullptr) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return -1;
    }
    const char *found = featureParams(handle->features, name);
    if (found != nullptr && params != nullptr) {
        size_t length = strlen(found);
        if (capacity <= 0 || length >= (size_t)capacity) {
            if (capacity > 0) {
                params[0] = '\0';
            }
            setFailure(handle, FTPFAIL_USAGE, 0);
            return -1;
        }
        memcpy(params, found, length + 1);
    }
    setFailure(handle, FTPFAIL_NONE, 0);
    return found != nullptr ? 1 : 0;
}

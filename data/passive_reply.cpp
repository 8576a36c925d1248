#include "data/passive_reply.h"

#include <string.h>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

uint16_t networkOrder(uint32_t port) {
    const uint8_t bytes[2] = {(uint8_t)(port >> 8), (uint8_t)port};
    uint16_t result;
    memcpy(&result, bytes, sizeof result);
    return result;
}

// One field of a "PASV" reply: leading decimal digits worth 0..255, then anything up to
// `end`. Advances `*text` past `end`; false when the field is missing or out of range.
bool passiveField(const char **text, char end, uint32_t *value) {
    const char *at = *text;
    if (!isDigit(*at)) {
        return false;
    }
    *value = 0;
    for (; isDigit(*at); at++) {
        *value = *value * 10 + (uint32_t)(*at - '0');
        if (*value > 255) {
            return false;
        }
    }
    const char *found = strchr(at, end);
    if (found == nullptr) {
        return false;
    }
    *text = found + 1;
    return true;
}

} // namespace

bool passivePort(const char *reply, uint16_t *port) {
    const char *at = strchr(reply, '(');
    if (at == nullptr) {
        return false;
    }
    at++;
    uint32_t fields[6];
    for (int i = 0; i < 6; i++) {
        if (!passiveField(&at, i < 5 ? ',' : ')', &fields[i])) {
            return false;
        }
    }
    *port = networkOrder(fields[4] * 256 + fields[5]);
    return true;
}

bool extendedPassivePort(const char *reply, uint16_t *port) {
    const char *at = strchr(reply, '(');
    if (at == nullptr) {
        return false;
    }
    at++;
    // A digit as delimiter could not be told from the port.
    const char delimiter = *at;
    if (delimiter < '!' || delimiter > '~' || isDigit(delimiter)) {
        return false;
    }
    // Network protocol and address stay empty: the connection goes to the control peer.
    for (int i = 0; i < 3; i++, at++) {
        if (*at != delimiter) {
            return false;
        }
    }
    uint32_t value = 0;
    const char *digits = at;
    for (; isDigit(*at); at++) {
        value = value * 10 + (uint32_t)(*at - '0');
        if (value > 65535) {
            return false;
        }
    }
    if (at == digits || value == 0 || at[0] != delimiter || at[1] != ')') {
        return false;
    }
    *port = networkOrder(value);
    return true;
}

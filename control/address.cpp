/*
 * Converts socket address records to and from text and answers questions about them. The family
 * field of a record decides which view of it, IPv4 or IPv6, the functions read or write, so it has
 * to be set before the others are called; parseAddressText sets it along with the address. Ports
 * stay in network byte order throughout, and networkOrder16 makes such a value from a host number.
 * No state is kept between calls.
 */
#include "control/address.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

namespace {

// IPv6 in the usual form: lower-case groups without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::", an IPv4-mapped address with its IPv4
// part dotted.
void formatIPv6(const uint8_t bytes[16], char *out, size_t size) {
    static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(bytes, mappedPrefix, sizeof mappedPrefix) == 0) {
        snprintf(out, size, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
        return;
    }
    uint32_t groups[8];
    for (int i = 0; i < 8; i++) {
        // The high byte comes first whatever the host's byte order: 0x20, 0x01 gives 0x2001.
        groups[i] = (uint32_t)bytes[2 * i] << 8 | bytes[2 * i + 1];
    }
    int runStart = -1, runLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            j++;
        }
        // The strict comparison keeps the first of equal runs: groups 1 0 0 2 0 0 3 4 become
        // "1::2:0:0:3:4". A lone zero group is left to print as "0".
        if (j - i > runLength && j - i >= 2) {
            runStart = i;
            runLength = j - i;
        }
        i = j;
    }
    // Eight groups of four digits and seven colons take 39 characters, so with the size
    // formatAddress demands, `size - used` cannot wrap.
    size_t used = 0;
    out[0] = '\0';
    for (int i = 0; i < 8; i++) {
        if (i == runStart) {
            used += (size_t)snprintf(out + used, size - used, "::");
            // The loop's own increment then lands on the first group after the run.
            i += runLength - 1;
            continue;
        }
        bool afterRun = runStart >= 0 && i == runStart + runLength;
        used += (size_t)snprintf(out + used, size - used, "%s%x", i == 0 || afterRun ? "" : ":",
                                 groups[i]);
    }
}

} // namespace

bool formatAddress(const SocketAddress *address, char *out, size_t size) {
    if (size < kAddressTextSize) {
        if (size > 0) {
            out[0] = '\0';
        }
        return false;
    }
    if (address->sa.sa_family == SKIFF_AF_INET) {
        uint8_t bytes[4];
        memcpy(bytes, &address->in.sin_addr, sizeof bytes);
        snprintf(out, size, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        return true;
    }
    if (address->sa.sa_family == SKIFF_AF_INET6) {
        formatIPv6(address->in6.sin6_addr, out, size);
        return true;
    }
    out[0] = '\0';
    return false;
}

uint16_t addressPort(const SocketAddress *address) {
    // Every family but IPv6 is read through the IPv4 view, an empty record included.
    return address->sa.sa_family == SKIFF_AF_INET6 ? address->in6.sin6_port : address->in.sin_port;
}

void setAddressPort(SocketAddress *address, uint16_t networkPort) {
    if (address->sa.sa_family == SKIFF_AF_INET6) {
        address->in6.sin6_port = networkPort;
    } else {
        address->in.sin_port = networkPort;
    }
}

int32_t addressLength(const SocketAddress *address) {
    switch (address->sa.sa_family) {
    case SKIFF_AF_INET:
        return sizeof(SockAddrIn);
    case SKIFF_AF_INET6:
        return sizeof(SockAddrIn6);
    default:
        return 0;
    }
}

bool sameHost(const SocketAddress *a, const SocketAddress *b) {
    if (a->sa.sa_family != b->sa.sa_family) {
        return false;
    }
    if (a->sa.sa_family == SKIFF_AF_INET) {
        return a->in.sin_addr == b->in.sin_addr;
    }
    if (a->sa.sa_family == SKIFF_AF_INET6) {
        return memcmp(a->in6.sin6_addr, b->in6.sin6_addr, sizeof a->in6.sin6_addr) == 0;
    }
    // Two records without a family never match, although their families are equal.
    return false;
}

bool parseAddressText(const char *text, SocketAddress *out) {
    SocketAddress parsed = {};
    if (text != nullptr && text[0] != '\0') {
        // inet_pton takes the system's family constants, while the record gets the SKIFF_ ones
        // that the other functions compare with.
        if (inet_pton(AF_INET, text, &parsed.in.sin_addr) == 1) {
            parsed.in.sin_len = sizeof parsed.in;
            parsed.in.sin_family = SKIFF_AF_INET;
        } else if (inet_pton(AF_INET6, text, &parsed.in6.sin6_addr) == 1) {
            parsed.in6.sin6_len = sizeof parsed.in6;
            parsed.in6.sin6_family = SKIFF_AF_INET6;
        } else {
            return false;
        }
    }
    *out = parsed;
    return true;
}

uint16_t networkOrder16(uint16_t value) {
    // Laying the bytes out high first needs no test of the host's order: 8080 (0x1F90) is stored
    // as 0x1F, 0x90. Applying the function twice gives the value back.
    const uint8_t bytes[2] = {(uint8_t)(value >> 8), (uint8_t)value};
    uint16_t result;
    memcpy(&result, bytes, sizeof result);
    return result;
}

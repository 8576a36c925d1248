// The PASV and EPSV reply parsers on any text up to its first NUL: neither may read past the
// text, and an EPSV port they accept must be the one a plain reading of the reply finds.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "data/passive_reply.h"
#include "fuzz/check.h"

using fuzzsupport::require;

namespace {

// "(ddd<digits>d)" read with the standard string operations.
bool plainExtendedPort(const std::string &reply, uint32_t *port) {
    size_t open = reply.find('(');
    if (open == std::string::npos || open + 1 >= reply.size()) {
        return false;
    }
    char d = reply[open + 1];
    if (d < '!' || d > '~' || (d >= '0' && d <= '9') ||
        reply.compare(open + 1, 3, std::string(3, d)) != 0) {
        return false;
    }
    size_t digits = open + 4;
    size_t end = reply.find_first_not_of("0123456789", digits);
    if (end == std::string::npos || end == digits ||
        reply.compare(end, 2, std::string{d, ')'}) != 0) {
        return false;
    }
    // Leading zeros are allowed; what is left must fit a port.
    std::string number = reply.substr(digits, end - digits);
    number.erase(0, number.find_first_not_of('0') == std::string::npos
                        ? number.size()
                        : number.find_first_not_of('0'));
    if (number.size() > 5) {
        return false;
    }
    *port = (uint32_t)std::stoul("0" + number);
    return *port >= 1 && *port <= 65535;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string reply(reinterpret_cast<const char *>(data), size);
    reply = reply.substr(0, strlen(reply.c_str()));
    uint16_t port = 0;
    passivePort(reply.c_str(), &port);

    uint32_t expected = 0;
    bool plain = plainExtendedPort(reply, &expected);
    port = 0;
    bool parsed = extendedPassivePort(reply.c_str(), &port);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&port);
    require(parsed == plain, "EPSV: accepted exactly when a plain reading finds a port");
    require(!parsed || ((uint32_t)bytes[0] << 8 | bytes[1]) == expected,
            "EPSV: the port a plain reading finds");
    return 0;
}

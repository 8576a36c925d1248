// What LIB_FTPChecksum makes of a server's replies: the first byte picks the algorithm asked for
// (none or one of five) and whether a range is asked (its top bit), the second the capacity of
// the caller's buffer (its value less 2), the rest is what the server answers. A success is
// "NAME hex" of that algorithm's length, its digits in the reply, and never past the buffer;
// a failure leaves the buffer empty; nothing stays allocated or open.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/served_sockets.h"
#include "skiff/host/testing.h"
#include "skiff/skiff.h"

using fuzzsupport::require;
using fuzzsupport::ServedSockets;

namespace {

ServedSockets sockets;

struct Known {
    const char *name;
    size_t hexDigits;
};
constexpr Known kKnown[] = {
    {"SHA-512", 128}, {"SHA-256", 64}, {"SHA-1", 40}, {"MD5", 32}, {"CRC32", 8},
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        c = (char)tolower((unsigned char)c);
    }
    return out;
}

void checkResult(std::string_view result, const char *wanted, std::string_view replies) {
    size_t blank = result.find(' ');
    require(blank != std::string_view::npos, "a digest has its algorithm's name first");
    std::string_view name = result.substr(0, blank), hex = result.substr(blank + 1);
    const Known *known = nullptr;
    for (const Known &each : kKnown) {
        if (name == each.name) {
            known = &each;
        }
    }
    require(known != nullptr, "the algorithm is a known one");
    require(wanted == nullptr || strcasecmp(wanted, known->name) == 0, "the algorithm asked for");
    require(hex.size() == known->hexDigits, "the digest has the algorithm's length");
    for (char c : hex) {
        require(isxdigit((unsigned char)c) && !isupper((unsigned char)c), "lower-case hex");
    }
    // CRC32 may have been padded with zeros in front.
    std::string_view digits = hex;
    while (known->hexDigits == 8 && digits.size() > 1 && digits[0] == '0' &&
           lower(replies).find(digits) == std::string::npos) {
        digits.remove_prefix(1);
    }
    require(lower(replies).find(digits) != std::string::npos, "the digits come from the reply");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    require(fuzzsupport::installServedSockets(&sockets), "the socket service opens");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t pick = (data[0] & 0x7f) % 6;
    const char *wanted = pick == 0 ? nullptr : kKnown[pick - 1].name;
    const bool range = (data[0] & 0x80) != 0;
    const int32_t capacity = (int32_t)data[1] - 2;
    std::string_view replies(reinterpret_cast<const char *>(data) + 2, size - 2);
    std::string script = "220 ready\r\n";
    script.append(replies);

    const size_t live = HostLiveAllocations();
    sockets.reset(script, {});
    FTPHandle *handle = LIB_FTPConnect(nullptr, "127.0.0.1", 21, 5, nullptr);
    require(handle != nullptr, "the greeting is taken");
    std::unique_ptr<char[]> buffer(new char[capacity > 0 ? (size_t)capacity : 1]);
    memset(buffer.get(), 'x', capacity > 0 ? (size_t)capacity : 1);
    int32_t result =
        LIB_FTPChecksum(nullptr, handle, "f", wanted, 0, range ? 100 : -1, buffer.get(), capacity);
    if (capacity > 0) {
        std::string_view text(buffer.get(), strnlen(buffer.get(), (size_t)capacity));
        require(text.size() < (size_t)capacity, "the result is terminated within the buffer");
        if (result == 1) {
            checkResult(text, wanted, replies);
        } else {
            require(text.empty(), "a failure leaves the buffer empty");
        }
    } else {
        require(result == 0, "no room is a failure");
    }
    LIB_FTPQuit(nullptr, handle);
    require(sockets.openDescriptors == 0, "every socket is closed");
    require(HostLiveAllocations() == live, "nothing is left allocated");
    return 0;
}

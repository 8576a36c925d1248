// What the library copies out of a reply: the data port of PASV, the folder of PWD, the size
// of SIZE, the text of MDTM and the system type of SYST. The first byte picks the command, the
// second the capacity of the caller's buffer (its value less 2, so 0 and below are tried), the
// rest is the server's reply to it. Each result is checked against a plain reading of the
// reply, a buffer is written only on success and never past its capacity, and nothing is left
// allocated or open.
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include "data/channel.h"
#include "fuzz/check.h"
#include "fuzz/served_sockets.h"
#include "skiff/host/exec.h"
#include "skiff/host/testing.h"
#include "skiff/skiff.h"

using fuzzsupport::require;
using fuzzsupport::ServedSockets;

namespace {

ServedSockets sockets;
constexpr char kGreeting[] = "220 ready\r\n";
constexpr char kTypeReply[] = "200 type set\r\n";
constexpr uint8_t kUntouched = 0x5a;

enum class Command { Pasv, Pwd, Size, Mdtm, Syst, Count };

// The caller's buffer, exactly `capacity` bytes on the heap (one byte that must stay as it is
// when the capacity is 0 or less), so that a write past it is a finding of the sanitizer.
class CallerBuffer {
  public:
    explicit CallerBuffer(int32_t capacity)
        : room_(capacity > 0 ? (size_t)capacity : 1), bytes_(new char[room_]) {
        memset(bytes_.get(), kUntouched, room_);
    }
    char *data() { return bytes_.get(); }
    bool untouched() const {
        for (size_t i = 0; i < room_; i++) {
            if ((uint8_t)bytes_[i] != kUntouched) {
                return false;
            }
        }
        return true;
    }
    std::string_view text() const { return {bytes_.get(), strnlen(bytes_.get(), room_)}; }
    std::string_view raw() const { return {bytes_.get(), room_}; }

  private:
    size_t room_;
    std::unique_ptr<char[]> bytes_;
};

// The reply text after the code and its separator (the fifth character on).
std::string_view afterCode(std::string_view response) {
    return response.substr(std::min<size_t>(response.size(), 4));
}

// `text` up to `stop`, its end, or capacity - 1 characters.
std::string_view cutAt(std::string_view text, char stop, int32_t capacity) {
    text = text.substr(0, std::min(text.find(stop), text.size()));
    return text.substr(0, std::min<size_t>(text.size(), (size_t)capacity - 1));
}

// The data port of "(h1,h2,h3,h4,p1,p2)": each field a decimal 0..255 and whatever follows
// it up to its separator. False when the reply holds no such group.
bool passivePortOf(std::string_view reply, uint16_t *port) {
    size_t at = reply.find('(');
    if (at == std::string_view::npos) {
        return false;
    }
    at++;
    unsigned fields[6] = {};
    for (int i = 0; i < 6; i++) {
        if (at >= reply.size() || reply[at] < '0' || reply[at] > '9') {
            return false;
        }
        for (; at < reply.size() && reply[at] >= '0' && reply[at] <= '9'; at++) {
            fields[i] = fields[i] * 10 + (unsigned)(reply[at] - '0');
            if (fields[i] > 255) {
                return false;
            }
        }
        size_t end = reply.find(i < 5 ? ',' : ')', at);
        if (end == std::string_view::npos) {
            return false;
        }
        at = end + 1;
    }
    *port = (uint16_t)(fields[4] << 8 | fields[5]);
    return true;
}

void checkPasv(FTPHandle *handle) {
    FTPHandle *data = nullptr;
    int32_t result = LIB_FTPOpenPort(nullptr, handle, &data, 'I', FTPKIND_READ);
    require(result == 1 || result == -1, "PASV: 1 or -1");
    require((result == 1) == (data != nullptr), "PASV: a data handle exactly on success");
    if (result != 1) {
        require(sockets.openDescriptors == 1, "PASV: a failure leaves no data socket");
        return;
    }
    uint16_t port = 0;
    require(handle->response[0] == '2', "PASV: a success is a 2xx reply");
    require(passivePortOf(handle->response, &port), "PASV: a success holds the address group");
    require(sockets.connected.size() == 2, "PASV: one data connection");
    const SockAddrIn &to = sockets.connected.back().in;
    const uint8_t *portBytes = reinterpret_cast<const uint8_t *>(&to.sin_port);
    require(to.sin_addr == handle->serverAddr, "PASV: the data goes to the control's peer");
    require((uint16_t)(portBytes[0] << 8 | portBytes[1]) == port, "PASV: the port of the reply");
    require(data->kind == FTPKIND_READ && data->ctrl == nullptr, "PASV: an unlinked read handle");
    LIB_FTPClose(nullptr, data);
}

void checkPwd(FTPHandle *handle, int32_t capacity) {
    CallerBuffer buffer(capacity);
    int32_t result = LIB_FTPGetPath(nullptr, handle, buffer.data(), capacity);
    std::string_view response = handle->response;
    if (result == 0) {
        require(buffer.untouched(), "PWD: a failure writes nothing");
        return;
    }
    require(result == 1 && response[0] == '2', "PWD: a success is a 2xx reply");
    size_t quote = response.find('"');
    require(quote != std::string_view::npos, "PWD: a success holds a quote");
    if (capacity <= 0) {
        require(buffer.untouched(), "PWD: no room, nothing written");
        return;
    }
    require(buffer.text() == cutAt(response.substr(quote + 1), '"', capacity),
            "PWD: the path between the quotes");
}

void checkSize(FTPHandle *handle) {
    constexpr int64_t kSentinel = 0x5a5a5a5a5a5a5a5a;
    int64_t size = kSentinel;
    int32_t result = LIB_FTPSize(nullptr, handle, "f", &size);
    require(sockets.sent.ends_with("TYPE I\r\nSIZE f\r\n"), "SIZE: the type, then the size");
    std::string_view response = handle->response;
    if (result == -1) {
        require(size == kSentinel || size == 0, "SIZE: a failure stores nothing but 0");
        return;
    }
    require(result == 1 && response[0] == '2', "SIZE: a success is a 2xx reply");
    // The number after the first blank is the value: no digit dropped, nothing clamped.
    size_t blank = response.find(' ');
    require(blank != std::string_view::npos, "SIZE: a success holds a blank");
    std::string_view number = response.substr(blank);
    number.remove_prefix(std::min(number.find_first_not_of(" \t\n\v\f\r"), number.size()));
    bool negative = number.starts_with('-');
    if (negative || number.starts_with('+')) {
        number.remove_prefix(1);
    }
    number = number.substr(0, std::min(number.find_first_not_of("0123456789"), number.size()));
    if (!number.empty()) {
        number.remove_prefix(std::min(number.find_first_not_of('0'), number.size() - 1));
    }
    char magnitude[32];
    snprintf(magnitude, sizeof magnitude, "%" PRIu64,
             size < 0 ? (uint64_t)0 - (uint64_t)size : (uint64_t)size);
    require(!number.empty() && number == magnitude, "SIZE: the value is the number of the reply");
    require((size < 0) == (negative && size != 0), "SIZE: the sign of the reply");
}

void checkMdtm(FTPHandle *handle, int32_t length) {
    CallerBuffer buffer(length);
    int32_t result = LIB_FTPModDate(nullptr, handle, "f", buffer.data(), length);
    std::string_view response = handle->response;
    if (result == 0) {
        require(buffer.untouched(), "MDTM: a failure writes nothing");
        return;
    }
    require(result == 1 && response[0] == '2', "MDTM: a success is a 2xx reply");
    if (length <= 0) {
        require(buffer.untouched(), "MDTM: no room, nothing written");
        return;
    }
    std::string expected(afterCode(response).substr(0, (size_t)length));
    expected.resize((size_t)length, '\0');
    require(buffer.raw() == expected, "MDTM: the reply text, zero-filled to the length");
}

void checkSyst(FTPHandle *handle, int32_t capacity) {
    CallerBuffer buffer(capacity);
    int32_t result = LIB_FTPSysType(nullptr, handle, buffer.data(), capacity);
    std::string_view response = handle->response;
    if (result == 0) {
        require(buffer.untouched(), "SYST: a failure writes nothing");
        return;
    }
    require(result == 1 && response[0] == '2', "SYST: a success is a 2xx reply");
    if (capacity <= 0) {
        require(buffer.untouched(), "SYST: no room, nothing written");
        return;
    }
    require(buffer.text() == cutAt(afterCode(response), ' ', capacity),
            "SYST: the first word after the code");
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
    const Command command = (Command)(data[0] % (uint8_t)Command::Count);
    const int32_t capacity = (int32_t)data[1] - 2;
    std::string script = kGreeting;
    if (command == Command::Size) {
        script += kTypeReply;
    }
    script.append(reinterpret_cast<const char *>(data) + 2, size - 2);

    const size_t live = HostLiveAllocations();
    sockets.reset(script, {});
    FTPHandle *handle = LIB_FTPConnect(nullptr, "127.0.0.1", 21, 5, nullptr);
    require(handle != nullptr, "the greeting is taken");
    switch (command) {
    case Command::Pasv:
        checkPasv(handle);
        break;
    case Command::Pwd:
        checkPwd(handle, capacity);
        break;
    case Command::Size:
        checkSize(handle);
        break;
    case Command::Mdtm:
        checkMdtm(handle, capacity);
        break;
    case Command::Syst:
    case Command::Count:
        checkSyst(handle, capacity);
        break;
    }
    LIB_FTPQuit(nullptr, handle);
    require(sockets.openDescriptors == 0, "every socket is closed");
    require(HostLiveAllocations() == live, "nothing is left allocated");
    return 0;
}

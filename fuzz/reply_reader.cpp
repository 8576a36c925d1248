// The reply reader over a stream received in pieces of fuzzed sizes: the greeting, then the
// replies to NOOPs sent one after another. The first byte is the number of piece sizes that
// follow (at most 16); a size byte b gives b + 1 bytes below 128, (b - 127) * 256 from there,
// used in turn. The rest is the stream. The replies read must not depend on where the
// stream was cut, a reply taken as a success must be a line of the stream, and once the
// connection has quit nothing may be left allocated or open.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/served_sockets.h"
#include "skiff/host/exec.h"
#include "skiff/host/testing.h"
#include "skiff/skiff.h"

using fuzzsupport::require;
using fuzzsupport::ServedSockets;

namespace {

ServedSockets sockets;
constexpr size_t kMaxPieceSizes = 16;
constexpr size_t kMaxCalls = 512;

struct Outcome {
    bool connected = false;
    std::vector<int32_t> results;
    std::vector<std::string> responses;
    std::string sent;
    bool operator==(const Outcome &) const = default;
};

// The stream's lines (without their LF), searched in order: each reply taken as a success is
// the start of a line at or after the one the previous such reply came from.
class StreamLines {
  public:
    explicit StreamLines(std::string_view stream) {
        size_t start = 0;
        while (start <= stream.size()) {
            size_t end = stream.find('\n', start);
            end = end == std::string_view::npos ? stream.size() : end;
            lines_.push_back(stream.substr(start, end - start));
            start = end + 1;
        }
    }
    bool holdsNext(std::string_view text) {
        for (; next_ < lines_.size(); next_++) {
            if (lines_[next_].starts_with(text)) {
                next_++;
                return true;
            }
        }
        return false;
    }

  private:
    std::vector<std::string_view> lines_;
    size_t next_ = 0;
};

Outcome play(std::string_view stream, std::vector<size_t> pieces, size_t calls) {
    sockets.reset(stream, std::move(pieces));
    Outcome outcome;
    StreamLines lines(stream);
    FTPHandle *handle = LIB_FTPConnect(nullptr, "127.0.0.1", 21, 5, nullptr);
    outcome.connected = handle != nullptr;
    for (size_t call = 0; handle != nullptr && call < calls; call++) {
        int32_t result = LIB_FTPNoop(nullptr, handle);
        const char *response = handle->response;
        size_t length = strnlen(response, FTP_RESPONSE_SIZE);
        require(length < FTP_RESPONSE_SIZE, "the response is terminated inside its field");
        std::string_view text(response, length);
        if (result == 1) {
            require(length > 0 && text[0] == '2', "a success begins with the expected digit");
            if (text.ends_with('\n')) {
                text.remove_suffix(1);
            }
            require(text.find('\n') == std::string_view::npos, "a reply line holds no LF");
            require(lines.holdsNext(text), "a reply taken as a success is a line of the stream");
        }
        outcome.results.push_back(result);
        outcome.responses.emplace_back(response, length);
    }
    if (handle != nullptr) {
        LIB_FTPQuit(nullptr, handle);
    }
    require(sockets.openDescriptors == 0, "every socket is closed");
    outcome.sent = sockets.sent;
    return outcome;
}

std::vector<size_t> pieceSizes(const uint8_t *bytes, size_t count) {
    std::vector<size_t> sizes;
    for (size_t i = 0; i < count; i++) {
        sizes.push_back(bytes[i] < 128 ? (size_t)bytes[i] + 1 : (size_t)(bytes[i] - 127) * 256);
    }
    return sizes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    require(fuzzsupport::installServedSockets(&sockets), "the socket service opens");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t count = std::min<size_t>(data[0] % (kMaxPieceSizes + 1), size - 1);
    const std::vector<size_t> pieces = pieceSizes(data + 1, count);
    const std::string_view stream(reinterpret_cast<const char *>(data) + 1 + count,
                                  size - 1 - count);
    // Every call reads at least one line or meets the end.
    const size_t calls =
        std::min<size_t>(std::count(stream.begin(), stream.end(), '\n') + 1, kMaxCalls);

    const size_t live = HostLiveAllocations();
    const Outcome cut = play(stream, pieces, calls);
    require(HostLiveAllocations() == live, "a session leaves nothing allocated");
    const Outcome whole = play(stream, {}, calls);
    require(cut == whole, "the replies do not depend on how the stream was cut");

    // Only the commands of this session went out, each whole.
    std::string_view sent = cut.sent;
    while (sent.starts_with("NOOP\r\n")) {
        sent.remove_prefix(6);
    }
    require(sent.empty() || sent == "QUIT\r\n", "only NOOP and QUIT lines are sent");
    return 0;
}

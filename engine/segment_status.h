// The status file of a segmented download (NAME.skiff-segments beside NAME.skiff-part): a
// header line naming the file's size and the count of ranges, then one fixed-width line per
// range (start, end, position reached), so that each range rewrites its own line in place.
// Read back as untrusted input: anything that is not exactly such a file of the size asked
// for, with ranges that tile it, is no status at all.
#ifndef SKIFF_ENGINE_SEGMENT_STATUS_H
#define SKIFF_ENGINE_SEGMENT_STATUS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skiff::engine {

struct byte_range {
    int64_t start = 0;
    int64_t end = 0;  // one past the last byte
    int64_t done = 0; // the position reached: start..end
    bool operator==(const byte_range &) const = default;
};

inline constexpr std::size_t status_header_width = 64;
inline constexpr std::size_t status_line_width = 63;
inline constexpr std::size_t most_ranges = 64;

std::string status_header(int64_t size, std::size_t count);
std::string status_line(const byte_range &range);
// Where range `index`'s line starts.
inline std::size_t status_line_offset(std::size_t index) {
    return status_header_width + index * status_line_width;
}

// The ranges of `bytes` when it is a status file for a file of `size` bytes.
std::optional<std::vector<byte_range>> parse_status(std::string_view bytes, int64_t size);

} // namespace skiff::engine

#endif

// The segmented get's status-file parser on any bytes, for the size its header names and for
// a fixed one. Ranges it gives tile the file, each position within its range, and written out
// again they are the same bytes.
#include <stddef.h>
#include <stdint.h>

#include <charconv>
#include <string>
#include <string_view>

#include "engine/segment_status.h"
#include "fuzz/check.h"

using fuzzsupport::require;

namespace {

void check(std::string_view bytes, int64_t size) {
    auto ranges = skiff::engine::parse_status(bytes, size);
    if (!ranges) {
        return;
    }
    require(!ranges->empty() && ranges->size() <= skiff::engine::most_ranges, "range count");
    int64_t expected = 0;
    std::string again = skiff::engine::status_header(size, ranges->size());
    for (const skiff::engine::byte_range &range : *ranges) {
        require(range.start == expected && range.start < range.end, "ranges tile the file");
        require(range.start <= range.done && range.done <= range.end, "position in its range");
        expected = range.end;
        again += skiff::engine::status_line(range);
    }
    require(expected == size, "ranges end at the size");
    require(again == bytes, "written out again, the same bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t length) {
    std::string_view bytes(reinterpret_cast<const char *>(data), length);
    constexpr std::string_view word = "skiff segments 2 ";
    int64_t listed = 0;
    if (bytes.starts_with(word)) {
        std::from_chars(bytes.data() + word.size(), bytes.data() + bytes.size(), listed);
    }
    check(bytes, listed);
    check(bytes, 3000000);
    return 0;
}

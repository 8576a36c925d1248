/*
 * Turns the ranges of a segmented download into fixed-width text and back. The two writers make
 * the header and one line per range; parse_status() checks every field against that layout and
 * gives back either all the ranges or nothing. Its helpers eat a string_view from the front, so
 * the order of the calls is the order of the fields, and a helper that fails leaves the view as it
 * was.
 */
#include "engine/segment_status.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace skiff::engine {

namespace {

// "2": the ranges go to a part file. Files of the first form described a target written in
// place and are not taken.
constexpr std::string_view header_word = "skiff segments 2 ";

// A run of at most 20 decimal digits (no sign, no overflow) at the front of `text`.
std::optional<int64_t> take_number(std::string_view &text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        digits++;
    }
    if (digits == 0 || digits > 20) {
        return std::nullopt;
    }
    int64_t value = 0;
    auto [end, status] = std::from_chars(text.data(), text.data() + digits, value);
    // Twenty digits can exceed an int64_t, whose largest value has 19; from_chars reports that as
    // an error.
    if (status != std::errc() || end != text.data() + digits) {
        return std::nullopt;
    }
    text.remove_prefix(digits);
    return value;
}

// A header number as status_header writes it: no leading zero, so that a header reads back
// only from the one spelling we write.
std::optional<int64_t> take_header_number(std::string_view &text) {
    // A lone "0" passes, "07" does not.
    if (text.size() > 1 && text[0] == '0' && text[1] >= '0' && text[1] <= '9') {
        return std::nullopt;
    }
    return take_number(text);
}

bool take(std::string_view &text, char c) {
    if (text.empty() || text.front() != c) {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

bool only_blanks_then_newline(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    return text == "\n";
}

} // namespace

std::string status_header(int64_t size, std::size_t count) {
    std::string line(header_word);
    line += std::to_string(size) + " " + std::to_string(count);
    // The text before the padding is at most 17 + 20 + 1 + 20 = 58 characters, so this resize to
    // 63 pads and cuts nothing.
    line.resize(status_header_width - 1, ' ');
    line += '\n';
    return line;
}

std::string status_line(const byte_range &range) {
    // Three 20-character fields, two spaces and a newline make 63; the extra byte is for
    // snprintf's terminator.
    char line[status_line_width + 1];
    std::snprintf(line, sizeof line, "%020" PRId64 " %020" PRId64 " %020" PRId64 "\n", range.start,
                  range.end, range.done);
    return std::string(line, status_line_width);
}

std::optional<std::vector<byte_range>> parse_status(std::string_view bytes, int64_t size) {
    if (bytes.size() < status_header_width || size <= 0) {
        return std::nullopt;
    }
    std::string_view header = bytes.substr(0, status_header_width);
    if (!header.starts_with(header_word)) {
        return std::nullopt;
    }
    header.remove_prefix(header_word.size());
    std::optional<int64_t> listed = take_header_number(header);
    std::optional<int64_t> count;
    if (listed && take(header, ' ')) {
        count = take_header_number(header);
    }
    // The count is bounded before it is used to compute the expected length; one range, for
    // example, needs exactly 64 + 63 = 127 bytes.
    if (!listed || !count || *listed != size || *count < 1 ||
        *count > static_cast<int64_t>(most_ranges) || !only_blanks_then_newline(header) ||
        bytes.size() != status_line_offset(static_cast<std::size_t>(*count))) {
        return std::nullopt;
    }
    std::vector<byte_range> ranges;
    int64_t expected_start = 0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(*count); k++) {
        std::string_view line = bytes.substr(status_line_offset(k), status_line_width);
        std::optional<int64_t> start = take_number(line);
        std::optional<int64_t> end, done;
        if (start && take(line, ' ')) {
            end = take_number(line);
        }
        if (end && take(line, ' ')) {
            done = take_number(line);
        }
        // A field that fails leaves the later ones empty, so testing `done` covers all three
        // before they are dereferenced. Each start must equal the previous end, which rules out
        // gaps and overlaps: for size 10, 0 to 5 must be followed by a range from 5.
        if (!done || line != "\n" || *start != expected_start || *end <= *start || *done < *start ||
            *done > *end || *end > size) {
            return std::nullopt;
        }
        ranges.push_back({*start, *end, *done});
        expected_start = *end;
    }
    // Ranges that join up but stop short of the file's end are turned down too.
    if (expected_start != size) {
        return std::nullopt;
    }
    return ranges;
}

} // namespace skiff::engine

// The status file of a segmented get is untrusted input: only a file of exactly our form, for
// the size asked, with ranges that tile the file, gives ranges.
#include "engine/segment_status.h"

#include <string>

#include <gtest/gtest.h>

namespace engine = skiff::engine;

namespace {

// Nothing is checked here, so the tests can also write down lists of ranges that parse_status must
// refuse.
std::string statusOf(int64_t size, const std::vector<engine::byte_range> &ranges) {
    std::string bytes = engine::status_header(size, ranges.size());
    for (const engine::byte_range &range : ranges) {
        bytes += engine::status_line(range);
    }
    return bytes;
}

TEST(StatusFile, ReadsBackWhatItWrote) {
    // A range is start, end and done, where done is a position in the file and not a count: {0,
    // 100, 40} has 40 bytes in, {100, 300, 300} is complete.
    const std::vector<engine::byte_range> ranges = {{0, 100, 40}, {100, 300, 300}};
    EXPECT_EQ(engine::parse_status(statusOf(300, ranges), 300), ranges);
    // Every range done is a status too (the rename is all that is left).
    const std::vector<engine::byte_range> whole = {{0, 100, 100}, {100, 300, 300}};
    EXPECT_EQ(engine::parse_status(statusOf(300, whole), 300), whole);
}

TEST(StatusFile, RefusesAnythingElse) {
    // Valid for size 300, with 20 bytes of the second range in. The cases below that start from it
    // differ from it in one thing each, so that thing alone must cause the refusal.
    const std::string good = statusOf(300, {{0, 100, 40}, {100, 300, 120}});
    std::string otherSize = good;
    struct Case {
        const char *what;
        std::string bytes;
        int64_t size;
    };
    std::string badDigit = good;
    badDigit[engine::status_line_offset(1) + 3] = 'x';
    // Only the last byte goes, the smallest cut there can be.
    std::string cut = good.substr(0, good.size() - 1);
    // The lists of ranges each break one rule: the gap leaves out 100 to 150, the range past the
    // end reaches 400 of 300, and done is 50 in a range that starts at 100. The empty range still
    // tiles the file, yet is refused. Numbers must have one spelling, so 000300 and 01 fail though
    // their values would fit, and the huge count is more than 64 bits can hold.
    const Case cases[] = {
        {"empty", "", 300},
        {"another size", good, 301},
        {"no ranges", engine::status_header(300, 0), 300},
        {"a gap", statusOf(300, {{0, 100, 0}, {150, 300, 150}}), 300},
        {"past the end", statusOf(300, {{0, 100, 0}, {100, 400, 100}}), 300},
        {"done before start", statusOf(300, {{0, 100, 0}, {100, 300, 50}}), 300},
        {"an empty range", statusOf(300, {{0, 0, 0}, {0, 300, 0}}), 300},
        {"a bad digit", badDigit, 300},
        {"cut short", cut, 300},
        {"too many ranges", engine::status_header(300, 65), 300},
        {"the first form", "skiff segments 300 1" + std::string(44, ' ') + "\n", 300},
        {"a size with leading zeros",
         "skiff segments 2 000300 1" + std::string(38, ' ') + "\n" +
             engine::status_line({0, 300, 0}),
         300},
        {"a count with a leading zero",
         "skiff segments 2 300 01" + std::string(40, ' ') + "\n" + engine::status_line({0, 300, 0}),
         300},
        {"a huge count", "skiff segments 2 300 99999999999999999999999" + std::string(21, ' '),
         300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(engine::parse_status(c.bytes, c.size), std::nullopt);
    }
}

} // namespace

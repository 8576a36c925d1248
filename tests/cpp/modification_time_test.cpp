// The one reading of MDTM's time ("YYYYMMDDhhmmss", UTC), which the C++ layer, the engine and
// the skiff program share: what it takes and what it refuses.
#include "skiff/skiff.hpp"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace {

TEST(ModificationTime, TakenAndRefused) {
    const struct {
        const char *text;
        std::optional<int64_t> seconds;
    } cases[] = {
        {"20240314123000", 1710419400},
        {"19700101000000", 0},
        {"20240314123000.123", 1710419400}, // fractions are not looked at
        {"20161231235960", 1483228800},     // a leap second
        {"20240229000000", 1709164800},
        {"20230229000000", std::nullopt},
        {"20241301000000", std::nullopt},
        {"20240314243000", std::nullopt},
        {"20240314126000", std::nullopt},
        {"2024031412300", std::nullopt},
        {"2024-03-14 12:30", std::nullopt},
        {" 20240314123000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        std::optional<std::chrono::sys_seconds> when = skiff::parse_modification_time(c.text);
        ASSERT_EQ(when.has_value(), c.seconds.has_value()) << c.text;
        if (when) {
            EXPECT_EQ(when->time_since_epoch().count(), *c.seconds) << c.text;
        }
    }
}

} // namespace

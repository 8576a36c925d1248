/*
 * Checks how the host clock becomes a DateStamp and how a DateStamp becomes text. A test picks a
 * time zone and mostly a fixed clock, takes a stamp with DateStamp and passes it to DateToStr,
 * directly or through the format helper. Stamps count days from 1978-01-01, minutes within the day
 * and ticks within the minute, 50 to the second. Zone and clock are shared by the whole process,
 * so the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "skiff/host/dos.h"
#include "skiff/host/testing.h"

namespace {

// Runs with a fixed time zone and clock, restoring both.
class DosDate : public ::testing::Test {
  protected:
    void SetUp() override { useZone("UTC"); }
    void TearDown() override {
        HostClearClock();
        unsetenv("TZ");
        tzset();
    }
    static void useZone(const char *zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
};

// The conversion gets the addresses of these buffers and not their sizes, so they must hold the
// longest text plus its end.
struct Texts {
    char day[16] = {};
    char date[16] = {};
    char time[16] = {};
};

// Returns what DateToStr returns: 1 when the texts were written, 0 when the stamp was refused.
int32_t format(const struct DateStamp &stamp, Texts *texts) {
    DateTime dateTime{};
    dateTime.stamp = stamp;
    dateTime.format = FORMAT_YMD;
    dateTime.dayText = texts->day;
    dateTime.dateText = texts->date;
    dateTime.timeText = texts->time;
    return DateToStr(&dateTime);
}

} // namespace

TEST_F(DosDate, StampsAndTextsOfASetClock) {
    struct Case {
        int64_t unixSeconds;
        int32_t days, minute, tick;
        const char *day, *date, *time;
    };
    // Taking 1735648496 as the example: 1483187696 seconds after 1978 are 17166 days and 45296
    // seconds, which are 754 minutes and 56 seconds, so 56 * 50 = 2800 ticks. The second row lies
    // one second before 1978 and must round down to day -1, leaving minute and tick positive. The
    // last row is the first second that no longer fits a signed 32-bit count.
    const Case cases[] = {
        {252460800, 0, 0, 0, "Sunday", "78-01-01", "00:00:00"},
        {252460799, -1, 1439, 2950, "Saturday", "77-12-31", "23:59:59"},
        {951868799, 8094, 1439, 2950, "Tuesday", "00-02-29", "23:59:59"},
        {1735648496, 17166, 754, 2800, "Tuesday", "24-12-31", "12:34:56"},
        {2147483648, 21933, 194, 400, "Tuesday", "38-01-19", "03:14:08"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.date);
        HostSetClock(c.unixSeconds);
        // The struct keyword is needed because the function DateStamp hides the type of the same
        // name.
        struct DateStamp stamp {};
        EXPECT_EQ(DateStamp(&stamp), &stamp);
        EXPECT_EQ(stamp.days, c.days);
        EXPECT_EQ(stamp.minute, c.minute);
        EXPECT_EQ(stamp.tick, c.tick);
        Texts texts;
        ASSERT_EQ(format(stamp, &texts), 1);
        EXPECT_STREQ(texts.day, c.day);
        EXPECT_STREQ(texts.date, c.date);
        EXPECT_STREQ(texts.time, c.time);
    }
}

TEST_F(DosDate, TheSetClockIsReadInLocalTime) {
    useZone("EST-2");                              // two hours east of UTC, no daylight saving
    HostSetClock(252460800 + 23 * 3600 + 30 * 60); // 1978-01-01 23:30 UTC
    struct DateStamp stamp {};
    DateStamp(&stamp);
    // Two hours on from 23:30 is 01:30 of the next day: day 1, minute 90.
    EXPECT_EQ(stamp.days, 1);
    EXPECT_EQ(stamp.minute, 90);
    Texts texts;
    ASSERT_EQ(format(stamp, &texts), 1);
    EXPECT_STREQ(texts.date, "78-01-02");
}

TEST_F(DosDate, WithoutASetClockTheSystemDateIsUsed) {
    auto today = [] {
        time_t now = time(nullptr);
        tm utc{};
        gmtime_r(&now, &utc);
        char text[16];
        strftime(text, sizeof text, "%y-%m-%d", &utc);
        return std::string(text);
    };
    // Setting a clock first proves that HostClearClock really goes back to the system time; a
    // clock left at 0 would give a date in 1970.
    HostSetClock(0);
    HostClearClock();
    // The date is taken on both sides of the stamp, so a midnight passing in between cannot fail
    // the test.
    std::string before = today();
    struct DateStamp stamp {};
    DateStamp(&stamp);
    std::string after = today();
    DateTime dateTime{};
    char date[16] = {};
    dateTime.stamp = stamp;
    dateTime.format = FORMAT_YMD;
    // The day and time texts stay null, which DateToStr takes as not wanted.
    dateTime.dateText = date;
    ASSERT_EQ(DateToStr(&dateTime), 1);
    EXPECT_TRUE(date == before || date == after) << date;
}

TEST_F(DosDate, OtherFormatsAndImpossibleStampsAreRefused) {
    Texts texts;
    DateTime dateTime{};
    dateTime.format = 0;
    dateTime.dateText = texts.date;
    EXPECT_EQ(DateToStr(&dateTime), 0);
    // Minute 1440 and tick 3000 are each one past the last valid value, 24 * 60 - 1 and 60 * 50 -
    // 1.
    EXPECT_EQ(format({0, 1440, 0}, &texts), 0);
    EXPECT_EQ(format({0, 0, 3000}, &texts), 0);
    EXPECT_EQ(format({0, -1, 0}, &texts), 0);
    EXPECT_EQ(DateToStr(nullptr), 0);
}

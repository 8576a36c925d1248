#include "listing/date.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>

#include "skiff/host/dos.h"
#include "skiff/host/testing.h"
#include "tests/listing/utc.h"

namespace {

class ParseFTPDate : public ::testing::Test {
  protected:
    void SetUp() override { HostSetClock(utc(2024, 6, 15, 12)); }
    void TearDown() override { HostClearClock(); }

    int32_t parse(const char *text) {
        std::string copy = text;
        return parseFTPDate(&base, copy.data());
    }

    LibBase base = {};
};

struct DateCase {
    const char *text;
    int64_t expected;
};

TEST_F(ParseFTPDate, ConvertsListedDates) {
    const DateCase cases[] = {
        {"Jan  5  2020", utc(2020, 1, 5)},           {"Feb 29  2000", utc(2000, 2, 29)},
        {"Dec 31  1999", utc(1999, 12, 31)},         {"Jan 05  2020", utc(2020, 1, 5)},
        {"Mar  1  2023", utc(2023, 3, 1)},           {"Mar  1  2024", utc(2024, 3, 1)},
        {"Nov 30 23:59", utc(2024, 11, 30, 23, 59)}, {"Jan 12 10:30", utc(2024, 1, 12, 10, 30)},
        {"Jan 12 2020 ", utc(2020, 1, 12)},
    };
    for (const DateCase &c : cases)
        EXPECT_EQ(parse(c.text), c.expected) << "'" << c.text << "'";
}

TEST_F(ParseFTPDate, MonthWordsAreMatchedExactlyAndTheLastWins) {
    const DateCase cases[] = {
        {"Foo  5  2019", utc(2019, 12, 5)}, /* unknown month: December */
        {"jan  5  2020", utc(2020, 12, 5)}, /* case matters */
        {"Dec 25  2020", utc(2020, 12, 25)},
        {"Err  5  2020", utc(2020, 1, 5)}, /* month number 0: January */
        {"  1  2021", utc(2021, 1, 1)},    /* no month word at all */
        {"Jan 5 2020 x", utc(2020, 12, 5)},
        {"Janu 5 2020", utc(2020, 12, 5)},
        {"Ja 5 2020", utc(2020, 12, 5)},
        {"\xC4pr 5 2020", utc(2020, 12, 5)}, /* ISO 8859-1 letter starts a month word */
        {"\xD7 5 2020", utc(2020, 1, 5)},    /* the multiplication sign is no letter */
        {"Jan\t5 2020", utc(2020, 12, 0)},   /* a tab joins words: month 'Jan\t5', day 0 */
        {"-5 Jan 2020", utc(2020, 1, 0)},    /* a word starting otherwise is ignored */
    };
    for (const DateCase &c : cases)
        EXPECT_EQ(parse(c.text), c.expected) << "'" << c.text << "'";
}

TEST_F(ParseFTPDate, NumbersAndTimesAreUsedAsTheyStand) {
    const DateCase cases[] = {
        {"Mar  0  2021", utc(2021, 2, 28)},         /* day 0: last of the month before */
        {"Feb 29  2023", utc(2023, 3, 1)},          /* runs on into March */
        {"Jan  5    31", utc(2024, 1, 31)},         /* 31 is a day, the later one wins */
        {"Jan 40 2020", utc(2020, 1, 0)},           /* 40 is a year, the later one wins */
        {"Nov 30 24:10", utc(2024, 11, 30, 0, 10)}, /* hour 24 counts as 0 */
        {"Jan 12 10:75", utc(2024, 1, 12, 11, 15)}, /* the minute is not reduced */
        {"Jan 12 10:30 11:45", utc(2024, 1, 12, 11, 45)},
        {"Jan 12 10:30:59", utc(2024, 1, 12, 10, 30)}, /* only five characters are read */
        {"Jan 5 2020x", utc(2020, 1, 5)},              /* leading digits only */
        {"Jan 5 1:305", utc(2024, 1, 5, 20, 5)},       /* characters as they stand: ':' - '0' */
    };
    for (const DateCase &c : cases)
        EXPECT_EQ(parse(c.text), c.expected) << "'" << c.text << "'";
}

TEST_F(ParseFTPDate, ShortTimeWordIsReadAsHoursAndMinutes) {
    /* a word shorter than 'hh:mm': the digits before the colon and those after it */
    const DateCase cases[] = {
        {"Mar 12  3:33", utc(2024, 3, 12, 3, 33)},
        {"Jan 5 12:3", utc(2024, 1, 5, 12, 3)},
        {"Jan 5 12:", utc(2024, 1, 5, 12, 0)},
        {"Jan 5 1:", utc(2024, 1, 5, 1, 0)},
    };
    for (const DateCase &c : cases)
        EXPECT_EQ(parse(c.text), c.expected) << "'" << c.text << "'";

    /* the word ends at the NUL: bytes after it stay unread */
    char text[] = "Jan 5 1:\0"
                  "99";
    EXPECT_EQ(parseFTPDate(&base, text), utc(2024, 1, 5, 1, 0));
}

TEST_F(ParseFTPDate, EmptyTextIsDayZeroOfTheCurrentYear) {
    EXPECT_EQ(parse(""), utc(2023, 12, 31));
    EXPECT_EQ(parse("    "), utc(2023, 12, 31));
    EXPECT_EQ(parseFTPDate(&base, nullptr), utc(2023, 12, 31));
}

TEST_F(ParseFTPDate, CurrentYearComesFromTheClock) {
    HostSetClock(utc(2031, 3, 1, 12));
    EXPECT_EQ(parse("Jan 12 10:30"), utc(2031, 1, 12, 10, 30));
    /* even when that date lies ahead of the clock */
    EXPECT_EQ(parse("Dec 24 18:00"), utc(2031, 12, 24, 18));
}

TEST_F(ParseFTPDate, DatesBeyondThirtyTwoBitsClamp) {
    const DateCase cases[] = {
        {"Jan 19 2038 03:14", utc(2038, 1, 19, 3, 14)},
        {"Jan 19 2038 03:15", INT32_MAX},
        {"Jan  1  2040", INT32_MAX},
        {"Jan 1 99999999999999999999", INT32_MAX},
        {"Dec 13 1901 20:46", utc(1901, 12, 13, 20, 46)},
        {"Dec 13 1901 20:45", INT32_MIN},
        {"Jan  1  1900", INT32_MIN},
        {"Jan  1    32", INT32_MIN},
    };
    for (const DateCase &c : cases)
        EXPECT_EQ(parse(c.text), c.expected) << "'" << c.text << "'";
}

TEST_F(ParseFTPDate, TheSixtyFourBitDateIsNotClamped) {
    const DateCase cases[] = {
        {"Jan 19 2038 03:15", utc(2038, 1, 19, 3, 15)},
        {"Jan  1  2040", utc(2040, 1, 1)},
        {"Dec 31 9999 23:59", utc(9999, 12, 31, 23, 59)},
        {"Dec 13 1901 20:45", utc(1901, 12, 13, 20, 45)},
        {"Jan  1  1900", utc(1900, 1, 1)},
        {"Jan 12 10:30", utc(2024, 1, 12, 10, 30)},
    };
    for (const DateCase &c : cases) {
        std::string text = c.text;
        EXPECT_EQ(parseFTPDate64(&base, text.data()), c.expected) << "'" << c.text << "'";
    }
}

TEST_F(ParseFTPDate, LeavesItsTextUnchanged) {
    char text[] = "Jan 12 10:30";
    parseFTPDate(&base, text);
    EXPECT_STREQ(text, "Jan 12 10:30");
}

} // namespace

namespace {

// A listing reads the clock once: its later entries keep that year even when the clock has
// moved into the next one, and a listed year is never replaced by it.
TEST_F(ParseFTPDate, AListingSharesTheYearOfItsFirstEntryWithoutOne) {
    HostSetClock(utc(2024, 12, 31, 23, 59));
    CurrentYear currentYear;
    std::string first = "Dec 31 23:58", later = "Jan  1 00:01", dated = "Jan  5  2020";
    EXPECT_EQ(parseFTPDate64(&base, dated.data(), &currentYear), utc(2020, 1, 5));
    EXPECT_EQ(currentYear.year, 0);
    EXPECT_EQ(parseFTPDate64(&base, first.data(), &currentYear), utc(2024, 12, 31, 23, 58));
    EXPECT_EQ(currentYear.year, 2024);
    HostSetClock(utc(2025, 1, 1, 0, 2));
    EXPECT_EQ(parseFTPDate64(&base, later.data(), &currentYear), utc(2024, 1, 1, 0, 1));
    EXPECT_EQ(parseFTPDate64(&base, later.data()), utc(2025, 1, 1, 0, 1));
}

} // namespace

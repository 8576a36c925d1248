#include "listing/date.h"

#include <limits.h>
#include <stdint.h>

#include <array>

#include "skiff/host/dos.h"

namespace {

/* Only the first twelve names are compared; "Dec" and the last "Err" never match, so
 * December is what an unknown month word gives. */
constexpr const char *monthNames[14] = {"Err", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec", "Err"};
constexpr int monthNamesCompared = 12;

/* A three-letter word as one number, to be compared at once. */
constexpr uint32_t wordKey(unsigned char first, unsigned char second, unsigned char third) {
    return (uint32_t)first << 16 | (uint32_t)second << 8 | third;
}

constexpr std::array<uint32_t, monthNamesCompared> monthKeys = [] {
    std::array<uint32_t, monthNamesCompared> keys{};
    for (int index = 0; index < monthNamesCompared; index++) {
        const char *name = monthNames[index];
        keys[index] =
            wordKey((unsigned char)name[0], (unsigned char)name[1], (unsigned char)name[2]);
    }
    return keys;
}();

/* Days before each month, February as 29; the length of December is never needed. */
constexpr uint16_t daysBeforeMonth[12] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};

constexpr int64_t daysBefore1970 = 719163; /* day number of 1970-01-01, 0001-01-01 being 1 */

struct Word {
    const unsigned char *text;
    int length;
};

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

/* ASCII letters and the ISO 8859-1 letters (0xC0-0xFF without the signs 0xD7 and 0xF7). */
bool isLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

int32_t monthNumber(Word word) {
    if (word.length != 3)
        return 12;
    const uint32_t key = wordKey(word.text[0], word.text[1], word.text[2]);
    for (int index = 0; index < monthNamesCompared; index++)
        if (monthKeys[index] == key)
            return index;
    return 12;
}

/* Leading digits as a decimal number; values past INT32_MAX saturate (a year, then clamped). */
int32_t leadingNumber(Word word) {
    int64_t value = 0;
    for (int at = 0; at < word.length && isDigit(word.text[at]); at++) {
        value = value * 10 + (word.text[at] - '0');
        if (value > INT32_MAX)
            return INT32_MAX;
    }
    return (int32_t)value;
}

/* The characters of a time word as they stand; those past the word's end count as '0', so a
 * short word such as '1:3' reads nothing beyond itself and adds nothing for what it lacks. */
int timeDigit(Word word, int at) {
    return at < word.length ? word.text[at] - '0' : 0;
}

bool holdsColon(Word word) {
    for (int at = 0; at < word.length; at++)
        if (word.text[at] == ':')
            return true;
    return false;
}

/* The current local year as 2000 plus the two digits that DateToStr puts before the '-'. */
int32_t yearFromClock() {
    char dateText[16] = {0};
    DateTime dateTime = {};
    DateStamp(&dateTime.stamp);
    dateTime.format = FORMAT_YMD;
    dateTime.dateText = dateText;
    DateToStr(&dateTime);
    int32_t twoDigits = 0;
    for (int at = 0; at < (int)sizeof dateText && isDigit((unsigned char)dateText[at]); at++)
        twoDigits = twoDigits * 10 + (dateText[at] - '0');
    return 2000 + twoDigits;
}

bool isLeapYear(int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

} // namespace

int64_t parseFTPDate64(LibBase *base, char *text, CurrentYear *currentYear) {
    (void)base; /* the host's DOS services need no base */
    int32_t month = 0, day = 0, year = 0, hour = 0, minute = 0;

    const unsigned char *at = (const unsigned char *)(text ? text : "");
    while (*at != '\0') {
        while (*at == ' ')
            at++;
        if (*at == '\0')
            break;
        Word word = {at, 0};
        while (at[word.length] != '\0' && at[word.length] != ' ')
            word.length++;
        at += word.length;

        unsigned char first = word.text[0];
        if (isLetter(first)) {
            month = monthNumber(word);
        } else if (isDigit(first) && holdsColon(word)) {
            hour = timeDigit(word, 0) * 10 + timeDigit(word, 1);
            minute = timeDigit(word, 3) * 10 + timeDigit(word, 4);
        } else if (isDigit(first)) {
            int32_t number = leadingNumber(word);
            if (number <= 31)
                day = number;
            else
                year = number;
        }
    }

    if (year == 0 && currentYear == nullptr) {
        year = yearFromClock();
    } else if (year == 0) {
        if (currentYear->year == 0)
            currentYear->year = yearFromClock();
        year = currentYear->year;
    }
    hour %= 24;
    int monthIndex = month > 0 ? month - 1 : 0;

    int64_t y = (int64_t)year - 1;
    int64_t days =
        (y / 400) * 146097 + ((y % 400) / 100) * 36524 + ((y % 100) / 4) * 1461 + (y % 4) * 365;
    days += daysBeforeMonth[monthIndex];
    if (!isLeapYear(year) && monthIndex >= 2)
        days -= 1;
    days += day - daysBefore1970;

    return ((days * 24 + hour) * 60 + minute) * 60;
}

int32_t clampFTPDate(int64_t seconds) {
    if (seconds < INT32_MIN)
        return INT32_MIN;
    if (seconds > INT32_MAX)
        return INT32_MAX;
    return (int32_t)seconds;
}

int32_t parseFTPDate(LibBase *base, char *text) {
    return clampFTPDate(parseFTPDate64(base, text));
}

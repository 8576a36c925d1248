#include "listing/date.h"

#include <limits.h>
#include <stdint.h>

#include <array>
#include <string_view>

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
constexpr uint8_t daysInMonth[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

/* Month words as servers print them in the languages we read, folded to lower case, without
 * a closing '.'; accented letters in UTF-8, and in ISO 8859-1 as octal escapes. */
struct MonthWord {
    std::string_view word;
    int32_t month;
};

// clang-format off
constexpr MonthWord monthWords[] = {
    // English
    {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6}, {"jul", 7},
    {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}, {"june", 6}, {"july", 7},
    {"sept", 9},
    // German (Austrian "Jän" too), French, Spanish, Italian, Dutch, Swedish, Portuguese where
    // they differ
    {"jän", 1}, {"j\344n", 1}, {"mär", 3}, {"m\344r", 3}, {"märz", 3}, {"m\344rz", 3},
    {"mrz", 3}, {"mai", 5}, {"juni", 6}, {"juli", 7}, {"okt", 10}, {"dez", 12},
    {"janv", 1}, {"févr", 2}, {"f\351vr", 2}, {"fév", 2}, {"f\351v", 2}, {"mars", 3},
    {"avr", 4}, {"avril", 4}, {"juin", 6}, {"juil", 7}, {"août", 8}, {"ao\373t", 8},
    {"déc", 12}, {"d\351c", 12},
    {"ene", 1}, {"abr", 4}, {"ago", 8}, {"dic", 12},
    {"gen", 1}, {"mag", 5}, {"giu", 6}, {"lug", 7}, {"set", 9}, {"ott", 10},
    {"mrt", 3}, {"mei", 5},
    {"maj", 5},
    {"fev", 2}, {"out", 10},
};
// clang-format on

constexpr size_t longestMonthWord = 6;
constexpr size_t monthWordCount = sizeof monthWords / sizeof monthWords[0];

/* A word of up to eight bytes as one number, byte by byte from the top, so that words
 * compare as numbers. */
constexpr uint64_t wordNumber(const char *word, size_t length) {
    uint64_t number = 0;
    for (size_t at = 0; at < length; at++)
        number = number << 8 | (unsigned char)word[at];
    return number << 8 * (8 - length);
}

constexpr bool isLowerAscii(char c) {
    return c >= 'a' && c <= 'z';
}

/* For each first letter a-z, a bit per second letter a-z that some month word begins with:
 * the owners and groups of a listing ("ftp", "root", "users") are turned away by it in one
 * look, before any search. */
constexpr std::array<uint32_t, 26> monthWordStarts = [] {
    std::array<uint32_t, 26> starts{};
    for (const MonthWord &entry : monthWords)
        if (isLowerAscii(entry.word[0]) && isLowerAscii(entry.word[1]))
            starts[entry.word[0] - 'a'] |= 1u << (entry.word[1] - 'a');
    return starts;
}();

/* The first twelve month words, the English ones, as numbers in table order. */
constexpr size_t englishMonthWords = 12;
constexpr std::array<uint64_t, englishMonthWords> monthKeysInOrder = [] {
    std::array<uint64_t, englishMonthWords> keys{};
    for (size_t index = 0; index < englishMonthWords; index++)
        keys[index] = wordNumber(monthWords[index].word.data(), monthWords[index].word.size());
    return keys;
}();

/* The month words as numbers in ascending order: a word is looked up in a few steps, and most
 * words of a listing that are no month (owners, groups) are turned away as fast. */
struct MonthKey {
    uint64_t key;
    int32_t month;
};

constexpr std::array<MonthKey, monthWordCount> monthKeysSorted = [] {
    std::array<MonthKey, monthWordCount> keys{};
    for (size_t index = 0; index < monthWordCount; index++)
        keys[index] = {wordNumber(monthWords[index].word.data(), monthWords[index].word.size()),
                       monthWords[index].month};
    for (size_t done = 1; done < monthWordCount; done++)
        for (size_t at = done; at > 0 && keys[at].key < keys[at - 1].key; at--) {
            MonthKey swap = keys[at];
            keys[at] = keys[at - 1];
            keys[at - 1] = swap;
        }
    return keys;
}();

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

constexpr int fullTimeWordLength = 5; /* 'hh:mm' */

/* A word shorter than 'hh:mm' ('3:33', '12:3') as the digits before its first ':' and those
 * after; each stops at the first other character. */
void readShortTime(Word word, int32_t *hour, int32_t *minute) {
    int at = 0;
    *hour = 0;
    for (; at < word.length && isDigit(word.text[at]); at++)
        *hour = *hour * 10 + (word.text[at] - '0');
    while (at < word.length && word.text[at] != ':')
        at++;
    *minute = 0;
    for (at++; at < word.length && isDigit(word.text[at]); at++)
        *minute = *minute * 10 + (word.text[at] - '0');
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

/* Seconds of the date in the proleptic Gregorian calendar, the values as they stand: a day
 * or minute past its range runs on into the next month or hour. */
int64_t secondsOf(int64_t year, int monthIndex, int64_t day, int64_t hour, int64_t minute) {
    int64_t y = year - 1;
    int64_t days =
        (y / 400) * 146097 + ((y % 400) / 100) * 36524 + ((y % 100) / 4) * 1461 + (y % 4) * 365;
    days += daysBeforeMonth[monthIndex];
    if (!isLeapYear(year) && monthIndex >= 2)
        days -= 1;
    days += day - daysBefore1970;
    return ((days * 24 + hour) * 60 + minute) * 60;
}

int32_t yearOrCurrent(int32_t year, CurrentYear *currentYear) {
    if (year != 0)
        return year;
    if (currentYear == nullptr)
        return yearFromClock();
    if (currentYear->year == 0)
        currentYear->year = yearFromClock();
    return currentYear->year;
}

} // namespace

int32_t listedMonth(const char *word, size_t length) {
    if (length > 0 && word[length - 1] == '.')
        length--;
    if (length < 3 || length > longestMonthWord)
        return 0;
    char folded[longestMonthWord];
    for (size_t at = 0; at < length; at++) {
        char c = word[at];
        folded[at] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    if (isLowerAscii(folded[0]) && isLowerAscii(folded[1]) &&
        (monthWordStarts[folded[0] - 'a'] & 1u << (folded[1] - 'a')) == 0)
        return 0;
    const uint64_t key = wordNumber(folded, length);
    /* the English words first, in a row: nearly every listing has them */
    for (size_t index = 0; index < englishMonthWords; index++)
        if (monthKeysInOrder[index] == key)
            return monthWords[index].month;
    size_t low = 0, high = monthWordCount;
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (monthKeysSorted[middle].key < key)
            low = middle + 1;
        else
            high = middle;
    }
    return low < monthWordCount && monthKeysSorted[low].key == key ? monthKeysSorted[low].month : 0;
}

bool isRealDate(const ListedDate &date) {
    if (date.month < 1 || date.month > 12 || date.day < 1 || date.hour < 0 || date.hour > 23 ||
        date.minute < 0 || date.minute > 59)
        return false;
    if (date.month == 2 && date.day == 29)
        return date.year == 0 || isLeapYear(date.year);
    return date.day <= daysInMonth[date.month - 1];
}

int64_t listedDateSeconds(const ListedDate &date, CurrentYear *currentYear) {
    return secondsOf(yearOrCurrent(date.year, currentYear), date.month - 1, date.day, date.hour,
                     date.minute);
}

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
            if (word.length < fullTimeWordLength) {
                readShortTime(word, &hour, &minute);
            } else {
                /* the characters as they stand */
                hour = (word.text[0] - '0') * 10 + (word.text[1] - '0');
                minute = (word.text[3] - '0') * 10 + (word.text[4] - '0');
            }
        } else if (isDigit(first)) {
            int32_t number = leadingNumber(word);
            if (number <= 31)
                day = number;
            else
                year = number;
        }
    }

    year = yearOrCurrent(year, currentYear);
    hour %= 24;
    int monthIndex = month > 0 ? month - 1 : 0;
    return secondsOf(year, monthIndex, day, hour, minute);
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

#include "listing/unix_line.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "listing/date.h"

namespace {

constexpr size_t permsLength = 9;
constexpr size_t dateTextLength = 12;

/* The unit signs of the numeric CJK dates: Chinese and Japanese in UTF-8 and Shift_JIS,
 * Korean in UTF-8. */
constexpr std::string_view yearSigns[] = {"\xe5\xb9\xb4", "\xeb\x85\x84", "\x94\x4e"};
constexpr std::string_view monthSigns[] = {"\xe6\x9c\x88", "\xec\x9b\x94", "\x8c\x8e"};
constexpr std::string_view daySigns[] = {"\xe6\x97\xa5", "\xec\x9d\xbc", "\x93\xfa"};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

/* A position in the line's text before its line end. */
struct Cursor {
    const char *text;
    size_t at;
    size_t end;

    bool atBlank() const { return at < end && text[at] == ' '; }
    size_t skipBlanks() {
        size_t from = at;
        while (atBlank())
            at++;
        return at - from;
    }

    /* `minDigits` to `maxDigits` digits, and no digit after them. */
    bool number(size_t minDigits, size_t maxDigits, int32_t *value) {
        size_t count = 0;
        int32_t read = 0;
        while (at + count < end && isDigit(text[at + count])) {
            if (++count > maxDigits)
                return false;
            read = read * 10 + (text[at + count - 1] - '0');
        }
        if (count < minDigits)
            return false;
        at += count;
        *value = read;
        return true;
    }

    template <size_t n> bool sign(const std::string_view (&signs)[n]) {
        for (std::string_view sign : signs) {
            if (end - at >= sign.size() && memcmp(text + at, sign.data(), sign.size()) == 0) {
                at += sign.size();
                return true;
            }
        }
        return false;
    }

    /* 'h:mm' or 'hh:mm'; with `dotToo` also 'h.mm' and 'hh.mm'. */
    bool time(ListedDate *date, bool dotToo = false) {
        Cursor read = *this;
        if (!read.number(1, 2, &date->hour) || read.at >= end ||
            !(text[read.at] == ':' || (dotToo && text[read.at] == '.')))
            return false;
        read.at++;
        if (!read.number(2, 2, &date->minute))
            return false;
        *this = read;
        return true;
    }

    /* A four-digit year, then a year sign where `withSign` allows one. */
    bool year(ListedDate *date, bool withSign) {
        Cursor read = *this;
        int32_t year = 0;
        if (!read.number(4, 4, &year) || year < 1000)
            return false;
        date->year = year;
        if (withSign)
            read.sign(yearSigns);
        *this = read;
        return true;
    }
};

/* 'Jan 12 10:30', 'Nov 5 2018', 'févr.  2  2020': a month word, the day, a year or a time. */
bool monthWordDate(Cursor *cursor, ListedDate *date) {
    Cursor read = *cursor;
    size_t wordStart = read.at;
    while (read.at < read.end && read.text[read.at] != ' ' && !isDigit(read.text[read.at]))
        read.at++;
    date->month = listedMonth(read.text + wordStart, read.at - wordStart);
    if (date->month == 0 || read.skipBlanks() == 0 || !read.number(1, 2, &date->day) ||
        read.skipBlanks() == 0)
        return false;
    if (!read.year(date, false) && !read.time(date))
        return false;
    *cursor = read;
    return true;
}

/* ' 2 févr. 10:30', '2. Mär 2020 ', '12 mar 10.30' (ls in German, French, Italian, Dutch
 * and Swedish): the day, a month word, a year or a time. German pads the year at its end, so
 * a second blank after a year still belongs to the date. */
bool dayFirstDate(Cursor *cursor, ListedDate *date) {
    Cursor read = *cursor;
    if (!read.number(1, 2, &date->day))
        return false;
    const bool dottedDay = read.at < read.end && read.text[read.at] == '.';
    if (dottedDay)
        read.at++;
    if (read.skipBlanks() == 0)
        return false;
    size_t wordStart = read.at;
    while (read.at < read.end && read.text[read.at] != ' ' && !isDigit(read.text[read.at]))
        read.at++;
    date->month = listedMonth(read.text + wordStart, read.at - wordStart);
    if (date->month == 0 || read.skipBlanks() == 0)
        return false;
    if (read.year(date, false)) {
        if (dottedDay && read.end - read.at > 2 && read.text[read.at] == ' ' &&
            read.text[read.at + 1] == ' ')
            read.at++;
    } else if (!read.time(date, true)) {
        return false;
    }
    *cursor = read;
    return true;
}

/* '3月 2日 10:30', ' 3月  2  2020', '3월 2일 2020년': month, day, a year or a time. */
bool numericMonthFirstDate(Cursor *cursor, ListedDate *date) {
    Cursor read = *cursor;
    if (!read.number(1, 2, &date->month) || !read.sign(monthSigns))
        return false;
    read.skipBlanks();
    if (!read.number(1, 2, &date->day))
        return false;
    read.sign(daySigns);
    if (read.skipBlanks() == 0)
        return false;
    if (!read.year(date, true) && !read.time(date))
        return false;
    *cursor = read;
    return true;
}

/* '2024年3月2日', '2024年 3月 2日 10:30': year, month, day, and a time where one follows. */
bool numericYearFirstDate(Cursor *cursor, ListedDate *date) {
    Cursor read = *cursor;
    if (!read.number(4, 4, &date->year) || !read.sign(yearSigns))
        return false;
    read.skipBlanks();
    if (!read.number(1, 2, &date->month) || !read.sign(monthSigns))
        return false;
    read.skipBlanks();
    if (!read.number(1, 2, &date->day) || !read.sign(daySigns))
        return false;
    Cursor withTime = read;
    if (withTime.skipBlanks() > 0 && withTime.time(date) && withTime.atBlank())
        read = withTime;
    *cursor = read;
    return true;
}

/* Whether a unit sign (a byte past ASCII) follows the one to four digits at the cursor, as
 * in every numeric date: the sizes, links and numeric owners before the date are turned
 * away at once. */
bool startsNumericDate(const Cursor &cursor) {
    size_t at = cursor.at;
    while (at < cursor.end && at - cursor.at < 5 && isDigit(cursor.text[at]))
        at++;
    return at - cursor.at <= 4 && at < cursor.end && (unsigned char)cursor.text[at] >= 0x80;
}

/* Month-first date columns at the cursor, which then stands right after them. */
bool monthFirstDate(Cursor *cursor, ListedDate *date) {
    if (!isDigit(cursor->text[cursor->at]))
        return monthWordDate(cursor, date);
    if (!startsNumericDate(*cursor))
        return false;
    if (numericMonthFirstDate(cursor, date))
        return true;
    *date = ListedDate{};
    return numericYearFirstDate(cursor, date);
}

/* Where the date columns are found. */
struct DatePlace {
    size_t sizeEnd;   /* the blank after the size */
    size_t dateStart; /* the date's first character */
    size_t dateEnd;   /* right after its last */
    ListedDate date;
};

/* The leftmost place after a number and a blank where `reader` reads a date that exists,
 * followed by a blank. A template, so that the reader is inlined into the scan. */
template <bool (*reader)(Cursor *cursor, ListedDate *date)>
bool findDate(const char *line, size_t contentEnd, DatePlace *place) {
    Cursor cursor = {line, 0, contentEnd};
    for (size_t at = 1; at < contentEnd; at++) {
        if (line[at] != ' ' || !isDigit(line[at - 1]))
            continue;
        cursor.at = at;
        cursor.skipBlanks();
        if (cursor.at == contentEnd)
            return false;
        const size_t dateStart = cursor.at;
        ListedDate date;
        if (reader(&cursor, &date) && isRealDate(date) && cursor.atBlank()) {
            *place = {at, dateStart, cursor.at, date};
            return true;
        }
    }
    return false;
}

/* Read as "%lld" reads it: leading white space, an optional sign, decimal digits up to the
 * first other character; 0 without digits. False when the value does not fit. */
bool readSize(const char *text, size_t length, int64_t *size) {
    size_t at = 0;
    while (at < length && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r')))
        at++;
    bool negative = false;
    if (at < length && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        at++;
    }
    const uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    uint64_t magnitude = 0;
    for (; at < length && isDigit(text[at]); at++) {
        unsigned digit = (unsigned)(text[at] - '0');
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    if (negative)
        *size = magnitude == (uint64_t)INT64_MAX + 1 ? INT64_MIN : -(int64_t)magnitude;
    else
        *size = (int64_t)magnitude;
    return true;
}

bool isHeadingOrBlank(const char *line, size_t contentEnd) {
    size_t at = 0;
    while (at < contentEnd && line[at] == ' ')
        at++;
    return at == contentEnd || std::string_view(line, contentEnd).starts_with("total ");
}

} // namespace

UnixLineKind readUnixLine(const char *line, size_t length, UnixLine *fields) {
    size_t contentEnd = length;
    if (contentEnd > 0 && (line[contentEnd - 1] == '\n' || line[contentEnd - 1] == '\r'))
        contentEnd--;
    if (isHeadingOrBlank(line, contentEnd))
        return UnixLineKind::NoEntry;

    /* Each blank that follows a digit may end the size column; the date columns after it
     * decide. A day before the month is only looked for where no month comes first: an owner
     * and group such as '1 may 1000' would read as one. */
    DatePlace place;
    if (!findDate<monthFirstDate>(line, contentEnd, &place) &&
        !findDate<dayFirstDate>(line, contentEnd, &place))
        return UnixLineKind::NotUnderstood;
    const size_t sizeEnd = place.sizeEnd, dateStart = place.dateStart;

    size_t sizeStart = sizeEnd - 1;
    while (sizeStart > 0 && line[sizeStart - 1] != ' ')
        sizeStart--;
    int64_t size = 0;
    if (!readSize(line + sizeStart, sizeEnd - sizeStart, &size))
        return UnixLineKind::NotUnderstood;

    const size_t nameStart = place.dateEnd + 1;
    std::string_view name(line + nameStart, contentEnd - nameStart);
    size_t typeAt = 0;
    while (line[typeAt] == ' ')
        typeAt++;
    std::string_view target;
    bool hasTarget = false;
    if (line[typeAt] == 'l') {
        size_t arrow = name.find(" -> ");
        if (arrow != std::string_view::npos) {
            target = name.substr(arrow + 4);
            name = name.substr(0, arrow);
            hasTarget = !target.empty();
        }
    }
    if (name == "." || name == "..")
        return UnixLineKind::NoEntry;
    if (name.empty())
        return UnixLineKind::NotUnderstood;

    fields->typeCharacter = line[typeAt];
    fields->perms = line + typeAt + 1;
    fields->permsLength = strnlen(fields->perms, permsLength);
    fields->size = size;
    fields->dateText = line + dateStart;
    size_t dateLength = nameStart - dateStart;
    if (dateLength > dateTextLength) {
        /* cut where a UTF-8 character begins, so the text stays whole characters */
        dateLength = dateTextLength;
        while (dateLength > 0 && ((unsigned char)line[dateStart + dateLength] & 0xC0) == 0x80)
            dateLength--;
    }
    fields->dateTextLength = dateLength;
    fields->date = place.date;
    fields->name = name.data();
    fields->nameLength = name.size();
    fields->linkTarget = hasTarget ? target.data() : nullptr;
    fields->linkTargetLength = target.size();
    return UnixLineKind::Entry;
}

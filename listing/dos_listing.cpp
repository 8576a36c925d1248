/*
 * Reads one DOS-style listing line by taking words from left to right: date, time with its AM/PM
 * marker, size or folder mark, then the name. Each part that fails its check makes the line
 * Foreign. Results gather in a local FamilyLine that is copied to the caller only once the whole
 * line is accepted. The name and date text remain pointers into the line, which must outlive the
 * fields.
 */
#include "listing/dos_listing.h"

#include "listing/columns.h"

namespace {

/* A size as listed: digits, or groups of three after the first, split by ',' or '.'. */
bool readListedSize(Word word, int64_t *size) {
    if (readNumber(word, size))
        return true;
    int64_t value = 0;
    size_t digits = 0, group = 0, at = 0;
    char separator = 0;
    for (; at < word.length; at++) {
        const char c = word.text[at];
        if (isDigitCharacter(c)) {
            // Eighteen digits always fit in int64_t, so the multiplication below cannot overflow.
            if (++digits > 18)
                return false;
            value = value * 10 + (c - '0');
            group++;
            continue;
        }
        // The first group has one to three digits, later ones exactly three, and the separator may
        // not change: ",123", "1234,567" and "1,234.567" all fail here.
        if ((c != ',' && c != '.') || (separator != 0 && c != separator) || group == 0 ||
            group > 3 || (separator != 0 && group != 3))
            return false;
        separator = c;
        group = 0;
    }
    // The last group has no separator after it, so it is checked here: "1,234" gives 1234, "1,23"
    // fails.
    if (separator == 0 || group != 3)
        return false;
    *size = value;
    return true;
}

/* "10:30AM", "10:30 PM" (the marker a word of its own is taken by the caller) or "22:30". */
bool readDosTime(Word word, Word marker, ListedDate *date) {
    const char *text = word.text;
    size_t length = word.length;
    bool morning = false, evening = false;
    // For "10:30AM" the last two characters become the marker and five remain for the clock. The
    // length test keeps the pointer inside the word.
    if (marker.length == 0 && length > 2) {
        marker = {text + length - 2, 2};
        if (wordIs(marker, "AM") || wordIs(marker, "PM"))
            length -= 2;
        else
            marker.length = 0;
    }
    if (marker.length != 0) {
        morning = wordIs(marker, "AM");
        evening = wordIs(marker, "PM");
        if (!morning && !evening)
            return false;
    }
    int32_t hour = 0, minute = 0;
    if (!readClock({text, length}, &hour, &minute, nullptr))
        return false;
    if (morning || evening) {
        if (hour < 1 || hour > 12)
            return false;
        // 12 AM becomes hour 0, 12 PM stays 12 and 10 PM becomes 22.
        hour = hour % 12 + (evening ? 12 : 0);
    }
    date->hour = hour;
    date->minute = minute;
    return true;
}

} // namespace

FamilyLineKind readDosLine(const char *line, size_t length, FamilyLine *fields) {
    Columns columns = columnsOf(line, length);
    const Word dateWord = columns.next();
    int32_t numbers[3];
    size_t digits[3];
    if (!readThreeNumbers(dateWord, '-', numbers, digits) || digits[0] > 2 || digits[1] > 2 ||
        (digits[2] != 2 && digits[2] != 4))
        return FamilyLineKind::Foreign;
    ListedDate date;
    date.month = numbers[0];
    date.day = numbers[1];
    date.year = fullYear(numbers[2], digits[2]);

    const Word timeWord = columns.next();
    Word third = columns.next();
    Word marker = {nullptr, 0};
    if (wordIs(third, "AM") || wordIs(third, "PM")) {
        marker = third;
        third = columns.next();
    }
    // The time must be read first: it fills in the hour and minute before isRealDate sees the
    // date.
    if (!readDosTime(timeWord, marker, &date) || !isRealDate(date))
        return FamilyLineKind::Foreign;

    // Zeroing matters for fields this family never sets: a folder's size, the name extension, the
    // permissions and the exact time.
    FamilyLine read = {};
    if (wordIs(third, "<DIR>")) {
        read.type = FTPENTRY_DIR;
    } else if (readListedSize(third, &read.size)) {
        read.type = FTPENTRY_FILE;
    } else {
        return FamilyLineKind::Foreign;
    }
    const Word name = columns.rest();
    if (name.length == 0)
        return FamilyLineKind::Foreign;
    read.name = name.text;
    read.nameLength = name.length;
    read.hasDate = true;
    read.date = date;
    read.dateText = dateWord.text;
    read.dateTextLength = dateWord.length;
    *fields = read;
    return FamilyLineKind::Entry;
}

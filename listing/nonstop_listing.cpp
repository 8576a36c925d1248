/*
 * Takes the columns word by word up to the clock, then the remainder as one piece, because the
 * owner may contain a blank, and finds the security string there by its quotes. The caller's
 * record is written only after every part has fitted.
 */
#include "listing/nonstop_listing.h"

#include <string.h>

#include "listing/columns.h"

namespace {

/* four letters as listed; perms holds no more than nine */
constexpr size_t kMaxSecurityLength = 9;

/* "27-Aug-02" or "4-Mar-01". */
bool readNonStopDate(Word word, ListedDate *date) {
    const char *first = findIn(word, '-');
    if (first == nullptr)
        return false;
    const size_t dayDigits = (size_t)(first - word.text);
    // The text from the first '-' on is always seven characters, so "27-Aug-02" must have 2 + 7 =
    // 9 and "4-Mar-01" 1 + 7 = 8. This is tested before first[4] and the year are read, which
    // keeps both inside the word.
    if (dayDigits < 1 || dayDigits > 2 || word.length != dayDigits + 7 || first[4] != '-' ||
        !readDigits(word.text, dayDigits, &date->day) || !readDigits(first + 5, 2, &date->year))
        return false;
    date->month = listedMonth(first + 1, 3);
    date->year = fullYear(date->year, 2);
    // Only the month is checked here; whether the day exists in it is left to isRealDate in the
    // caller.
    return date->month != 0;
}

bool isHeading(Columns columns) {
    return wordIs(columns.next(), "File") && wordIs(columns.next(), "Code") &&
           wordIs(columns.next(), "EOF");
}

} // namespace

FamilyLineKind readNonStopLine(const char *line, size_t length, FamilyLine *fields) {
    Columns columns = columnsOf(line, length);
    if (isHeading(columns))
        return FamilyLineKind::NoEntry;
    const Word name = columns.next();
    Word word = columns.next();
    // With the open mark present, the file code is one word further on.
    if (wordIs(word, "O"))
        word = columns.next();
    FamilyLine read = {};
    // The code must be a number for the line to fit, but it is not kept.
    int64_t code = 0;
    if (name.length == 0 || !readNumber(word, &code) || !readNumber(columns.next(), &read.size))
        return FamilyLineKind::Foreign;
    const Word dateWord = columns.next();
    if (!readNonStopDate(dateWord, &read.date) ||
        !readClock(columns.next(), &read.date.hour, &read.date.minute, &read.second) ||
        !isRealDate(read.date))
        return FamilyLineKind::Foreign;
    /* the owner, "155,106" or "255, 0", then the security string in quotes */
    const Word rest = columns.rest();
    const char *quote = findIn(rest, '"');
    // Counts what lies between the quotes: "nnnn" with its quotes is 6 characters, less 2 gives 4.
    // A quote that ends the line gives 1 - 2, which wraps to a huge value, so the test below
    // refuses that case by itself.
    const size_t securityLength =
        quote == nullptr ? 0 : (size_t)(rest.text + rest.length - quote) - 2;
    if (quote == nullptr || quote + 1 == rest.text + rest.length || securityLength == 0 ||
        securityLength > kMaxSecurityLength || rest.text[rest.length - 1] != '"' ||
        findIn({rest.text, (size_t)(quote - rest.text)}, ',') == nullptr)
        return FamilyLineKind::Foreign;
    memcpy(read.perms, quote + 1, securityLength);
    read.type = FTPENTRY_FILE;
    read.name = name.text;
    read.nameLength = name.length;
    read.hasDate = true;
    read.dateText = dateWord.text;
    read.dateTextLength = dateWord.length;
    *fields = read;
    return FamilyLineKind::Entry;
}

/*
 * The second word decides the shape: if it starts with '*' it is the object type, otherwise it
 * must be a size, with date and clock before the type. The type and a final '/' on the name then
 * make the entry a folder or a file. The caller's record is written only once the whole line has
 * fitted.
 */
#include "listing/os400_listing.h"

#include "listing/columns.h"

namespace {

/* "02/23/00" (month first) or "96/09/20" (year first, where month first cannot be), or
 * "23.02.00" (day first); four-digit years as well. */
bool readOs400Date(Word word, ListedDate *date) {
    int32_t numbers[3];
    size_t digits[3];
    // Periods mean day first, so "23.02.00" is day 23 of month 2. `*date` is filled before the
    // last checks and may be changed even when the result is false.
    if (readThreeNumbers(word, '.', numbers, digits) && digits[0] <= 2 && digits[1] <= 2) {
        *date = {fullYear(numbers[2], digits[2]), numbers[1], numbers[0], 0, 0};
        return (digits[2] == 2 || digits[2] == 4) && isRealDate(*date);
    }
    if (!readThreeNumbers(word, '/', numbers, digits))
        return false;
    // "96/09/20" passes this digit test too, but 96 is no month, so it falls through to the
    // year-first reading below. Where both orders would do, as in "01/02/03", month first wins:
    // January 2.
    if (digits[0] <= 2 && digits[1] <= 2 && (digits[2] == 2 || digits[2] == 4)) {
        *date = {fullYear(numbers[2], digits[2]), numbers[0], numbers[1], 0, 0};
        if (isRealDate(*date))
            return true;
    }
    // A date with a four-digit year in front, such as "2000/02/23", is read only here.
    if ((digits[0] == 2 || digits[0] == 4) && digits[1] <= 2 && digits[2] <= 2) {
        *date = {fullYear(numbers[0], digits[0]), numbers[1], numbers[2], 0, 0};
        return isRealDate(*date);
    }
    return false;
}

bool isFolderObject(Word type) {
    return wordIs(type, "*DIR") || wordIs(type, "*LIB") || wordIs(type, "*FLR") ||
           wordIs(type, "*DDIR");
}

} // namespace

FamilyLineKind readOs400Line(const char *line, size_t length, FamilyLine *fields) {
    Columns columns = columnsOf(line, length);
    const Word owner = columns.next();
    Word word = columns.next();
    FamilyLine read = {};
    // A leading '*' here would be an object type with no owner before it.
    if (owner.length == 0 || owner.text[0] == '*')
        return FamilyLineKind::Foreign;
    if (word.length == 0 || word.text[0] != '*') {
        const Word dateWord = columns.next();
        if (!readNumber(word, &read.size) || !readOs400Date(dateWord, &read.date) ||
            !readClock(columns.next(), &read.date.hour, &read.date.minute, &read.second))
            return FamilyLineKind::Foreign;
        read.hasDate = true;
        read.dateText = dateWord.text;
        read.dateTextLength = dateWord.length;
        word = columns.next();
    }
    // A lone '*' is refused, and so is a line whose word after the clock is no type.
    if (word.length < 2 || word.text[0] != '*')
        return FamilyLineKind::Foreign;
    for (size_t at = 1; at < word.length; at++) {
        const char c = word.text[at];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigitCharacter(c)))
            return FamilyLineKind::Foreign;
    }
    Word name = columns.rest();
    read.type = isFolderObject(word) ? FTPENTRY_DIR : FTPENTRY_FILE;
    // Only the Word is shortened, not the line: "QSYS.LIB/" goes from 9 to 8 characters. Just one
    // '/' is dropped, and a name that is only "/" is kept as it is.
    if (name.length > 1 && name.text[name.length - 1] == '/') {
        read.type = FTPENTRY_DIR;
        name.length--;
    }
    if (name.length == 0)
        return FamilyLineKind::Foreign;
    read.name = name.text;
    read.nameLength = name.length;
    *fields = read;
    return FamilyLineKind::Entry;
}

/*
 * Reads size, optional attribute and folder columns, date, clock and name strictly in that order,
 * and gives up as Foreign at the first that does not fit. Results collect in a local record, so
 * the caller's is written only for an entry.
 */
#include "listing/os2_listing.h"

#include <string.h>

#include "listing/columns.h"

namespace {

constexpr size_t kMaxAttributes = 4;

// The letters may stand in any order, such as "RA"; the limit also bounds what is copied into
// perms.
bool isAttributes(Word word) {
    if (word.length == 0 || word.length > kMaxAttributes)
        return false;
    for (size_t at = 0; at < word.length; at++)
        if (strchr("ARHS", word.text[at]) == nullptr)
            return false;
    return true;
}

} // namespace

FamilyLineKind readOs2Line(const char *line, size_t length, FamilyLine *fields) {
    Columns columns = columnsOf(line, length);
    FamilyLine read = {};
    if (!readNumber(columns.next(), &read.size))
        return FamilyLineKind::Foreign;
    read.type = FTPENTRY_FILE;
    size_t permsLength = 0;
    Word word = columns.next();
    /* attributes, then "DIR", in either order: a folder may carry attributes too */
    for (int column = 0; column < 2; column++) {
        // `word` moves on only when it was recognised, so without either column it still holds the
        // date after the loop. Each kind is taken once: a second "DIR" stays in `word` and then
        // fails as a date.
        if (wordIs(word, "DIR") && read.type != FTPENTRY_DIR) {
            read.type = FTPENTRY_DIR;
            word = columns.next();
        } else if (isAttributes(word) && permsLength == 0) {
            memcpy(read.perms, word.text, word.length);
            permsLength = word.length;
            word = columns.next();
        }
    }
    int32_t numbers[3];
    size_t digits[3];
    if (!readThreeNumbers(word, '-', numbers, digits) || digits[0] > 2 || digits[1] > 2 ||
        (digits[2] != 2 && digits[2] != 4))
        return FamilyLineKind::Foreign;
    // The line has the month first, ListedDate the year: "05-23-96" gives month 5 and day 23. The
    // two zeros are the hour and minute, which readClock fills next.
    read.date = {fullYear(numbers[2], digits[2]), numbers[0], numbers[1], 0, 0};
    if (!readClock(columns.next(), &read.date.hour, &read.date.minute, nullptr) ||
        !isRealDate(read.date))
        return FamilyLineKind::Foreign;
    const Word name = columns.rest();
    if (name.length == 0)
        return FamilyLineKind::Foreign;
    read.hasDate = true;
    read.dateText = word.text;
    read.dateTextLength = word.length;
    read.name = name.text;
    read.nameLength = name.length;
    *fields = read;
    return FamilyLineKind::Entry;
}

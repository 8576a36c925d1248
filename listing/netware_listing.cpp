/*
 * Checks the type and the bracketed rights at fixed positions, then reads the rest as words
 * separated by blanks. All of it goes into a local record that is copied out at the end, so a
 * Foreign line leaves `*fields` alone.
 */
#include "listing/netware_listing.h"

#include <string.h>

#include "listing/columns.h"

namespace {

constexpr size_t kRightsLength = 8;

} // namespace

FamilyLineKind readNetWareLine(const char *line, size_t length, FamilyLine *fields) {
    const size_t content = lineContentLength(line, length);
    // The length comes first: with at least 12 characters, the closing bracket's index, 3 + 8 =
    // 11, is inside the line.
    if (content < 4 + kRightsLength || (line[0] != 'd' && line[0] != '-') || line[1] != ' ' ||
        line[2] != '[' || line[3 + kRightsLength] != ']')
        return FamilyLineKind::Foreign;
    FamilyLine read = {};
    read.type = line[0] == 'd' ? FTPENTRY_DIR : FTPENTRY_FILE;
    memcpy(read.perms, line + 3, kRightsLength);

    Columns columns = {line, 4 + kRightsLength, content};
    const Word owner = columns.next();
    if (owner.length == 0 || !readNumber(columns.next(), &read.size))
        return FamilyLineKind::Foreign;
    const Word month = columns.next();
    const Word day = columns.next();
    const Word yearOrTime = columns.next();
    // A word that is no month is not refused here but by isRealDate below.
    read.date.month = listedMonth(month.text, month.length);
    if (day.length == 0 || day.length > 2 || !readDigits(day.text, day.length, &read.date.day))
        return FamilyLineKind::Foreign;
    // The length alone chooses: "1998" is read as a year, "15:08" as a time with the year left at
    // 0.
    if (yearOrTime.length == 4) {
        if (!readDigits(yearOrTime.text, 4, &read.date.year))
            return FamilyLineKind::Foreign;
    } else if (!readClock(yearOrTime, &read.date.hour, &read.date.minute, nullptr)) {
        return FamilyLineKind::Foreign;
    }
    const Word name = columns.rest();
    if (!isRealDate(read.date) || name.length == 0)
        return FamilyLineKind::Foreign;
    read.hasDate = true;
    read.dateText = month.text;
    // Spans all three words with the blanks between them, so "Jul 26 15:08" gives 12.
    read.dateTextLength = (size_t)(yearOrTime.text + yearOrTime.length - month.text);
    read.name = name.text;
    read.nameLength = name.length;
    *fields = read;
    return FamilyLineKind::Entry;
}

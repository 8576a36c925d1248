#include "listing/zvm_listing.h"

#include "listing/columns.h"

namespace {

constexpr size_t kMaxNamePart = 8;
/* the file type, a file mode, the record format and three counts */
constexpr size_t kMaxColumnsBeforeDate = 6;

/* "1999-10-11", or "9/16/91" as older releases list it (and "1/03/102" for 2002, as some
 * of them did after 1999). */
bool readZvmDate(Word word, ListedDate *date) {
    int32_t numbers[3];
    size_t digits[3];
    if (readThreeNumbers(word, '-', numbers, digits) && digits[0] == 4 && digits[1] == 2 &&
        digits[2] == 2) {
        *date = {numbers[0], numbers[1], numbers[2], 0, 0};
        return isRealDate(*date);
    }
    if (readThreeNumbers(word, '/', numbers, digits) && digits[0] <= 2 && digits[1] == 2 &&
        (digits[2] == 2 || digits[2] == 3)) {
        const int32_t year = digits[2] == 3 ? 1900 + numbers[2] : fullYear(numbers[2], 2);
        *date = {year, numbers[0], numbers[1], 0, 0};
        return isRealDate(*date);
    }
    return false;
}

/* A number, or '-' where the column does not apply (0). */
bool readCount(Word word, int64_t *value) {
    *value = 0;
    return (word.length == 1 && word.text[0] == '-') || readNumber(word, value);
}

} // namespace

FamilyLineKind readZvmLine(const char *line, size_t length, FamilyLine *fields) {
    Columns columns = columnsOf(line, length);
    const Word name = columns.next();
    if (name.length == 0 || name.length > kMaxNamePart)
        return FamilyLineKind::Foreign;
    Word before[kMaxColumnsBeforeDate];
    size_t count = 0;
    FamilyLine read = {};
    Word dateWord = columns.next();
    while (!readZvmDate(dateWord, &read.date)) {
        if (count == kMaxColumnsBeforeDate || dateWord.length == 0)
            return FamilyLineKind::Foreign;
        before[count++] = dateWord;
        dateWord = columns.next();
    }
    /* the record format ("F", "V") or "DIR" is followed by the record length, the records and
     * the blocks; before it stand the file type (none for a folder) and, in older releases,
     * the file mode ("A1") */
    if (count < 4)
        return FamilyLineKind::Foreign;
    const size_t format = count - 4;
    const bool folder = wordIs(before[format], "DIR");
    const bool fixed = wordIs(before[format], "F");
    if ((!folder && !fixed && !wordIs(before[format], "V")) || (!folder && format == 0))
        return FamilyLineKind::Foreign;
    int64_t recordLength = 0, records = 0, blocks = 0;
    if (!readCount(before[format + 1], &recordLength) || !readCount(before[format + 2], &records) ||
        !readCount(before[format + 3], &blocks) ||
        !readClock(columns.next(), &read.date.hour, &read.date.minute, &read.second))
        return FamilyLineKind::Foreign;
    for (size_t at = 0; at < format; at++)
        if (before[at].length > kMaxNamePart)
            return FamilyLineKind::Foreign;

    read.hasDate = true;
    read.dateText = dateWord.text;
    read.dateTextLength = dateWord.length;
    read.name = name.text;
    read.nameLength = name.length;
    if (folder) {
        read.type = FTPENTRY_DIR;
    } else {
        read.type = FTPENTRY_FILE;
        read.nameExtension = before[0].text;
        read.nameExtensionLength = before[0].length;
        if (fixed && (recordLength == 0 || records <= INT64_MAX / recordLength))
            read.size = recordLength * records;
    }
    *fields = read;
    return FamilyLineKind::Entry;
}

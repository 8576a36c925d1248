#include "listing/zvm_listing.h"

#include "listing/columns.h"

namespace {

constexpr size_t kMaxNamePart = 8;

/* "1999-10-11", or "10/11/99" as older releases list it. */
bool readZvmDate(Word word, ListedDate *date) {
    int32_t numbers[3];
    size_t digits[3];
    if (readThreeNumbers(word, '-', numbers, digits) && digits[0] == 4 && digits[1] == 2 &&
        digits[2] == 2) {
        *date = {numbers[0], numbers[1], numbers[2], 0, 0};
        return isRealDate(*date);
    }
    if (readThreeNumbers(word, '/', numbers, digits) && digits[0] <= 2 && digits[1] <= 2 &&
        digits[2] == 2) {
        *date = {fullYear(numbers[2], 2), numbers[0], numbers[1], 0, 0};
        return isRealDate(*date);
    }
    return false;
}

bool isNamePart(Word word) {
    return word.length > 0 && word.length <= kMaxNamePart;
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
    const Word type = columns.next();
    if (!isNamePart(name) || !isNamePart(type))
        return FamilyLineKind::Foreign;
    /* record format, record length, records, blocks; a folder lists fewer */
    Word counts[4];
    size_t countWords = 0;
    FamilyLine read = {};
    Word dateWord = columns.next();
    while (!readZvmDate(dateWord, &read.date)) {
        if (countWords == 4 || dateWord.length == 0)
            return FamilyLineKind::Foreign;
        counts[countWords++] = dateWord;
        dateWord = columns.next();
    }
    int64_t recordLength = 0, records = 0, ignored = 0;
    if (countWords < 3 || counts[0].length > 2 || !readCount(counts[1], &recordLength) ||
        !readCount(counts[2], &records) || (countWords == 4 && !readCount(counts[3], &ignored)) ||
        !readClock(columns.next(), &read.date.hour, &read.date.minute, &read.second))
        return FamilyLineKind::Foreign;
    const Word format = counts[0];
    read.hasDate = true;
    read.dateText = dateWord.text;
    read.dateTextLength = dateWord.length;
    read.name = name.text;
    read.nameLength = name.length;
    if (wordIs(type, "DIR")) {
        read.type = FTPENTRY_DIR;
    } else {
        read.type = FTPENTRY_FILE;
        read.nameExtension = type.text;
        read.nameExtensionLength = type.length;
        if ((format.text[0] == 'F' || format.text[0] == 'f') &&
            (recordLength == 0 || records <= INT64_MAX / recordLength))
            read.size = recordLength * records;
    }
    *fields = read;
    return FamilyLineKind::Entry;
}

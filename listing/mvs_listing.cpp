/*
 * Tries the line against the known shapes in a fixed order: heading, dataset, state, member with
 * statistics, load module, and last a lone name; the first that fits decides the result. Each
 * reader takes its Columns by value, so a failed attempt leaves the next one starting again at the
 * first word. The readers fill one local FamilyLine in turn, and the caller's record is written
 * only when a reader has accepted the line. Names and date texts are kept as pointers to the
 * words, not as copies.
 */
#include "listing/mvs_listing.h"

#include <string.h>

#include "listing/columns.h"

namespace {

constexpr size_t kMaxMemberName = 8;
constexpr size_t kMaxDatasetName = 44;

/* "2003/03/18". */
bool readMvsDate(Word word, ListedDate *date) {
    // The digit counts are checked as well as the numbers, so "03/03/18" and "2003/3/18" are both
    // refused.
    int32_t numbers[3];
    size_t digits[3];
    if (!readThreeNumbers(word, '/', numbers, digits) || digits[0] != 4 || digits[1] != 2 ||
        digits[2] != 2)
        return false;
    // The fields are written before the calendar check, so a false return can leave an unreal date
    // such as 2003/02/30 in `*date`. Callers must go by the result.
    date->year = numbers[0];
    date->month = numbers[1];
    date->day = numbers[2];
    return isRealDate(*date);
}

// The period is not in this set: readDatasetName allows it separately, while isMemberName refuses
// any word that has one.
bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigitCharacter(c) || c == '@' ||
           c == '#' || c == '$' || c == '-' || c == '{';
}

/* A dataset name: qualifiers of name characters split by '.', perhaps in quotes. */
bool readDatasetName(Word word, FamilyLine *read) {
    // Quotes are dropped only as a pair with something between them, and before the length is
    // measured, so a quoted name may take 46 characters. A word of just two quotes stays as it is
    // and fails below, a quote being no name character.
    if (word.length > 2 && word.text[0] == '\'' && word.text[word.length - 1] == '\'')
        word = {word.text + 1, word.length - 2};
    if (word.length == 0 || word.length > kMaxDatasetName || word.text[0] == '.' ||
        word.text[word.length - 1] == '.')
        return false;
    for (size_t at = 0; at < word.length; at++)
        if (!isNameCharacter(word.text[at]) && word.text[at] != '.')
            return false;
    // `read` is touched only after every check, so a refused word leaves the name as it was.
    read->name = word.text;
    read->nameLength = word.length;
    return true;
}

bool isMemberName(Word word) {
    if (word.length == 0 || word.length > kMaxMemberName)
        return false;
    for (size_t at = 0; at < word.length; at++)
        if (!isNameCharacter(word.text[at]))
            return false;
    return true;
}

/* A member's version and modification level, "01.12". */
bool isVersion(Word word) {
    int32_t number = 0;
    // The length is tested first, which keeps the later positions inside the word and fixes two
    // digits on each side of the period: "01.12" passes, "1.12" does not. The value itself is not
    // used.
    return word.length == 5 && word.text[2] == '.' && readDigits(word.text, 2, &number) &&
           readDigits(word.text + 3, 2, &number);
}

// The second word is tested too, because "Name" and "Volume" would both pass as member names and
// may begin a real entry.
bool isHeading(Columns columns) {
    const Word first = columns.next();
    if (wordIs(first, "Volume"))
        return wordIs(columns.next(), "Unit");
    if (wordIs(first, "Name")) {
        const Word second = columns.next();
        return wordIs(second, "VV.MM") || wordIs(second, "Size");
    }
    return false;
}

/* VOLUME UNIT REFERRED EXT USED RECFM LRECL BLKSZ DSORG DSNAME, all ten present. */
bool readDatasetLine(Columns columns, FamilyLine *read) {
    Word words[10];
    size_t count = 0;
    for (Word word = columns.next(); word.length != 0; word = columns.next()) {
        // Tested before the word is stored, so an eleventh word refuses the line instead of
        // running past the array.
        if (count == 10)
            return false;
        words[count++] = word;
    }
    int64_t number = 0;
    /* a dataset never referred to lists "**NONE**" for the date */
    const bool referred = count == 10 && !wordIs(words[2], "**NONE**");
    // The count comes first, so a short line never reads words that were not set. EXT, USED, LRECL
    // and BLKSZ must be numbers, but only to prove the shape; none is kept. The name is read last,
    // so it is set only when all the other columns fit.
    if (count != 10 || (referred && !readMvsDate(words[2], &read->date)) ||
        !readNumber(words[3], &number) || !readNumber(words[4], &number) ||
        !readNumber(words[6], &number) || !readNumber(words[7], &number) ||
        !readDatasetName(words[9], read))
        return false;
    if (referred) {
        read->hasDate = true;
        read->dateText = words[2].text;
        read->dateTextLength = words[2].length;
    }
    const Word dsorg = words[8];
    // Only the first two letters count, so "PO-E" is a folder just as "PO" is, and "PS" is a file.
    // The length test keeps a one-letter word from being read past its end.
    read->type = dsorg.length >= 2 && wordIs({dsorg.text, 2}, "PO") ? FTPENTRY_DIR : FTPENTRY_FILE;
    return true;
}

/* Datasets whose line gives a state or a kind in place of the attribute columns, the name
 * last: "Migrated NAME", "VOLSER Tape NAME", "ARCIVE Not Direct Access Device NAME", "GDG
 * NAME" (a generation group: its generations are listed apart), "VOLSER 3390 VSAM NAME". */
struct StateWords {
    // Places not given in a row of the table are null, which is how readStateLine counts a row's
    // words; a row using all four is ended by the bound instead.
    const char *words[4];
    size_t volumeWords; /* the volume (and unit) before them */
    uint32_t type;
};

// VSAM has two rows because its line comes with or without the volume and unit, and a row fits
// only one exact number of words.
constexpr StateWords stateLines[] = {
    {{"Migrated"}, 0, FTPENTRY_FILE},
    {{"Tape"}, 1, FTPENTRY_FILE},
    {{"Not", "Direct", "Access", "Device"}, 1, FTPENTRY_FILE},
    {{"Not", "Mounted"}, 1, FTPENTRY_FILE},
    {{"Error", "determining", "attributes"}, 1, FTPENTRY_FILE},
    {{"Pseudo", "Directory"}, 0, FTPENTRY_DIR},
    {{"GDG"}, 0, FTPENTRY_DIR},
    {{"VSAM"}, 0, FTPENTRY_FILE},
    {{"VSAM"}, 2, FTPENTRY_FILE},
};

bool readStateLine(Columns columns, FamilyLine *read) {
    // The longest row needs six words: one volume, four state words and the name. A row added to
    // the table must still fit in these eight places.
    Word words[8];
    size_t count = 0;
    for (Word word = columns.next(); word.length != 0; word = columns.next()) {
        if (count == 8)
            return false;
        words[count++] = word;
    }
    if (count < 2)
        return false;
    for (const StateWords &state : stateLines) {
        size_t stateCount = 0;
        while (stateCount < 4 && state.words[stateCount] != nullptr)
            stateCount++;
        // The whole line must have exactly the row's number of words. "ARCIVE Not Direct Access
        // Device NAME" has 1 + 4 + 1 = 6, and its state words are then compared from words[1] on.
        if (state.volumeWords + stateCount + 1 != count)
            continue;
        bool matches = true;
        for (size_t at = 0; at < stateCount && matches; at++)
            matches = wordIs(words[state.volumeWords + at], state.words[at]);
        // When the state words match but the name is refused, the search goes on with the next
        // row.
        if (matches && readDatasetName(words[count - 1], read)) {
            read->type = state.type;
            return true;
        }
    }
    return false;
}

/* NAME VV.MM CREATED CHANGED TIME SIZE INIT MOD ID. */
bool readMemberLine(Columns columns, FamilyLine *read) {
    const Word name = columns.next();
    const Word version = columns.next();
    // The creation date has to be a real one for the line to fit, but it is then dropped; the
    // entry gets the changed date.
    ListedDate created;
    if (!isMemberName(name) || !isVersion(version) || !readMvsDate(columns.next(), &created))
        return false;
    const Word changed = columns.next();
    // The date and the clock fill different fields of the same ListedDate. Nothing after the clock
    // is checked, so the size, counts and user may hold anything.
    if (!readMvsDate(changed, &read->date) ||
        !readClock(columns.next(), &read->date.hour, &read->date.minute, &read->second))
        return false;
    read->name = name.text;
    read->nameLength = name.length;
    read->type = FTPENTRY_FILE;
    read->hasDate = true;
    read->dateText = changed.text;
    read->dateTextLength = changed.length;
    return true;
}

// Exactly `length` digits, with capital letters only: "00000A" passes for six, "00000a" and
// "0000A" do not.
bool isHex(Word word, size_t length) {
    if (word.length != length)
        return false;
    for (size_t at = 0; at < length; at++) {
        const char c = word.text[at];
        if (!isDigitCharacter(c) && !(c >= 'A' && c <= 'F'))
            return false;
    }
    return true;
}

/* A load library's member: NAME SIZE TTR, both in hexadecimal, then its attributes. */
bool readLoadModuleLine(Columns columns, FamilyLine *read) {
    const Word name = columns.next();
    // The tests run from left to right, each next() taking one column, so the first isHex sees
    // SIZE and the second TTR. The attributes after them are not checked.
    if (!isMemberName(name) || !isHex(columns.next(), 6) || !isHex(columns.next(), 6))
        return false;
    read->name = name.text;
    read->nameLength = name.length;
    read->type = FTPENTRY_FILE;
    return true;
}

} // namespace

FamilyLineKind readMvsLine(const char *line, size_t length, bool nameAloneIsMember,
                           FamilyLine *fields) {
    const Columns columns = columnsOf(line, length);
    if (isHeading(columns))
        return FamilyLineKind::NoEntry;
    FamilyLine read = {};
    // A reader that fails late may leave a date behind in `read`. That does no harm to the next
    // one, since hasDate is set only by a reader that succeeds.
    if (readDatasetLine(columns, &read) || readStateLine(columns, &read) ||
        readMemberLine(columns, &read) || readLoadModuleLine(columns, &read)) {
        *fields = read;
        return FamilyLineKind::Entry;
    }
    // Tried on a fresh copy after all the fuller shapes. "IEFBR14" by itself is an entry here,
    // while a second word makes the line Foreign.
    Columns alone = columns;
    const Word name = alone.next();
    if (nameAloneIsMember && isMemberName(name) && alone.next().length == 0) {
        read.name = name.text;
        read.nameLength = name.length;
        read.type = FTPENTRY_FILE;
        *fields = read;
        return FamilyLineKind::Entry;
    }
    // Foreign means that no shape fitted, unlike NoEntry, which is a heading that was recognised;
    // `*fields` is untouched in both cases.
    return FamilyLineKind::Foreign;
}

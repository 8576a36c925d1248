/*
 * Reads VMS directory lines word by word into a FamilyLine: a versioned name first, then blocks,
 * date and time, then an optional owner and protection. Each reader fills a local FamilyLine that
 * is copied to the caller only after the required columns have been read, so a refused line leaves
 * `fields` untouched. A line that does not start with a versioned name is compared with the
 * headings, totals and wrapped protection that surround entries, to tell "nothing to list" from
 * "another format". An entry split over two lines goes through the same name and column readers,
 * each given its own line.
 */
#include "listing/vms_listing.h"

#include <string.h>

#include "listing/columns.h"

namespace {

constexpr int32_t kBlockSize = 512;

/* "NAME.EXT;12": the name before the ';' and a version of digits after it; a folder some
 * servers put before it ("[PUB.FILES]NAME.EXT;12") is not part of the name. */
bool readVersionedName(Word word, FamilyLine *read) {
    // Only a leading '[' starts a folder: "[PUB.FILES]NAME.EXT;12" has its ']' at index 10 of 22
    // characters, which leaves the 11 of "NAME.EXT;12".
    const char *folderEnd = word.length > 0 && word.text[0] == '[' ? findIn(word, ']') : nullptr;
    if (folderEnd != nullptr)
        word = {folderEnd + 1, (size_t)(word.text + word.length - folderEnd) - 1};
    const char *semicolon = findIn(word, ';');
    if (semicolon == nullptr || semicolon == word.text)
        return false;
    const Word version = {semicolon + 1, (size_t)(word.text + word.length - semicolon) - 1};
    int64_t number = 0;
    if (!readNumber(version, &number))
        return false;
    read->name = word.text;
    read->nameLength = (size_t)(semicolon - word.text);
    read->type = FTPENTRY_FILE;
    // The length must exceed 4 so that a name that is nothing but ".DIR" stays a file instead of
    // becoming a folder with an empty name.
    if (read->nameLength > 4 && wordIs({semicolon - 4, 4}, ".DIR")) {
        read->type = FTPENTRY_DIR;
        read->nameLength -= 4;
    }
    return true;
}

/* "12" or "12/14": the blocks used (and those allocated). */
bool readBlocks(Word word, int64_t *size) {
    const char *slash = findIn(word, '/');
    int64_t blocks = 0, allocated = 0;
    // The allocated count is parsed only to check the column's form; the size comes from the used
    // blocks, so "12/14" gives 12 * 512 = 6144 bytes. The division below refuses a count whose
    // product would overflow.
    if (slash != nullptr &&
        !readNumber({slash + 1, (size_t)(word.text + word.length - slash) - 1}, &allocated))
        return false;
    if (!readNumber({word.text, slash ? (size_t)(slash - word.text) : word.length}, &blocks) ||
        blocks > INT64_MAX / kBlockSize)
        return false;
    *size = blocks * kBlockSize;
    return true;
}

/* "8-SEP-1996". */
bool readVmsDate(Word word, ListedDate *date) {
    const char *first = findIn(word, '-');
    if (first == nullptr)
        return false;
    const size_t dayDigits = (size_t)(first - word.text);
    const char *second = findIn({first + 1, word.length - dayDigits - 1}, '-');
    if (second == nullptr || dayDigits < 1 || dayDigits > 2 ||
        !readDigits(word.text, dayDigits, &date->day))
        return false;
    date->month = listedMonth(first + 1, (size_t)(second - first) - 1);
    // In "8-SEP-1996" the second '-' is at index 5 of 10 characters, leaving 4 year digits.
    const size_t yearDigits = (size_t)(word.text + word.length - second) - 1;
    if (date->month == 0 || (yearDigits != 2 && yearDigits != 4) ||
        !readDigits(second + 1, yearDigits, &date->year))
        return false;
    date->year = fullYear(date->year, yearDigits);
    return true;
}

/* "(RWED,RWED,RE,)": system, owner, group and world access. The owner's, the group's and the
 * world's read, write and execute become the nine characters of `ls -l`; delete has no place
 * there. Anything else leaves `perms` empty. */
void readProtection(Word word, char perms[10]) {
    // Five characters is the shortest form with all four groups, "(,,,)".
    if (word.length < 5 || word.text[word.length - 1] != ')')
        return;
    char read[10];
    memset(read, '-', 9);
    read[9] = '\0';
    int group = 0;
    for (size_t at = 1; at + 1 < word.length; at++) {
        const char c = word.text[at];
        if (c == ',') {
            if (++group > 3)
                return;
            continue;
        }
        const size_t access = c == 'R' ? 0 : c == 'W' ? 1 : c == 'E' ? 2 : c == 'D' ? 3 : 4;
        if (access == 4)
            return;
        // Group 0, the system's, is checked but not stored. "(RWED,RWED,RE,)" therefore gives
        // "rwxr-x---".
        if (group > 0 && access < 3)
            read[(group - 1) * 3 + access] = "rwx"[access];
    }
    // Copied only after exactly three commas, so a shortened or malformed list never leaves
    // half-filled permissions.
    if (group == 3)
        memcpy(perms, read, sizeof read);
}

/* The columns after the name: blocks, date, time; an owner and protection may follow. */
bool readVmsColumns(Columns columns, FamilyLine *read) {
    if (!readBlocks(columns.next(), &read->size))
        return false;
    const Word dateWord = columns.next();
    // The real-date test comes last because it needs the fields that the two readers before it
    // fill in.
    if (!readVmsDate(dateWord, &read->date) ||
        !readClock(columns.next(), &read->date.hour, &read->date.minute, &read->second) ||
        !isRealDate(read->date))
        return false;
    read->hasDate = true;
    read->dateText = dateWord.text;
    read->dateTextLength = dateWord.length;
    /* the owner, then the protection; either may be missing */
    for (Word word = columns.next(); word.length != 0; word = columns.next())
        if (word.text[0] == '(')
            readProtection(word, read->perms);
    return true;
}

/* The lines around the entries: the folder's heading, the totals, and protection wrapped
 * onto a line of its own. */
bool isListingFrame(Columns columns) {
    const Word first = columns.next();
    // The first letter tells which word matched, since each needs its own second word: "Total of"
    // or "Grand total".
    if (wordIs(first, "Total") || wordIs(first, "Grand"))
        return wordIs(columns.next(),
                      first.text[0] == 'G' || first.text[0] == 'g' ? "total" : "of");
    if (wordIs(first, "Directory")) {
        const Word folder = columns.next();
        return folder.length > 1 && folder.text[folder.length - 1] == ']' &&
               findIn(folder, '[') != nullptr && columns.next().length == 0;
    }
    if (first.length > 1 && first.text[0] == '(' && first.text[first.length - 1] == ')' &&
        columns.next().length == 0) {
        for (size_t at = 1; at + 1 < first.length; at++)
            if (strchr("RWED,", first.text[at]) == nullptr)
                return false;
        return true;
    }
    return false;
}

} // namespace

FamilyLineKind readVmsLine(const char *line, size_t length, FamilyLine *fields) {
    Columns columns = columnsOf(line, length);
    FamilyLine read = {};
    // The frame test starts again from a fresh `columnsOf`, because `next()` has already taken the
    // first word here.
    if (!readVersionedName(columns.next(), &read))
        return isListingFrame(columnsOf(line, length)) ? FamilyLineKind::NoEntry
                                                       : FamilyLineKind::Foreign;
    // A name standing alone also ends up Foreign here; `isVmsNameLine` is what tells it from a
    // line of another format.
    if (!readVmsColumns(columns, &read))
        return FamilyLineKind::Foreign;
    *fields = read;
    return FamilyLineKind::Entry;
}

bool isVmsNameLine(const char *line, size_t length) {
    Columns columns = columnsOf(line, length);
    FamilyLine read = {};
    return readVersionedName(columns.next(), &read) && columns.next().length == 0;
}

// The name points into `first` and the date text into `second`, so both lines must outlive the use
// of `fields`.
FamilyLineKind readVmsLines(const char *first, size_t firstLength, const char *second,
                            size_t secondLength, FamilyLine *fields) {
    FamilyLine read = {};
    if (!isVmsNameLine(first, firstLength) ||
        !readVersionedName(columnsOf(first, firstLength).next(), &read) ||
        !readVmsColumns(columnsOf(second, secondLength), &read))
        return FamilyLineKind::Foreign;
    *fields = read;
    return FamilyLineKind::Entry;
}

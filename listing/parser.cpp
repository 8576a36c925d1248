#include "listing/parser.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <bit>
#include <new>
#include <string_view>

#include "listing/date.h"
#include "listing/entries.h"
#include "skiff/host/exec.h"

namespace {

/* Shapes of the columns around the date: the first character is the last digit of the size,
 * the 'a' run the month. The name begins at the match position plus one plus the offset.
 * The table is scanned in order and the first row found anywhere wins, even where a later
 * row would match further left; rows 5 and 6 repeat 3 and 4 and never win. */
struct ShapeRow {
    std::string_view pattern;
    size_t nameOffset;
};

constexpr ShapeRow checktable[] = {
    {"0 aaa  0 0000 ", 13},
    {"0 aaa 00 0000 ", 13},
    {"0 aaa  0 00:00 ", 14},
    {"0 aaa 00 00:00 ", 14},
    {"0 aaa  0 00:00 ", 14},
    {"0 aaa 00 00:00 ", 14},
    {"0 aaa  0  0000 ", 14},
    {"0 aaa 00  0000 ", 14},
    {"0 aaa 0", 5},
    {"0 aaa  0", 6},
    {"0 aaaa 0", 6},
    {"0 aaaa  0", 6},
    {{}, 0},
};

constexpr size_t dateTextLength = 12;
constexpr size_t permsLength = 9;
constexpr size_t stackShapeLength = 1024;
constexpr size_t maxRowStarts = 64;

/* Sixteen shapes read as two words at once; every pattern fits. */
constexpr size_t packedLength = 16;
struct PackedShapes {
    uint64_t words[2];
};

/* A row's pattern in packed form, with a mask of the bytes it has. */
struct PackedRow {
    PackedShapes pattern;
    PackedShapes mask;
};

constexpr size_t rowCount = sizeof checktable / sizeof checktable[0] - 1;

constexpr std::array<PackedRow, rowCount> packedRows = [] {
    std::array<PackedRow, rowCount> rows{};
    for (size_t index = 0; index < rowCount; index++) {
        std::array<char, packedLength> pattern{}, mask{};
        for (size_t at = 0; at < checktable[index].pattern.size(); at++) {
            pattern[at] = checktable[index].pattern[at];
            mask[at] = (char)0xFF;
        }
        rows[index] = {std::bit_cast<PackedShapes>(pattern), std::bit_cast<PackedShapes>(mask)};
    }
    return rows;
}();

static_assert([] {
    for (size_t index = 0; index < rowCount; index++)
        if (checktable[index].pattern.size() > packedLength)
            return false;
    return true;
}());

/* Whether the sixteen shapes at `shape` begin with the row's pattern. */
bool rowMatches(const PackedRow &row, const char *shape) {
    PackedShapes shapes;
    memcpy(&shapes, shape, sizeof shapes);
    return (((shapes.words[0] ^ row.pattern.words[0]) & row.mask.words[0]) |
            ((shapes.words[1] ^ row.pattern.words[1]) & row.mask.words[1])) == 0;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

/* The shape character of every byte. */
constexpr std::array<char, 256> shapeCharacters = [] {
    std::array<char, 256> characters{};
    for (int c = 0; c < 256; c++)
        characters[c] = (c >= '0' && c <= '9') ? '0' : (c == ' ' || c == ':') ? (char)c : 'a';
    return characters;
}();

/* The line with digits as '0', spaces and ':' kept and everything else as 'a', and the
 * places where it reads "0 a". Every pattern begins so, so a row can only occur there, and
 * the search need not scan the whole shape once per row. Lines up to stackShapeLength
 * characters are shaped on the stack, longer ones in an allocation. The shape is followed by
 * packedLength zero bytes, which no pattern matches, so a row is compared whole wherever it
 * begins. */
class LineShape {
  public:
    LineShape(const LineShape &) = delete;
    LineShape &operator=(const LineShape &) = delete;
    LineShape() = default;
    ~LineShape() {
        if (text_ != stackText_)
            FreeVec(text_);
    }

    bool build(const char *line, size_t length) {
        if (length > stackShapeLength) {
            text_ = (char *)AllocVec(length + packedLength, MEMF_ANY);
            if (text_ == nullptr)
                return false;
        }
        /* in locals: a store through a char pointer could otherwise change any member */
        char *text = text_;
        size_t startCount = 0;
        for (size_t at = 0; at < length; at++) {
            char c = shapeCharacters[(unsigned char)line[at]];
            text[at] = c;
            if (c == 'a' && at >= 2 && text[at - 1] == ' ' && text[at - 2] == '0') {
                if (startCount < maxRowStarts)
                    starts_[startCount] = at - 2;
                startCount++;
            }
        }
        memset(text + length, 0, packedLength);
        startCount_ = startCount;
        length_ = length;
        return true;
    }

    /* The first row of checktable that occurs anywhere, and its leftmost place. A line with
     * more starts than are kept is searched row by row over the whole shape instead. */
    const ShapeRow *matchRow(size_t *match) const {
        std::string_view shape(text_, length_);
        for (size_t row = 0; row < rowCount; row++) {
            if (startCount_ > maxRowStarts) {
                *match = shape.find(checktable[row].pattern);
                if (*match != std::string_view::npos)
                    return &checktable[row];
                continue;
            }
            for (size_t index = 0; index < startCount_; index++) {
                if (rowMatches(packedRows[row], text_ + starts_[index])) {
                    *match = starts_[index];
                    return &checktable[row];
                }
            }
        }
        return nullptr;
    }

  private:
    char stackText_[stackShapeLength + packedLength];
    char *text_ = stackText_;
    size_t length_ = 0;
    size_t starts_[maxRowStarts];
    size_t startCount_ = 0;
};

/* Read as "%lld" reads it: leading white space, an optional sign, decimal digits up to the
 * first other character; 0 without digits. Out-of-range values saturate as strtoll does. */
int64_t readSize(const char *text, size_t length) {
    size_t at = 0;
    while (at < length && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r')))
        at++;
    bool negative = false;
    if (at < length && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        at++;
    }
    uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    uint64_t magnitude = 0;
    for (; at < length && isDigit(text[at]); at++) {
        unsigned digit = (unsigned)(text[at] - '0');
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative)
        return magnitude == (uint64_t)INT64_MAX + 1 ? INT64_MIN : -(int64_t)magnitude;
    return (int64_t)magnitude;
}

/* A link's listed name 'name -> target': the name ends before the first arrow, the target
 * is what follows the last one (from three characters after its '-'). */
struct LinkSplit {
    size_t nameLength;
    size_t targetStart;
    size_t targetLength;
};

LinkSplit splitLink(const char *name, size_t length) {
    LinkSplit split = {length, length, 0};
    bool arrowSeen = false;
    size_t at = 0;
    while (at + 1 < length) {
        if (name[at] != '-' || name[at + 1] != '>') {
            at++;
            continue;
        }
        if (!arrowSeen)
            split.nameLength = at;
        arrowSeen = true;
        split.targetStart = at + 3 < length ? at + 3 : length;
        /* the character at the restart belongs to the target unexamined */
        at += 4;
    }
    split.targetLength = length - split.targetStart;
    return split;
}

/* A copy of `length` characters with its terminator, or null. */
char *copyText(const char *text, size_t length) {
    char *copy = (char *)AllocVec(length + 1, MEMF_ANY);
    if (copy != nullptr) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

/* A zeroed entry whose name, `nameLength` characters to be written by the caller and a
 * terminator, follows it in the same block; or null. */
FTPFileEntry *newEntry(size_t nameLength) {
    void *block = AllocVec(sizeof(FTPFileEntry) + nameLength + 1, MEMF_ANY);
    if (block == nullptr)
        return nullptr;
    FTPFileEntry *entry = new (block) FTPFileEntry{};
    entry->name = inlineName(entry);
    entry->name[nameLength] = '\0';
    return entry;
}

FTPFileEntry *addLongEntry(LibBase *base, const char *line, CurrentYear *currentYear,
                           bool &outOfMemory) {
    size_t lineLength = strlen(line);
    LineShape shape;
    if (!shape.build(line, lineLength)) {
        outOfMemory = true;
        return nullptr;
    }

    size_t match = 0;
    const ShapeRow *row = shape.matchRow(&match);
    if (row == nullptr)
        return nullptr;

    char dateText[dateTextLength + 1] = {0};
    size_t dateStart = match + 2;
    for (size_t at = 0; at < dateTextLength && dateStart + at < lineLength; at++) {
        char c = line[dateStart + at];
        if (c == '\r' || c == '\n')
            break;
        dateText[at] = c;
    }

    /* the rest of the line without its line end: the LF, or a CR that ended the data; a last
     * line sent without one keeps all its characters */
    const char *name = line + match + 1 + row->nameOffset;
    size_t nameLength = (size_t)(line + lineLength - name);
    if (nameLength > 0 && (name[nameLength - 1] == '\n' || name[nameLength - 1] == '\r'))
        nameLength--;
    if (nameLength > FTP_MAX_NAME_LENGTH)
        return nullptr;
    if (nameLength > 0 && name[nameLength - 1] == '.')
        return nullptr;

    size_t sizeStart = match;
    while (sizeStart > 0 && line[sizeStart - 1] != ' ')
        sizeStart--;
    int64_t size = readSize(line + sizeStart, match + 1 - sizeStart);

    LinkSplit link = {nameLength, nameLength, 0};
    if (line[0] == 'l')
        link = splitLink(name, nameLength);

    FTPFileEntry *entry = newEntry(link.nameLength);
    if (entry == nullptr) {
        outOfMemory = true;
        return nullptr;
    }
    memcpy(entry->name, name, link.nameLength);
    entry->size = size;
    for (size_t at = 0; at < permsLength && line[1 + at] != '\0'; at++)
        entry->perms[at] = line[1 + at];
    memcpy(entry->dateText, dateText, sizeof dateText);
    /* the conversion may split its input: it gets the scratch copy, not dateText */
    entry->mtime64 = parseFTPDate64(base, dateText, currentYear);
    entry->mtime = clampFTPDate(entry->mtime64);

    if (line[0] == 'd') {
        entry->type = FTPENTRY_DIR;
        entry->size = 0;
    } else if (line[0] == 'l') {
        entry->type = FTPENTRY_LINK;
        /* a target of one character or none is not kept; without storage it stays null */
        if (link.targetLength > 1)
            entry->linkTarget = copyText(name + link.targetStart, link.targetLength);
    } else {
        entry->type = FTPENTRY_FILE;
    }
    return entry;
}

FTPFileEntry *addNameEntry(const char *line, bool &outOfMemory) {
    size_t nameLength = 0;
    for (const char *at = line; *at != '\0'; at++)
        if (*at != '\r' && *at != '\n')
            nameLength++;
    if (nameLength > FTP_MAX_NAME_LENGTH)
        return nullptr;

    FTPFileEntry *entry = newEntry(nameLength);
    if (entry == nullptr) {
        outOfMemory = true;
        return nullptr;
    }
    char *out = entry->name;
    for (const char *at = line; *at != '\0'; at++)
        if (*at != '\r' && *at != '\n')
            *out++ = *at;
    /* names mode lists directories and files alike; every entry is typed a directory */
    entry->type = FTPENTRY_DIR;
    return entry;
}

} // namespace

FTPFileEntry *FTPAddFile(LibBase *base, char *line, int32_t mode, CurrentYear *currentYear,
                         bool *outOfMemory) {
    bool ranOut = false;
    FTPFileEntry *entry = mode == FTPPARSE_LONG ? addLongEntry(base, line, currentYear, ranOut)
                                                : addNameEntry(line, ranOut);
    if (outOfMemory != nullptr)
        *outOfMemory = ranOut;
    return entry;
}

#include "listing/mlsd.h"

#include <stdint.h>
#include <string.h>

#include <new>
#include <string_view>

#include "listing/date.h"
#include "listing/entries.h"
#include "listing/parser.h"
#include "skiff/host/exec.h"

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// Facts and their values are compared whatever their case (RFC 3659 7.1).
bool sameText(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) {
        return false;
    }
    for (size_t at = 0; at < text.size(); at++) {
        if (lower(text[at]) != lowerCase[at]) {
            return false;
        }
    }
    return true;
}

bool startsWith(std::string_view text, std::string_view lowerCase) {
    return text.size() >= lowerCase.size() && sameText(text.substr(0, lowerCase.size()), lowerCase);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal of digits only that fits 63 bits; false for anything else.
bool readDecimal(std::string_view text, int64_t *value) {
    if (text.empty()) {
        return false;
    }
    int64_t result = 0;
    for (char c : text) {
        if (!isDigit(c) || result > (INT64_MAX - (c - '0')) / 10) {
            return false;
        }
        result = result * 10 + (c - '0');
    }
    *value = result;
    return true;
}

int32_t digits(std::string_view text, size_t at, size_t count) {
    int32_t value = 0;
    for (size_t index = at; index < at + count; index++) {
        value = value * 10 + (text[index] - '0');
    }
    return value;
}

bool leapYear(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, int32_t month, int32_t day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// "YYYYMMDDHHMMSS" with an optional fraction, UTC: seconds since 1970; false for a time that
// is not one, so no made-up date is given.
bool readModify(std::string_view text, int64_t *seconds) {
    if (text.size() < 14) {
        return false;
    }
    for (size_t at = 0; at < 14; at++) {
        if (!isDigit(text[at])) {
            return false;
        }
    }
    if (text.size() > 14) {
        if (text[14] != '.' || text.size() == 15) {
            return false;
        }
        for (size_t at = 15; at < text.size(); at++) {
            if (!isDigit(text[at])) {
                return false;
            }
        }
    }
    static constexpr int32_t kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int64_t year = digits(text, 0, 4);
    const int32_t month = digits(text, 4, 2);
    const int32_t day = digits(text, 6, 2);
    const int32_t hour = digits(text, 8, 2);
    const int32_t minute = digits(text, 10, 2);
    const int32_t second = digits(text, 12, 2);
    if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
        (month == 2 && day == 29 && !leapYear(year)) || hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    *seconds = ((daysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
    return true;
}

// UNIX.mode's octal digits: the permission bits as ls shows them, and the file type bits.
bool readMode(std::string_view text, char perms[10], uint32_t *typeBits) {
    if (text.empty() || text.size() > 7) {
        return false;
    }
    uint32_t mode = 0;
    for (char c : text) {
        if (c < '0' || c > '7') {
            return false;
        }
        mode = mode * 8 + (uint32_t)(c - '0');
    }
    static constexpr char kLetters[] = "rwxrwxrwx";
    for (int bit = 0; bit < 9; bit++) {
        perms[bit] = (mode & (0400u >> bit)) ? kLetters[bit] : '-';
    }
    // Set-id and sticky bits replace the execute letter, upper case when execute is off.
    const struct {
        uint32_t bit;
        int column;
        char letter;
    } special[] = {{04000, 2, 's'}, {02000, 5, 's'}, {01000, 8, 't'}};
    for (const auto &s : special) {
        if (mode & s.bit) {
            perms[s.column] = perms[s.column] == '-' ? (char)(s.letter - 'a' + 'A') : s.letter;
        }
    }
    perms[9] = '\0';
    *typeBits = mode & 0170000u;
    return true;
}

constexpr uint32_t kModeDirectory = 0040000u;
constexpr uint32_t kModeLink = 0120000u;

enum class Kind { Unknown, File, Dir, Link, FolderMark };

// What the facts of one line say.
struct Facts {
    Kind kind = Kind::Unknown;
    std::string_view linkTarget;
    bool hasSize = false;
    int64_t size = 0;
    bool hasModify = false;
    int64_t modify = 0;
    std::string_view modifyText;
    std::string_view perm;
    bool hasMode = false;
    char modePerms[10] = {};
    uint32_t modeType = 0;
    bool hasUnique = false;
    std::string_view unique;
};

Kind kindOf(std::string_view value, std::string_view *target) {
    if (sameText(value, "file")) {
        return Kind::File;
    }
    if (sameText(value, "dir")) {
        return Kind::Dir;
    }
    if (sameText(value, "cdir") || sameText(value, "pdir")) {
        return Kind::FolderMark;
    }
    if (sameText(value, "os.unix=symlink") || sameText(value, "os.unix=slink")) {
        return Kind::Link;
    }
    if (startsWith(value, "os.unix=slink:")) {
        *target = value.substr(14);
        return Kind::Link;
    }
    // Devices, sockets and other kinds of the server's own are listed as files.
    return Kind::File;
}

// False for a text that is no fact ("name=value").
bool readFact(std::string_view fact, Facts *facts) {
    size_t equals = fact.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        return false;
    }
    std::string_view name = fact.substr(0, equals);
    std::string_view value = fact.substr(equals + 1);
    if (sameText(name, "type")) {
        facts->kind = kindOf(value, &facts->linkTarget);
    } else if (sameText(name, "size") || sameText(name, "sizd")) {
        // A size past 63 bits is no size rather than a wrong one.
        facts->hasSize = readDecimal(value, &facts->size);
    } else if (sameText(name, "modify")) {
        facts->hasModify = readModify(value, &facts->modify);
        facts->modifyText = value;
    } else if (sameText(name, "perm")) {
        facts->perm = value;
    } else if (sameText(name, "unix.mode")) {
        facts->hasMode = readMode(value, facts->modePerms, &facts->modeType);
    } else if (sameText(name, "unique")) {
        facts->hasUnique = true;
        facts->unique = value;
    }
    return true;
}

// False when the text before the name is not a run of facts, so that a line of another
// listing form never becomes an entry with made-up fields.
bool readFacts(std::string_view text, Facts *facts) {
    while (!text.empty()) {
        size_t end = text.find(';');
        if (!readFact(text.substr(0, end), facts)) {
            return false;
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return true;
}

constexpr size_t kDateTextLength = 12;
constexpr size_t kPermsLength = 9;

char *copyText(std::string_view text) {
    char *copy = static_cast<char *>(AllocVec(text.size() + 1, MEMF_ANY));
    if (copy != nullptr) {
        memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

} // namespace

FTPFileEntry *FTPAddMachineEntry(const char *line, size_t length, FolderMarks marks,
                                 bool *noMemory) {
    std::string_view text(line, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    // The facts end at the first blank; the name is the rest, blanks and ';' included.
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
        return nullptr;
    }
    std::string_view name = text.substr(blank + 1);
    // A NUL would end the name early and make it another file's.
    if (name.empty() || name.size() > FTP_MAX_NAME_LENGTH || name.find('\0') != name.npos) {
        return nullptr;
    }
    Facts facts;
    if (!readFacts(text.substr(0, blank), &facts)) {
        return nullptr;
    }
    if (facts.kind == Kind::FolderMark && marks == FolderMarks::Skipped) {
        return nullptr;
    }

    size_t uniqueLength = facts.hasUnique ? facts.unique.size() + 1 : 0;
    void *block = AllocVec(sizeof(FTPFileEntry) + name.size() + 1 + uniqueLength, MEMF_ANY);
    if (block == nullptr) {
        if (noMemory != nullptr) {
            *noMemory = true;
        }
        return nullptr;
    }
    FTPFileEntry *entry = new (block) FTPFileEntry{};
    entry->name = inlineName(entry);
    memcpy(entry->name, name.data(), name.size());
    entry->name[name.size()] = '\0';
    if (facts.hasUnique) {
        entry->uniqueId = inlineUniqueId(entry);
        memcpy(entry->uniqueId, facts.unique.data(), facts.unique.size());
        entry->uniqueId[facts.unique.size()] = '\0';
    }

    switch (facts.kind) {
    case Kind::Dir:
    case Kind::FolderMark:
        entry->type = FTPENTRY_DIR;
        break;
    case Kind::Link:
        entry->type = FTPENTRY_LINK;
        break;
    case Kind::Unknown:
        // Without a type fact the mode's type bits tell, else it is a file.
        entry->type = facts.modeType == kModeDirectory ? FTPENTRY_DIR
                      : facts.modeType == kModeLink    ? FTPENTRY_LINK
                                                       : FTPENTRY_FILE;
        break;
    case Kind::File:
        entry->type = facts.modeType == kModeLink ? FTPENTRY_LINK : FTPENTRY_FILE;
        break;
    }
    if (entry->type != FTPENTRY_DIR && facts.hasSize) {
        entry->size = facts.size;
    }
    if (facts.hasModify) {
        entry->mtime64 = facts.modify;
        entry->mtime = clampFTPDate(facts.modify);
        memcpy(entry->dateText, facts.modifyText.data(), kDateTextLength);
    }
    if (facts.hasMode) {
        memcpy(entry->perms, facts.modePerms, sizeof entry->perms);
    } else {
        size_t permLength = facts.perm.size() < kPermsLength ? facts.perm.size() : kPermsLength;
        if (permLength > 0) {
            memcpy(entry->perms, facts.perm.data(), permLength);
        }
    }
    // A target of one character or none is not kept, as in long listings; without storage
    // the entry stays, without its target.
    if (entry->type == FTPENTRY_LINK && facts.linkTarget.size() > 1) {
        entry->linkTarget = copyText(facts.linkTarget);
    }
    return entry;
}

#include "listing/columns.h"

#include <string.h>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

size_t lineContentLength(const char *line, size_t length) {
    if (length > 0 && line[length - 1] == '\n')
        length--;
    if (length > 0 && line[length - 1] == '\r')
        length--;
    return length;
}

Word Columns::next() {
    while (at < end && isBlank(text[at]))
        at++;
    Word word = {text + at, 0};
    while (at < end && !isBlank(text[at]))
        at++;
    word.length = (size_t)(text + at - word.text);
    return word;
}

Word Columns::rest() {
    while (at < end && isBlank(text[at]))
        at++;
    return {text + at, end - at};
}

Columns columnsOf(const char *line, size_t length) {
    return {line, 0, lineContentLength(line, length)};
}

bool isDigitCharacter(char c) {
    return c >= '0' && c <= '9';
}

const char *findIn(Word word, char c) {
    return word.length == 0 ? nullptr : (const char *)memchr(word.text, c, word.length);
}

bool readNumber(Word word, int64_t *value) {
    if (word.length == 0 || word.length > 18)
        return false;
    int64_t read = 0;
    for (size_t at = 0; at < word.length; at++) {
        if (!isDigitCharacter(word.text[at]))
            return false;
        read = read * 10 + (word.text[at] - '0');
    }
    *value = read;
    return true;
}

bool readDigits(const char *text, size_t count, int32_t *value) {
    int32_t read = 0;
    for (size_t at = 0; at < count; at++) {
        if (!isDigitCharacter(text[at]))
            return false;
        read = read * 10 + (text[at] - '0');
    }
    *value = read;
    return true;
}

bool wordIs(Word word, const char *literal) {
    const size_t length = strlen(literal);
    if (word.length != length)
        return false;
    for (size_t at = 0; at < length; at++) {
        char c = word.text[at];
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
        char l = literal[at];
        if (l >= 'a' && l <= 'z')
            l = (char)(l - 'a' + 'A');
        if (c != l)
            return false;
    }
    return true;
}

bool readThreeNumbers(Word word, char separator, int32_t numbers[3], size_t digits[3]) {
    size_t at = 0;
    for (int part = 0; part < 3; part++) {
        if (part > 0) {
            if (at >= word.length || word.text[at] != separator)
                return false;
            at++;
        }
        size_t start = at;
        while (at < word.length && isDigitCharacter(word.text[at]) && at - start < 4)
            at++;
        digits[part] = at - start;
        if (digits[part] == 0 || !readDigits(word.text + start, digits[part], &numbers[part]))
            return false;
    }
    return at == word.length;
}

bool readClock(Word word, int32_t *hour, int32_t *minute, int32_t *second) {
    size_t hourDigits = word.length > 1 && word.text[1] == ':' ? 1 : 2;
    if (word.length < hourDigits + 3 || word.text[hourDigits] != ':' ||
        !readDigits(word.text, hourDigits, hour) ||
        !readDigits(word.text + hourDigits + 1, 2, minute) || *hour > 23 || *minute > 59)
        return false;
    size_t at = hourDigits + 3;
    if (second == nullptr)
        return at == word.length;
    *second = 0;
    if (at == word.length)
        return true;
    if (word.length < at + 3 || word.text[at] != ':' ||
        !readDigits(word.text + at + 1, 2, second) || *second > 59)
        return false;
    at += 3;
    if (at == word.length)
        return true;
    /* hundredths, as VMS lists them */
    if (word.text[at] != '.' || at + 1 == word.length)
        return false;
    for (at++; at < word.length; at++)
        if (!isDigitCharacter(word.text[at]))
            return false;
    return true;
}

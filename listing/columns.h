/* The columns of a listing line for the family readers: blank-separated words before the
 * line end, and the numbers and dates they hold. Views into the line; nothing is copied. */
#ifndef SKIFF_LISTING_COLUMNS_H
#define SKIFF_LISTING_COLUMNS_H

#include <stddef.h>
#include <stdint.h>

struct Word {
    const char *text;
    size_t length;
};

/* The line before its line end (an LF, and a CR before it or ending the data). */
size_t lineContentLength(const char *line, size_t length);

/* Words of a line's content, blanks (spaces and tabs) between them. */
struct Columns {
    const char *text;
    size_t at;
    size_t end;

    /* The next word; length 0 once the content is used up. */
    Word next();
    /* The rest of the content after the blanks that follow the current place. */
    Word rest();
};

Columns columnsOf(const char *line, size_t length);

bool isDigitCharacter(char c);

/* The first `c` in the word, or null (also for an empty word, whose text may be null). */
const char *findIn(Word word, char c);

/* The word as a decimal number of 1 to 18 digits and nothing else. */
bool readNumber(Word word, int64_t *value);

/* `count` digits at `text` as a number. */
bool readDigits(const char *text, size_t count, int32_t *value);

/* The word equals `literal`, ASCII letters in any case. */
bool wordIs(Word word, const char *literal);

/* A word of numbers and one separator character: "01-02-27" (`separator` '-') gives the
 * three numbers and each one's count of digits. */
bool readThreeNumbers(Word word, char separator, int32_t numbers[3], size_t digits[3]);

/* "hh:mm" or "h:mm", then ":ss" (and ".cc", ignored) when `seconds` is given: false for any
 * other word and for hours over 23, minutes or seconds over 59. */
bool readClock(Word word, int32_t *hour, int32_t *minute, int32_t *second);

#endif

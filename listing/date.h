/* Listing dates: the date columns of one long-listing line ('Jan 12 10:30', 'Jan  5  2020')
 * as seconds since 1970-01-01 00:00:00, the listed date and time taken as UTC. */
#ifndef SKIFF_LISTING_DATE_H
#define SKIFF_LISTING_DATE_H

#include <stddef.h>
#include <stdint.h>

#include "skiff/skiff.h"

/* The current year, worked out from the DOS clock at its first use and kept: a listing
 * shares one, so that its entries cost no clock reading and date formatting each. */
struct CurrentYear {
    int32_t year = 0; /* 0 until first needed */
};

/* Reentrant; `text` may be null (no words) and is left unchanged. A text without a year
 * takes the current year from the DOS clock. Dates beyond the 32-bit range clamp to
 * INT32_MIN or INT32_MAX. */
int32_t parseFTPDate(LibBase *base, char *text);

/* The same date without the clamp: every year the text can give fits. A text without a year
 * takes it from `currentYear` (filled in when still 0), or afresh from the clock when null. */
int64_t parseFTPDate64(LibBase *base, char *text, CurrentYear *currentYear = nullptr);

/* A date as a listing's columns give it; year 0 when none is listed. */
struct ListedDate {
    int32_t year = 0;
    int32_t month = 0; /* 1-12 */
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
};

/* The month (1-12) that a listing's month word names in English, German, French, Spanish,
 * Italian, Dutch, Swedish or Portuguese (UTF-8 or ISO 8859-1), ASCII letters in any case,
 * with or without a closing '.'; 0 for any other word. */
int32_t listedMonth(const char *word, size_t length);

/* Whether the date exists: a month 1-12, a day of that month (29 February in a leap year or
 * without a year), hour 0-23, minute 0-59. */
bool isRealDate(const ListedDate &date);

/* Seconds since 1970 of `date` as UTC, without the clamp; without a listed year the current
 * one from `currentYear` (filled in when still 0), or afresh from the clock when null. */
int64_t listedDateSeconds(const ListedDate &date, CurrentYear *currentYear);

/* A date of parseFTPDate64 clamped to the 32-bit range as parseFTPDate does. */
int32_t clampFTPDate(int64_t seconds);

#endif

/* Listing dates: the date columns of one long-listing line ('Jan 12 10:30', 'Jan  5  2020')
 * as seconds since 1970-01-01 00:00:00, the listed date and time taken as UTC. */
#ifndef SKIFF_LISTING_DATE_H
#define SKIFF_LISTING_DATE_H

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

/* A date of parseFTPDate64 clamped to the 32-bit range as parseFTPDate does. */
int32_t clampFTPDate(int64_t seconds);

#endif

// Reference seconds for the listing tests, from the C library's own calendar.
#ifndef SKIFF_TESTS_LISTING_UTC_H
#define SKIFF_TESTS_LISTING_UTC_H

#include <stdint.h>
#include <time.h>

inline int64_t utc(int year, int month, int day, int hour = 0, int minute = 0) {
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    return (int64_t)timegm(&fields);
}

#endif

// The DOS clock: DateStamp in local time from the system clock, and DateToStr for the
// "yy-mm-dd" format.
#include <cstdio>
#include <ctime>

#include "host/date_stamp.h"
#include "skiff/host/dos.h"

namespace {

constexpr int32_t ticksPerSecond = 50;
constexpr int32_t minutesPerDay = 24 * 60;
constexpr int32_t ticksPerMinute = 60 * ticksPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Counts January and February as months of the previous year, so that a leap day falls at the
    // very end of the shifted year.
    year -= month <= 2;
    // Rounds down for negative years as well, which keeps yearOfEra within 0..399.
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yearOfEra = year - era * 400;
    // March becomes month 0, and (153 * m + 2) / 5 gives the days before month m: 31 for April, 61
    // for May.
    int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The inverse of daysFromCivil, also for days before 1970.
void civilFromDays(int64_t days, int64_t *year, int64_t *month, int64_t *day) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t dayOfEra = days - era * 146097;
    // Takes out the leap days before dividing. On the era's last day, 146096 - 100 + 4 - 1 =
    // 145999 gives year 399; without the last term it would give 400.
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    *month = shiftedMonth + (shiftedMonth < 10 ? 3 : -9);
    *year = yearOfEra + era * 400 + (*month <= 2);
}

// 2922: eight years of 365 days and the leap days of 1972 and 1976.
const int64_t epochDays = daysFromCivil(1978, 1, 1);

const char *const dayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"}; // 1978-01-01 was a Sunday

} // namespace

void stampOfMoment(const timespec &now, struct DateStamp *stamp) {
    tm local{};
    localtime_r(&now.tv_sec, &local);
    int64_t days = daysFromCivil(local.tm_year + 1900LL, local.tm_mon + 1, local.tm_mday);
    stamp->days = static_cast<int32_t>(days - epochDays);
    stamp->minute = local.tm_hour * 60 + local.tm_min;
    // A leap second (tm_sec 60) stays within the minute.
    int32_t second = local.tm_sec < 60 ? local.tm_sec : 59;
    // One tick is 20 ms, so 12.5 seconds give 12 * 50 + 25 = 625. The largest result, 2999, is
    // still in the range DateToStr accepts.
    stamp->tick =
        second * ticksPerSecond + static_cast<int32_t>(now.tv_nsec / (1000000000 / ticksPerSecond));
}

extern "C" struct DateStamp *DateStamp(struct DateStamp *stamp) {
    if (stamp == nullptr) {
        return nullptr;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    stampOfMoment(now, stamp);
    return stamp;
}

extern "C" int32_t DateToStr(struct DateTime *dateTime) {
    if (dateTime == nullptr || dateTime->format != FORMAT_YMD) {
        return 0;
    }
    const struct DateStamp &stamp = dateTime->stamp;
    // Checked before any text is written, so a refused stamp leaves all the buffers untouched. The
    // days may be negative and then give dates before 1978.
    if (stamp.minute < 0 || stamp.minute >= minutesPerDay || stamp.tick < 0 ||
        stamp.tick >= ticksPerMinute) {
        return 0;
    }
    int64_t year, month, day;
    civilFromDays(epochDays + stamp.days, &year, &month, &day);
    // The caller's buffers hold 16 bytes. Every field is below 100 here; the byte
    // casts let the compiler see that each text fits.
    if (dateTime->dateText != nullptr) {
        // The second remainder keeps a negative year within 0..99.
        auto yy = static_cast<uint8_t>(((year % 100) + 100) % 100);
        std::snprintf(dateTime->dateText, 16, "%02u-%02u-%02u", unsigned{yy},
                      unsigned{static_cast<uint8_t>(month)}, unsigned{static_cast<uint8_t>(day)});
    }
    if (dateTime->dayText != nullptr) {
        // Day -1 gives 6, Saturday, where a plain remainder would index before the table.
        int64_t weekday = ((stamp.days % 7) + 7) % 7;
        std::snprintf(dateTime->dayText, 16, "%s", dayNames[weekday]);
    }
    if (dateTime->timeText != nullptr) {
        std::snprintf(dateTime->timeText, 16, "%02u:%02u:%02u",
                      unsigned{static_cast<uint8_t>(stamp.minute / 60)},
                      unsigned{static_cast<uint8_t>(stamp.minute % 60)},
                      unsigned{static_cast<uint8_t>(stamp.tick / ticksPerSecond)});
    }
    return 1;
}

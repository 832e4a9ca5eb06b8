// The local calendar goal periods are counted in: days, weeks from Sunday and months in the
// process's time zone (TZ, the zone SQLite's 'localtime' uses too).
//
// A local date's first instant is found by bisection over "is the local date at this instant that
// day or later", which holds whatever the zone's rules are: where the clocks jump over midnight
// (00:00 straight to 01:00) the day begins at the jump, and a day that repeats an hour simply
// lasts 25 hours. mktime alone cannot say this: for a time that does not exist it picks an
// offset of its own choosing.
#include <time.h>

#include <chrono>

#include "store/catalog.h"

namespace q9::store {
namespace {

struct LocalDate {
  int year;
  int month;    // 1-12
  int day;      // 1-31
  int weekday;  // 0 = Sunday
};

LocalDate DateAt(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday};
}

int DateKey(const LocalDate& d) { return d.year * 10000 + d.month * 100 + d.day; }

// The date that year-month-day names once overflowing months and days are carried over
// (day 32 of a month is the 1st of the next, month 13 is January of the next year).
std::chrono::year_month_day Normalise(int year, int month, int day) {
  using namespace std::chrono;
  const int months_from_jan = month - 1;
  // Floor division, so month 0 is December of the year before.
  int year_carry = months_from_jan >= 0 ? months_from_jan / 12 : -((11 - months_from_jan) / 12);
  const int month_index = months_from_jan - year_carry * 12;
  const sys_days first =
      sys_days(std::chrono::year(year + year_carry) / std::chrono::month(month_index + 1) / 1);
  return year_month_day(first + days(day - 1));
}

std::int64_t ToUnixSeconds(std::chrono::sys_days d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d.time_since_epoch()).count();
}

}  // namespace

WallTime localMidnight(int year, int month, int day) {
  using namespace std::chrono;
  const year_month_day date = Normalise(year, month, day);
  const int key = static_cast<int>(date.year()) * 10000 +
                  static_cast<int>(static_cast<unsigned>(date.month())) * 100 +
                  static_cast<int>(static_cast<unsigned>(date.day()));
  // The same wall time in UTC; every zone's offset lies within ±26 hours of it.
  const std::int64_t as_utc = ToUnixSeconds(sys_days(date));
  std::int64_t lo = as_utc - 27 * 3600;  // still the day before, everywhere
  std::int64_t hi = as_utc + 27 * 3600;  // already that day or later, everywhere
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (DateKey(DateAt(mid)) >= key) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return FromUnix(hi);
}

WallTime startOfDayLocal(WallTime t) {
  const LocalDate d = DateAt(ToUnix(t));
  return localMidnight(d.year, d.month, d.day);
}

WallTime startOfWeekSundayLocal(WallTime t) {
  const LocalDate d = DateAt(ToUnix(t));
  return localMidnight(d.year, d.month, d.day - d.weekday);
}

WallTime startOfWeekLocal(WallTime t, int first_day) {
  const LocalDate d = DateAt(ToUnix(t));
  return localMidnight(d.year, d.month, d.day - (d.weekday - first_day + 7) % 7);
}

WallTime startOfMonthLocal(WallTime t) {
  const LocalDate d = DateAt(ToUnix(t));
  return localMidnight(d.year, d.month, 1);
}

Result<WallTime> periodStart(std::string_view period, WallTime t, int week_start) {
  if (period == "daily") return startOfDayLocal(t);
  if (period == "weekly") return startOfWeekLocal(t, week_start);
  if (period == "monthly") return startOfMonthLocal(t);
  return Fail(fmt::format("unknown period {}", Quote(period)));
}

WallTime nextPeriodStart(std::string_view period, WallTime start) {
  const LocalDate d = DateAt(ToUnix(start));
  if (period == "daily") return localMidnight(d.year, d.month, d.day + 1);
  if (period == "weekly") return localMidnight(d.year, d.month, d.day + 7);
  if (period == "monthly") return localMidnight(d.year, d.month + 1, 1);
  return start;
}

}  // namespace q9::store

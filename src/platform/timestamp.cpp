/*
 * Converts between clock times and RFC 3339 text with its own calendar arithmetic, so no time zone
 * setting or C library calendar call is involved. Formatting splits the seconds since the epoch
 * into days and time of day, then turns the days into a date. Parsing consumes the text strictly
 * left to right through a Cursor, checks each field before the next is read, and converts the date
 * back to a day count. No state outlives a call.
 */
#include "platform/timestamp.h"

#include <cstdint>
#include <cstdio>

namespace kelv {
namespace {

// Days since 1970-01-01 of a civil date, and back (Howard Hinnant's
// algorithms; proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Years start in March here, which puts the leap day at the end; January and February count to
  // the year before.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives -400 / 400 = -1.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  // Days since 1 March. For 16 December the month index is 9: (153 * 9 + 2) / 5 = 275, plus 15
  // makes 290.
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 moves day zero from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  std::int64_t year, month, day;
};

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On an era's last day, 146096, this gives
  // 145999 / 365 = 399; without the last term it would be 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula: day 290 gives 1452 / 153 = 9, so December, and 290 - 275 + 1 = 16.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must already be within 1 to 12, since it indexes the table unchecked.
std::int64_t days_in_month(std::int64_t year, std::int64_t month) {
  static constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// Reads text as it is consumed from the front.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  // Exactly `count` decimal digits as a number.
  std::optional<std::int64_t> digits(std::size_t count) {
    // A failed read consumes nothing.
    if (rest_.size() < count) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  // Consumes one character if it is among the choices.
  bool take(std::string_view choices) {
    if (rest_.empty() || choices.find(rest_.front()) == std::string_view::npos) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // The NUL at the end of the text matches neither a digit nor a sign, so callers need no separate
  // end test.
  char peek() const { return rest_.empty() ? '\0' : rest_.front(); }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const std::int64_t seconds_since = duration_cast<seconds>(time.time_since_epoch()).count();
  const std::int64_t rest = seconds_since % 86400;
  const CivilDate date = civil_from_days(seconds_since / 86400);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(date.year), static_cast<long long>(date.month),
                static_cast<long long>(date.day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  const auto year = in.digits(4);
  if (!year || !in.take("-")) return std::nullopt;
  const auto month = in.digits(2);
  if (!month || *month < 1 || *month > 12 || !in.take("-")) return std::nullopt;
  const auto day = in.digits(2);
  // The day's limit depends on the month, which has been checked by now; 2023-02-29 fails here.
  if (!day || *day < 1 || *day > days_in_month(*year, *month) || !in.take("Tt ")) {
    return std::nullopt;
  }
  const auto hour = in.digits(2);
  if (!hour || *hour > 23 || !in.take(":")) return std::nullopt;
  const auto minute = in.digits(2);
  if (!minute || *minute > 59 || !in.take(":")) return std::nullopt;
  const auto second = in.digits(2);
  if (!second || *second > 60) return std::nullopt;
  std::int64_t nanos = 0;
  if (in.take(".")) {
    std::size_t count = 0;
    for (; in.peek() >= '0' && in.peek() <= '9'; ++count) {
      const std::int64_t digit = *in.digits(1);
      if (count < 9) nanos = nanos * 10 + digit;  // finer than a nanosecond is dropped
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" leaves 25 after two digits, and seven more
    // factors of ten make 250000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (!in.take("Zz")) {
    const char sign = in.peek();
    if (!in.take("+-")) return std::nullopt;
    const auto offset_hours = in.digits(2);
    if (!offset_hours || *offset_hours > 23 || !in.take(":")) return std::nullopt;
    const auto offset_rest = in.digits(2);
    if (!offset_rest || *offset_rest > 59) return std::nullopt;
    // Minutes ahead of UTC, subtracted below: 08:55:37+01:00 becomes 07:55:37 UTC.
    offset_minutes = (*offset_hours * 60 + *offset_rest) * (sign == '-' ? -1 : 1);
  }
  if (!in.done()) return std::nullopt;
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 +
                               *minute * 60 + *second - offset_minutes * 60;
  // The system clock counts nanoseconds on some systems, which reach only
  // to the 2260s.
  constexpr std::int64_t kClockLimit = 9'000'000'000;
  // Checked before the conversion, because nine billion seconds in nanoseconds still fit in 64
  // bits.
  if (seconds > kClockLimit || seconds < -kClockLimit) return std::nullopt;
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

}  // namespace kelv

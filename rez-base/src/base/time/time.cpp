/*
 * Converts between time texts and Unix times by way of a count of days since 1970-01-01. The
 * writers split an instant into a day number and a second of the day, which format turns into text
 * through civil_from_days. The two RFC 3339 parsers share read_fields and unix_secs and differ in
 * the days and zones they accept, while ms_from_iso reads its fixed-width text by itself. Signed
 * instants are split with floor_div, so the second of the day stays within 0 to 86,399.
 */
#include "base/time/time.hpp"

#include <cstdio>

#include "base/clock/clock.hpp"
#include "base/text/text.hpp"

namespace rez::time {

// Civil-date arithmetic on an era calendar that begins on 1 March, with
// 400-year eras of 146,097 days.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count to the year that began the March before, which puts the leap day at
  // the end of a year. 2024-02-29 gives y 2023, era 5, yoe 23, mp 11, doy 365 and doe 8765, so the
  // result is 730,485 + 8,765 - 719,468 = 19,782.
  y -= m <= 2 ? 1 : 0;
  // Division truncates towards zero, so a negative year is shifted first to get the floor: year -1
  // falls in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint64_t>(y - era * 400);
  const std::uint64_t mp = (m + 9) % 12;  // March = 0
  // From March the months run 31, 30, 31, 30, 31 days and repeat, 153 days per five months. The
  // quotient is the days before month mp: 31 for April, 61 for May.
  const std::uint64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year. The last term
  // matters on the final day of an era: doe 146096 gives 145,999 / 365 = 399, where 146,000 would
  // give 400.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2 ? 1 : 0), m, d};
}

namespace {

std::string format(std::int64_t days, std::int64_t sod, int millis) {
  const CivilDate c = civil_from_days(days);
  char buf[64];
  const int h = static_cast<int>(sod / 3600), mi = static_cast<int>(sod / 60 % 60), s = static_cast<int>(sod % 60);
  // A negative millis selects the form without a fraction.
  if (millis >= 0) {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(c.year), c.month,
                  c.day, h, mi, s, millis);
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(c.year), c.month, c.day,
                  h, mi, s);
  }
  return buf;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // An inexact quotient of mixed signs was truncated upwards: -1 / 1000 is 0 and becomes -1, which
  // leaves rfc3339_ms_from_unix_ms(-1) with millisecond 999 of the second before.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string rfc3339_from_unix_secs(std::uint64_t secs) {
  const std::uint64_t days = secs / 86400;
  const std::uint64_t sod = secs % 86400;
  return format(static_cast<std::int64_t>(days), static_cast<std::int64_t>(sod), -1);
}

std::uint64_t now_unix_secs() {
  const std::int64_t ms = clock::now_unix_ms();
  // A negative time cast to unsigned would become a huge one.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

std::string now_rfc3339() { return rfc3339_from_unix_secs(now_unix_secs()); }

std::string rfc3339_ms_from_unix_ms(std::int64_t ms) {
  const std::int64_t secs = floor_div(ms, 1000);
  const int millis = static_cast<int>(ms - secs * 1000);
  const std::int64_t days = floor_div(secs, 86400);
  return format(days, secs - days * 86400, millis);
}

std::string iso_from_ms(std::uint64_t ms) {
  return format(static_cast<std::int64_t>(ms / 86'400'000), static_cast<std::int64_t>(ms / 1000 % 86'400),
                static_cast<int>(ms % 1000));
}

std::string day_from_ms(std::uint64_t ms) { return iso_from_ms(ms).substr(0, 10); }

std::optional<std::uint64_t> ms_from_iso(std::string_view t) {
  // The size is tested first, which keeps the fixed indexes in bounds.
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != '.' ||
      t[23] != 'Z')
    return std::nullopt;
  auto year = text::parse_int_in(t, 0, 4), month = text::parse_int_in(t, 5, 7), day = text::parse_int_in(t, 8, 10),
       hour = text::parse_int_in(t, 11, 13), minute = text::parse_int_in(t, 14, 16),
       second = text::parse_int_in(t, 17, 19), milli = text::parse_int_in(t, 20, 23);
  if (!year || !month || !day || !hour || !minute || !second || !milli) return std::nullopt;
  // A signed month or day ("-1") has no place on the calendar's eras.
  if (*month < 0 || *day < 0) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const std::int64_t ms = (days * 86'400 + *hour * 3'600 + *minute * 60 + *second) * 1000 + *milli;
  // Tested on the sum, since a sign can be read as part of a field and a single field does not
  // tell whether the instant is before 1970.
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

std::string now_rfc3339_ms() { return rfc3339_ms_from_unix_ms(clock::now_unix_ms()); }

namespace {

// The fields of "YYYY-MM-DD?HH:MM:SS[.f+]" (the separator checked by the
// caller) and where the text after them starts.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char separator = 0;
  std::uint32_t nanos = 0;  // the first nine digits of the fraction
  std::size_t end = 0;
};

// The caller must make sure that at + n lies within t. Signs and spaces fail, as they are not
// digits.
bool digits(std::string_view t, std::size_t at, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    out = out * 10 + (t[i] - '0');
  }
  return true;
}

std::optional<Fields> read_fields(std::string_view t) {
  Fields f;
  if (t.size() < 19) return std::nullopt;
  if (!digits(t, 0, 4, f.year) || t[4] != '-' || !digits(t, 5, 2, f.month) || t[7] != '-' ||
      !digits(t, 8, 2, f.day) || !digits(t, 11, 2, f.hour) || t[13] != ':' || !digits(t, 14, 2, f.minute) ||
      t[16] != ':' || !digits(t, 17, 2, f.second))
    return std::nullopt;
  f.separator = t[10];
  // The upper limit of the day is left to the callers: parse_rfc3339 lets February 31 roll over,
  // parse_timestamp looks up the month's length.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.hour >= 24 || f.minute >= 60 || f.second > 60)
    return std::nullopt;
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Digits past the ninth are consumed but not added, so nanos stays below 1,000,000,000 and
      // fits 32 bits.
      if (i - start < 9) f.nanos = f.nanos * 10 + static_cast<std::uint32_t>(t[i] - '0');
      ++i;
    }
    const std::size_t n = i - start;
    if (n == 0) return std::nullopt;
    // Pads a short fraction to nine digits: ".5" becomes 500,000,000.
    for (std::size_t k = n; k < 9; ++k) f.nanos *= 10;
  }
  f.end = i;
  return f;
}

std::int64_t unix_secs(const Fields& f) {
  const std::int64_t days = days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  auto f = read_fields(t);
  if (!f || (f->separator != 'T' && f->separator != ' ') || f->day > 31) return std::nullopt;
  const std::string_view zone = t.substr(f->end);
  if (!(zone.empty() || zone == "Z" || zone == "+00:00")) return std::nullopt;
  // The fraction counts forward from the second before 1970 too: 23:59:59.999 on 1969-12-31 is -1
  // * 1000 + 999 = -1.
  return unix_secs(*f) * 1000 + f->nanos / 1'000'000;
}

std::optional<Instant> parse_timestamp(std::string_view t) {
  auto f = read_fields(t);
  if (!f || (f->separator != 'T' && f->separator != 't' && f->separator != ' ')) return std::nullopt;
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (f->year % 4 == 0 && f->year % 100 != 0) || f->year % 400 == 0;
  // read_fields has already held the month to 1..12, so the index is in range.
  if (f->day > kMonthDays[f->month - 1] + (f->month == 2 && leap ? 1 : 0)) return std::nullopt;
  const std::string_view zone = t.substr(f->end);
  std::int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh >= 24 || om >= 60) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 09:08:09+02:00
    // is 07:08:09 UTC.
    offset = (zone[0] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  return Instant{unix_secs(*f) - offset, f->nanos};
}

std::optional<std::string> rfc3339_from_secs(std::int64_t secs) {
  if (secs < kMinSecs || secs > kMaxSecs) return std::nullopt;
  const std::int64_t days = floor_div(secs, 86400);
  return format(days, secs - days * 86400, -1);
}

}  // namespace rez::time

namespace rez::defaults {
std::string private_visibility() { return "private"; }
std::string recipe_kind() { return "recipe"; }
}  // namespace rez::defaults

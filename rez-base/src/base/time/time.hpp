#pragma once
// RFC 3339 time texts and Unix times. The clock is read only through
// rez::clock, so tests can fix it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rez::time {

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ (a clock before 1970 gives
// 1970-01-01T00:00:00Z).
std::string now_rfc3339();

// That instant as YYYY-MM-DDTHH:MM:SSZ; the year has at least four digits.
std::string rfc3339_from_unix_secs(std::uint64_t secs);

// That instant as YYYY-MM-DDTHH:MM:SS.mmmZ (negative times are before 1970).
std::string rfc3339_ms_from_unix_ms(std::int64_t ms);

// The current UTC time with milliseconds, YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string now_rfc3339_ms();

// Parses exactly YYYY-MM-DD(T| )HH:MM:SS[.f+][Z|+00:00] as UTC and answers
// Unix milliseconds; nothing for any other text. A day past the month's
// end rolls into the next month; second 60 counts as the next second.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian civil date (month 1..12;
// day may run past the month's end) and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t days);

}  // namespace rez::time

namespace rez::defaults {
// The visibility a publish record has when its field is absent.
std::string private_visibility();
}  // namespace rez::defaults

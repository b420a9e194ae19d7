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

// The current time in whole seconds since 1970-01-01T00:00:00Z (a clock set
// before 1970 gives 0).
std::uint64_t now_unix_secs();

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

// An instant of an RFC 3339 date-time.
struct Instant {
  std::int64_t secs = 0;    // since the Unix epoch
  std::uint32_t nanos = 0;  // 0 .. 999,999,999
  bool operator==(const Instant&) const = default;
};

// An RFC 3339 date-time: YYYY-MM-DD, "T" (or "t" or a space), HH:MM:SS, an
// optional fraction of up to nine digits (more are cut), then "Z", "z" or an
// offset +HH:MM / -HH:MM. The day must exist in its month; second 60 counts as
// the next second. Nothing for any other text.
std::optional<Instant> parse_timestamp(std::string_view text);

// The instants the texts above can write: years -9999 to 9999, in seconds.
inline constexpr std::int64_t kMinSecs = -377705116800;  // -9999-01-01T00:00:00Z
inline constexpr std::int64_t kMaxSecs = 253402300799;   // 9999-12-31T23:59:59Z

// That instant (before 1970 too) as YYYY-MM-DDTHH:MM:SSZ; nothing outside
// kMinSecs .. kMaxSecs.
std::optional<std::string> rfc3339_from_secs(std::int64_t secs);

// The log's times: UTC milliseconds since 1970 and the exactly 24-character
// text YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string iso_from_ms(std::uint64_t ms);
// Its date alone, YYYY-MM-DD.
std::string day_from_ms(std::uint64_t ms);
// The inverse of iso_from_ms: exactly 24 bytes with the separators in
// place; the fields are read as decimal numbers but not range-checked (a
// month 13 or a minute 75 counts on). None for any other text and for a
// time before 1970.
std::optional<std::uint64_t> ms_from_iso(std::string_view text);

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
// "recipe": the kind a record takes when its input names none (a publish
// record's mode).
std::string recipe_kind();
}  // namespace rez::defaults

#include "base/time/time.hpp"

#include <cstdio>

#include "base/clock/clock.hpp"

namespace rez::time {

// Civil-date arithmetic on an era calendar that begins on 1 March, with
// 400-year eras of 146,097 days.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint64_t>(y - era * 400);
  const std::uint64_t mp = (m + 9) % 12;  // March = 0
  const std::uint64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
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
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string rfc3339_from_unix_secs(std::uint64_t secs) {
  const std::uint64_t days = secs / 86400;
  const std::uint64_t sod = secs % 86400;
  return format(static_cast<std::int64_t>(days), static_cast<std::int64_t>(sod), -1);
}

std::string now_rfc3339() {
  const std::int64_t ms = clock::now_unix_ms();
  return rfc3339_from_unix_secs(ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000));
}

std::string rfc3339_ms_from_unix_ms(std::int64_t ms) {
  const std::int64_t secs = floor_div(ms, 1000);
  const int millis = static_cast<int>(ms - secs * 1000);
  const std::int64_t days = floor_div(secs, 86400);
  return format(days, secs - days * 86400, millis);
}

std::string now_rfc3339_ms() { return rfc3339_ms_from_unix_ms(clock::now_unix_ms()); }

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  if (t.size() < 19) return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || t[4] != '-' || !digits(5, 2, month) || t[7] != '-' || !digits(8, 2, day) ||
      (t[10] != 'T' && t[10] != ' ') || !digits(11, 2, hour) || t[13] != ':' || !digits(14, 2, minute) ||
      t[16] != ':' || !digits(17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour >= 24 || minute >= 60 || second > 60)
    return std::nullopt;
  std::size_t i = 19;
  int millis = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (i - start < 3) millis = millis * 10 + (t[i] - '0');
      ++i;
    }
    const std::size_t n = i - start;
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 3; ++k) millis *= 10;
  }
  const std::string_view zone = t.substr(i);
  if (!(zone.empty() || zone == "Z" || zone == "+00:00")) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  return secs * 1000 + millis;
}

}  // namespace rez::time

namespace rez::defaults {
std::string private_visibility() { return "private"; }
}  // namespace rez::defaults

/*
 * Checks the time conversions against tables of texts and known instants, mostly in both
 * directions. An empty optional in a table means that the parser must refuse the text. The parsers
 * have separate tables because they differ on purpose: parse_rfc3339 rolls February 31 over and
 * takes a missing zone as UTC, parse_timestamp refuses both but applies offsets, and ms_from_iso
 * reads a single fixed layout.
 */
#include "base/time/time.hpp"

#include <gtest/gtest.h>

#include "base/clock/clock.hpp"

namespace tm_ = rez::time;

TEST(Time, FormatsUnixSeconds) {
  struct Case {
    std::uint64_t secs;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709337600, "2024-03-02T00:00:00Z"},
      {4102444799, "2099-12-31T23:59:59Z"},
      {253402300800ULL, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tm_::rfc3339_from_unix_secs(c.secs), c.text);
    // The year 10000 is written with five digits, while read_fields expects the first dash after
    // four, so that row is checked in one direction only.
    if (c.secs < 253402300800ULL) {
      EXPECT_EQ(tm_::parse_rfc3339(c.text), static_cast<std::int64_t>(c.secs) * 1000);
    }
  }
}

TEST(Time, FormatsMilliseconds) {
  EXPECT_EQ(tm_::rfc3339_ms_from_unix_ms(1767323045678), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(tm_::rfc3339_ms_from_unix_ms(0), "1970-01-01T00:00:00.000Z");
  // One millisecond before 1970 must borrow from the second, the minute, the hour and the day;
  // truncating division would leave a negative millisecond.
  EXPECT_EQ(tm_::rfc3339_ms_from_unix_ms(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(tm_::parse_rfc3339("1969-12-31T23:59:59.999Z"), -1);
}

TEST(Time, NowReadsTheInjectedClock) {
  // The expected values below rest on this reading, whose last 678 milliseconds show whether a
  // function keeps or drops the fraction.
  rez::clock::ManualClock clock(1767323045678);
  EXPECT_EQ(tm_::now_rfc3339(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(tm_::now_rfc3339_ms(), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(tm_::now_unix_secs(), 1767323045u) << "whole seconds, cut down";
  // Five seconds before 1970: the result must be held at 0 instead of wrapping round as an
  // unsigned number.
  clock.set(-5000);
  EXPECT_EQ(tm_::now_rfc3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(tm_::now_unix_secs(), 0u) << "a clock before 1970";
}

TEST(Time, ParseAcceptsOnlyTheExactForm) {
  // The valid rows are given relative to this instant. Second 60 is 51 seconds after second 9,
  // hence base + 51000, and February 31 of the leap year 2024 lands on March 2.
  const std::int64_t base = 1714979289000;  // 2024-05-06T07:08:09Z
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2024-05-06T07:08:09Z", base},
      {"2024-05-06 07:08:09", base},
      {"2024-05-06T07:08:09.5Z", base + 500},
      {"2024-05-06T07:08:09.12345Z", base + 123},
      {"2024-05-06T07:08:09.07", base + 70},
      {"2024-05-06T07:08:09+00:00", base},
      {"2024-05-06T07:08:60Z", base + 51000},  // leap second reads as the next second
      {"2024-02-31T00:00:00Z", 1709337600000},
      {"1969-12-31T23:59:59Z", -1000},
      {"2024-05-06T07:08:09.Z", std::nullopt},
      {"2024-5-06T07:08:09Z", std::nullopt},
      {"2024-05-06T07:08:09+02:00", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-06T07:08:09z", std::nullopt},
      {"2024-05-06T07:08:09Z ", std::nullopt},
      {"2024-05-06t07:08:09Z", std::nullopt},
      {"2024-00-06T07:08:09Z", std::nullopt},
      {"2024-05-32T07:08:09Z", std::nullopt},
      {"2024-05-06T24:00:00Z", std::nullopt},
      {"2024-05-06T07:60:00Z", std::nullopt},
      {"2024-05-06T07:08:61Z", std::nullopt},
      {"2024-05-06T07:08", std::nullopt},
      {"+024-05-06T07:08:09Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tm_::parse_rfc3339(c.text), c.ms) << c.text;
}

TEST(Time, CivilRoundTripOverEras) {
  // The range spans several 400-year eras on both sides of 1970. Its start is -80,532 after the
  // shift by 719,468, so the rounding for negative eras is exercised as well. The step of 997
  // keeps the loop to 1605 days.
  for (std::int64_t d = -800000; d <= 800000; d += 997) {
    const auto c = tm_::civil_from_days(d);
    EXPECT_EQ(tm_::days_from_civil(c.year, c.month, c.day), d);
  }
  EXPECT_EQ(rez::defaults::private_visibility(), "private");
  EXPECT_EQ(rez::defaults::recipe_kind(), "recipe");
}

TEST(Time, TimestampsTakeAnyOffsetAndRealDaysOnly) {
  // The rows with offsets name this same instant in local time. For -09:30, 21:38:09 plus 9 hours
  // 30 minutes is 31:08:09, which is 07:08:09 on the next day.
  const std::int64_t base = 1714979289;  // 2024-05-06T07:08:09Z
  struct Case {
    const char* text;
    std::optional<tm_::Instant> at;
  } cases[] = {
      {"2024-05-06T07:08:09Z", tm_::Instant{base, 0}},
      {"2024-05-06t07:08:09z", tm_::Instant{base, 0}},
      {"2024-05-06 07:08:09+00:00", tm_::Instant{base, 0}},
      {"2024-05-06T09:08:09+02:00", tm_::Instant{base, 0}},
      {"2024-05-05T21:38:09-09:30", tm_::Instant{base, 0}},
      {"2024-05-06T07:08:09.123456789123Z", tm_::Instant{base, 123456789}},
      {"2024-05-06T07:08:09.5-00:00", tm_::Instant{base, 500000000}},
      {"2024-02-29T00:00:00Z", tm_::Instant{1709164800, 0}},
      {"1969-12-31T23:59:59Z", tm_::Instant{-1, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-05-06T08:08:09+01:00", tm_::Instant{base, 0}},
      {"2024-05-06T07:08:09", std::nullopt},
      {"2024-05-06", std::nullopt},
      {"2024-05-06Z", std::nullopt},
      {"", std::nullopt},
      {"2024-05-06T07:08:09+0200", std::nullopt},
      {"2024-05-06T07:08:09+24:00", std::nullopt},
      {"2024-05-06T07:08:09.Z", std::nullopt},
      {"2024-05-06T07:08:09Z ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tm_::parse_timestamp(c.text), c.at) << c.text;
}

TEST(Time, SignedSecondsWithinTheFourDigitYears) {
  EXPECT_EQ(tm_::rfc3339_from_secs(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(tm_::rfc3339_from_secs(tm_::kMaxSecs), "9999-12-31T23:59:59Z");
  // One second past either limit must give nothing, which pins both bounds as inclusive.
  EXPECT_EQ(tm_::rfc3339_from_secs(tm_::kMaxSecs + 1), std::nullopt);
  EXPECT_EQ(tm_::rfc3339_from_secs(tm_::kMinSecs - 1), std::nullopt);
  // Only the presence of a text is checked at the lower limit; the next line ties the constant
  // itself to the calendar arithmetic.
  ASSERT_TRUE(tm_::rfc3339_from_secs(tm_::kMinSecs));
  EXPECT_EQ(tm_::days_from_civil(-9999, 1, 1) * 86400, tm_::kMinSecs);
}

TEST(Time, LogTimesRoundTripAndReadOnlyTheirOwnForm) {
  struct Case {
    std::uint64_t ms;
    const char* iso;
  } round[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1500, "1970-01-01T00:00:01.500Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      {1798761599999, "2026-12-31T23:59:59.999Z"},
      {253402300799999ULL, "9999-12-31T23:59:59.999Z"},
  };
  // The rows sit at the edges of a day, a leap day, a year and the four-digit years, where a wrong
  // carry would show.
  for (const auto& c : round) {
    EXPECT_EQ(tm_::iso_from_ms(c.ms), c.iso);
    EXPECT_EQ(tm_::ms_from_iso(c.iso), c.ms) << c.iso;
    EXPECT_EQ(tm_::day_from_ms(c.ms), std::string(c.iso, 10));
  }
  struct Read {
    const char* text;
    std::optional<std::uint64_t> ms;
  } reads[] = {
      {"1970-01-01T00:00:01Z", std::nullopt},          // no milliseconds: 20 characters
      {"1970-01-01T00:00:01.5Z", std::nullopt},
      {"1970-01-01 00:00:01.500Z", std::nullopt},      // a space for the T
      {"1970-01-01T00:00:01.500+", std::nullopt},
      {"1970-01-01T00:00:0x.500Z", std::nullopt},
      {"1969-12-31T23:59:59.999Z", std::nullopt},      // before 1970
      {"1970-01-01T00:01:75.000Z", 135'000},           // fields count on, unchecked
      {"1970-01-01T+1:00:00.000Z", 3'600'000},         // a sign is part of a number
      {"1970-01-01T00:00:00.-01Z", std::nullopt},       // -1 ms is before 1970
      {"1970--1-01T00:00:00.000Z", std::nullopt},
  };
  // Fields are summed without range checks, so minute 1 and second 75 make 60 + 75 = 135 seconds.
  // A negative month is refused before it is cast to unsigned for days_from_civil.
  for (const auto& r : reads) EXPECT_EQ(tm_::ms_from_iso(r.text), r.ms) << r.text;
}

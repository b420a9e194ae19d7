/*
 * Checks the rule that a setting must be a positive whole number, first on the parser alone, then
 * through the two settings with a replaced environment lookup.
 */
#include "seats/seat_watch/seat_watch.hpp"

#include <gtest/gtest.h>

#include "base/env/env.hpp"

namespace rez {
namespace {

TEST(SeatWatch, SettingsArePositiveWholeNumbersElseTheirDefaults) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {{"1", 1}, {"30", 30}, {"0", std::nullopt}, {"-5", std::nullopt}, {"+5", std::nullopt},
               {"1.5", std::nullopt}, {"", std::nullopt}, {" 2", std::nullopt}, {"9999999999999999999", std::nullopt}};
  // The nineteen nines are refused by length: more than 18 characters return none before a digit
  // is added, so the sum cannot overflow.
  for (const auto& c : cases) EXPECT_EQ(seat_watch::positive_whole(c.text), c.want) << c.text;
  {
    env::ScopedLookup lookup([](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "REZ_SEAT_WATCH_SECS") return "2";
      if (std::string_view(name) == "REZ_SEAT_GRACE_SECS") return "soon";
      return std::nullopt;
    });
    EXPECT_EQ(seat_watch::watch_secs(), 2);
    EXPECT_EQ(seat_watch::grace_secs(), 120);
  }
}

}  // namespace
}  // namespace rez

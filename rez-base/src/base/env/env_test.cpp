/*
 * Checks the word parsers against tables of spellings, then the readers that take a variable's
 * name. The parser tests pass text directly and touch no environment. The last test writes the
 * real environment, lays a ScopedLookup over it and lets that end, to show that the readers follow
 * whichever source is in force. It relies on no inherited value being set for its names, since
 * such a value would win over the process environment.
 */
#include "base/env/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace rez::env {
namespace {

TEST(Env, OnOffWords) {
  // The expected value is an optional, so a word that means off (false) is told apart from one
  // that means nothing (nullopt). " OFF " and "\toff\n" need both trimming and lower-casing, while
  // the inner space of "o ff" is kept and spoils the word.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"0", false},     {"no", false},      {" OFF ", false},     {"False", false}, {"\toff\n", false},
      {"1", true},      {"YES", true},      {" on", true},        {"true", true},   {"", std::nullopt},
      {"2", std::nullopt}, {"disabled", std::nullopt}, {"o ff", std::nullopt}, {"offf", std::nullopt},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(flag_word(word), want) << '"' << word << '"';
}

// The exact yes: only three spellings, as written; the on/off words' other
// forms are not yes here.
TEST(Env, TruthyIsExact) {
  for (const char* yes : {"1", "yes", "true"}) EXPECT_TRUE(is_truthy(std::string(yes))) << yes;
  // "on", "TRUE" and " 1" would all be on for flag_word; here they must be refused.
  for (const char* no : {"", "on", "TRUE", "Yes", " 1", "true ", "2", "y"})
    EXPECT_FALSE(is_truthy(std::string(no))) << '"' << no << '"';
  EXPECT_FALSE(is_truthy(std::nullopt));
}

TEST(Env, PortsAndMillis) {
  // 65535 and 65536 sit on either side of the limit. " 80" fails because ports, unlike the spans
  // and counts below, are not trimmed.
  const std::pair<const char*, std::optional<std::uint16_t>> ports[] = {
      {"7421", 7421}, {"+8080", 8080}, {"0", 0}, {"65535", 65535}, {"0007421", 7421},
      {"65536", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt},
      {"-1", std::nullopt}, {" 80", std::nullopt}, {"80x", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& [word, want] : ports) EXPECT_EQ(port_word(word), want) << '"' << word << '"';

  using ms = std::chrono::milliseconds;
  // The largest 64-bit value parses and is then lowered to the longest span, while the twenty
  // nines do not fit 64 bits and give nothing.
  const std::pair<const char*, std::optional<ms>> spans[] = {
      {"1500", ms(1500)}, {"+1500", ms(1500)}, {" 250 ", ms(250)}, {"0", ms(0)},
      {"18446744073709551615", ms(std::numeric_limits<std::int64_t>::max() / 1'000'000)},
      {"99999999999999999999", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-5", std::nullopt},
      {"12x", std::nullopt}, {"1.5", std::nullopt},
  };
  for (const auto& [word, want] : spans) EXPECT_EQ(millis_word(word), want) << '"' << word << '"';

  const std::pair<const char*, std::optional<std::uint64_t>> counts[] = {
      {" 32 ", 32}, {"+8", 8}, {"18446744073709551615", 18446744073709551615ull}, {"0", std::nullopt},
      {"-8", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& [word, want] : counts) EXPECT_EQ(count_word(word), want) << '"' << word << '"';
  // A number takes 0; everything else as a count.
  EXPECT_EQ(number_word(" 0 "), 0u);
  EXPECT_EQ(number_word("+0"), 0u);
  // The same table serves number_word, because the two rules differ only at "0", which is skipped
  // here and checked above.
  for (const auto& [word, want] : counts)
    if (std::string_view(word) != "0") EXPECT_EQ(number_word(word), want) << '"' << word << '"';
}

TEST(Env, ReadersGoThroughTheOneLookupTestsReplace) {
  // These values stay set beneath the replacement, so the block below would show any read that
  // reached past it.
  rez::env::set_process("REZ_ENV_TEST_VALUE", "from the process");
  rez::env::set_process("REZ_API_PORT", "+9100");
  EXPECT_EQ(raw("REZ_ENV_TEST_VALUE"), "from the process");
  EXPECT_EQ(api_port(), 9100);
  {
    // Declared before the ScopedLookup, and so destroyed after it: the lambda holds the table by
    // reference and must not outlive it.
    const std::map<std::string, std::string> table{{"REZ_ENV_TEST_VALUE", ""},
                                                   {"REZ_ENV_TEST_BYTES", "\xff\xfe"},
                                                   {"REZ_ENV_TEST_FLAG", " Off "},
                                                   {"REZ_ENV_TEST_MS", "40"},
                                                   {"REZ_API_PORT", "not a port"}};
    // The return type is spelled out because the two returns, nullopt and a string, have different
    // types and could not be deduced.
    ScopedLookup replaced([&](const char* name) -> std::optional<std::string> {
      auto it = table.find(name);
      if (it == table.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(raw("REZ_ENV_TEST_VALUE"), "");
    // Set but empty: raw() gives the empty string, given() counts it as nothing said.
    EXPECT_EQ(given("REZ_ENV_TEST_VALUE"), std::nullopt);
    EXPECT_EQ(raw("REZ_ENV_TEST_BYTES"), "\xff\xfe");
    // The bytes ff and fe never occur in UTF-8, so text() drops the value that raw() and given()
    // pass through.
    EXPECT_EQ(text("REZ_ENV_TEST_BYTES"), std::nullopt);
    EXPECT_EQ(given("REZ_ENV_TEST_BYTES"), "\xff\xfe");
    EXPECT_TRUE(switched_off("REZ_ENV_TEST_FLAG"));
    // An unset flag is nullopt, which does not equal false, so the switch stays on.
    EXPECT_FALSE(switched_off("REZ_ENV_TEST_UNSET"));
    EXPECT_EQ(millis("REZ_ENV_TEST_MS"), std::chrono::milliseconds(40));
    EXPECT_EQ(millis("REZ_ENV_TEST_UNSET"), std::nullopt);
    // The table's "not a port" hides the process's +9100, and as it does not parse the default is
    // used.
    EXPECT_EQ(api_port(), kDefaultApiPort);
    EXPECT_EQ(raw("PATH"), std::nullopt);  // nothing leaks from the process
  }
  // With the replacement gone, the values written at the start are visible again.
  EXPECT_EQ(text("REZ_ENV_TEST_VALUE"), "from the process");
  EXPECT_EQ(api_port(), 9100);
  rez::env::unset_process("REZ_ENV_TEST_VALUE");
  rez::env::unset_process("REZ_API_PORT");
  EXPECT_EQ(api_port(), kDefaultApiPort);
}

}  // namespace
}  // namespace rez::env

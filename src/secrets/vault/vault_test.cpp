#include "secrets/vault/vault.hpp"

#include <gtest/gtest.h>

using namespace rez;

TEST(Vault, KnownValuesAreHiddenWhereverTheyAppear) {
  vault::forget_all_known_values();
  EXPECT_EQ(vault::redact_known_values("sk-live-123 in use"), "sk-live-123 in use");
  vault::note_known_value("sk-live-123");
  vault::note_known_value("sk-live");  // a shorter value with the same start
  vault::note_known_value("");         // never held: it would match everywhere
  vault::note_known_value("pw");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"sk-live-123 in use", "[vault:redacted] in use"},
      {"sk-live-12", "[vault:redacted]-12"},
      {"apwpw!", "a[vault:redacted][vault:redacted]!"},
      {"nothing here", "nothing here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vault::redact_known_values(c.in), c.out) << c.in;
  vault::forget_known_value("sk-live-123");
  EXPECT_EQ(vault::redact_known_values("sk-live-123"), "[vault:redacted]-123");
  vault::forget_all_known_values();
  EXPECT_EQ(vault::redact_known_values("sk-live pw"), "sk-live pw");
}

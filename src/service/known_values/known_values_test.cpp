#include "service/known_values/known_values.hpp"

#include <gtest/gtest.h>

using namespace rez;

TEST(KnownValues, KnownValuesAreHiddenWhereverTheyAppear) {
  known_values::forget_all_known_values();
  EXPECT_EQ(known_values::redact_known_values("sk-live-123 in use"), "sk-live-123 in use");
  known_values::note_known_value("sk-live-123");
  known_values::note_known_value("sk-live");  // a shorter value with the same start
  known_values::note_known_value("");         // never held: it would match everywhere
  known_values::note_known_value("pw");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"sk-live-123 in use", "[vault:redacted] in use"},
      {"sk-live-12", "[vault:redacted]-12"},
      {"apwpw!", "a[vault:redacted][vault:redacted]!"},
      {"nothing here", "nothing here"},
      // A value inside a longer one at a later place, and a value's own
      // overlapping copies: left to right, never overlapping.
      {"xsk-livesk-live-123", "x[vault:redacted][vault:redacted]"},
      {"pwpwp", "[vault:redacted][vault:redacted]p"},
      {"sk-live-123sk-live-123", "[vault:redacted][vault:redacted]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(known_values::redact_known_values(c.in), c.out) << c.in;
  known_values::forget_known_value("sk-live-123");
  EXPECT_EQ(known_values::redact_known_values("sk-live-123"), "[vault:redacted]-123");
  known_values::forget_all_known_values();
  EXPECT_EQ(known_values::redact_known_values("sk-live pw"), "sk-live pw");
}

TEST(KnownValues, AValueThatOverlapsItselfIsMaskedLeftToRight) {
  known_values::forget_all_known_values();
  known_values::note_known_value("aba");
  known_values::note_known_value("bab");
  EXPECT_EQ(known_values::redact_known_values("ababa"), "[vault:redacted]ba");
  EXPECT_EQ(known_values::redact_known_values("xbababa"), "x[vault:redacted][vault:redacted]");
  known_values::forget_all_known_values();
}

// Output cut anywhere, in two or three pieces, shows exactly what the whole
// text redacted at once shows; and text that cannot start a value is never
// held back.
TEST(KnownValues, AValueSplitAcrossPiecesOfAStreamIsStillHidden) {
  known_values::forget_all_known_values();
  known_values::StreamRedactor idle;
  EXPECT_EQ(idle.feed("sk-li"), "sk-li") << "nothing known: nothing held";
  known_values::note_known_value("sk-live-123");
  known_values::note_known_value("sk-live");
  known_values::note_known_value("abcab");
  const char* texts[] = {"key sk-live-123 ok", "sk-live-12", "xxabcabcab!", "sk-live sk-live-123sk-", "plain text only"};
  for (std::string_view text : texts) {
    const std::string whole = known_values::redact_known_values(text);
    for (std::size_t i = 0; i <= text.size(); ++i)
      for (std::size_t j = i; j <= text.size(); ++j) {
        known_values::StreamRedactor r;
        std::string shown = r.feed(text.substr(0, i));
        shown += r.feed(text.substr(i, j - i));
        shown += r.feed(text.substr(j));
        shown += r.flush();
        EXPECT_EQ(shown, whole) << text << " cut at " << i << " and " << j;
        EXPECT_FALSE(r.holding());
      }
  }
  known_values::StreamRedactor r;
  EXPECT_EQ(r.feed("plain text\r\n"), "plain text\r\n");
  EXPECT_EQ(r.feed("key: sk-li"), "key: ");
  EXPECT_TRUE(r.holding());
  EXPECT_EQ(r.feed("ve-123\n"), "[vault:redacted]\n");
  EXPECT_EQ(r.feed("$ a"), "$ ");
  EXPECT_EQ(r.flush(), "a") << "given up on, the held text is shown";
  known_values::forget_all_known_values();
}

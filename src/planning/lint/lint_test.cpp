// The lint's phrase search: case, list order over text order, substrings.
#include "planning/lint/lint.hpp"

#include <gtest/gtest.h>

namespace rez::lint {
namespace {

TEST(LintPhrase, ListOrderCaseAndSubstrings) {
  const auto p = placeholder_phrases();
  struct Case {
    const char* text;
    std::optional<std::string> found;
  } cases[] = {
      {"We HANDLE EDGE CASES later", "handle edge cases"},
      {"as needed, then TBD", "tbd"},
      {"see todos", "todo"},
      {"", std::nullopt},
      {"Everything is specified.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_phrase(c.text, p), c.found) << c.text;
  EXPECT_EQ(first_phrase("Works and so on, ETC.", vague_phrases()), "etc.");
}

}  // namespace
}  // namespace rez::lint

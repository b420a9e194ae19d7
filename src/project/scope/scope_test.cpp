/*
 * Checks normalise from both sides: the cleaned list in its first-seen order, and the exact
 * sentence for each kind of refusal, since callers may show that text as it is.
 */
#include "project/scope/scope.hpp"

#include <gtest/gtest.h>

namespace rez {
namespace {

TEST(Scope, NormalisesOrNamesThePath) {
  using V = std::vector<std::string>;
  auto ok = scope::normalise({" ./src/ ", "docs\\api", "src", "a/b/"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (V{"src", "docs/api", "a/b"}));

  // One bad entry refuses the list, even after a good one such as "src". A null message marks the
  // overlong path, whose expected text is built in the loop.
  const std::pair<V, const char*> refused[] = {
      {{"src", " "}, "scope paths cannot be empty — leave `scope` empty to mean the whole repo"},
      {{"."}, "scope paths cannot be empty — leave `scope` empty to mean the whole repo"},
      {{"/etc"}, "scope path '/etc' must be relative to the repo, not absolute"},
      {{"C:/x"}, "scope path 'C:/x' must be relative to the repo, not absolute"},
      {{"a/../b"}, "scope path 'a/../b' must stay inside the repo (no `..`, `.`, `.git` or empty segments)"},
      {{".git/hooks"}, "scope path '.git/hooks' must stay inside the repo (no `..`, `.`, `.git` or empty segments)"},
      {{"a//b"}, "scope path 'a//b' must stay inside the repo (no `..`, `.`, `.git` or empty segments)"},
      {{std::string(257, 'x')}, nullptr},
      {V(65, "a"), "scope lists 65 paths; at most 64"},
  };
  for (const auto& [in, want] : refused) {
    auto r = scope::normalise(in);
    ASSERT_FALSE(r) << in.front();
    if (want) EXPECT_EQ(r.error().message, want);
    else EXPECT_EQ(r.error().message, "scope path '" + std::string(257, 'x') + "' is longer than 256 characters");
  }
  // The limit counts entries before repeats are dropped: 64 copies of "a" pass, 65 fail.
  EXPECT_TRUE(scope::normalise(V(64, "a")));
}

}  // namespace
}  // namespace rez

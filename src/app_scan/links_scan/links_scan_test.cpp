/*
 * Checks both functions against fixed inputs, with most weight on the edges: paths with no usable
 * extension, and titles that are blank, without letters or too long.
 */
#include "app_scan/links_scan/links_scan.hpp"

#include <gtest/gtest.h>

namespace rez::links_scan {
namespace {

TEST(LinksScan, LanguageOfPath) {
  struct Case {
    const char* path;
    std::optional<tree::Language> lang;
  };
  // A dot in a folder name must not count, as in "dir.ts/README", and a backslash separates
  // folders just as a slash does.
  const Case cases[] = {
      {"src/app.ts", tree::Language::TypeScript},
      {"src/APP.TS", tree::Language::TypeScript},
      {"src\\ui\\Card.Tsx", tree::Language::Tsx},
      {"lib/x.mjs", tree::Language::JavaScript},
      {"main.rs", tree::Language::Rust},
      {"a.b/tool.py", tree::Language::Python},
      {"cmd/run.go", tree::Language::Go},
      {"Makefile", std::nullopt},
      {".env", std::nullopt},
      {"src/.ts", std::nullopt},
      {"..", std::nullopt},
      {"notes.", std::nullopt},
      {"dir.ts/README", std::nullopt},
      {"x.txt", std::nullopt},
      {"x.\xff\xfe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(language_of_path(c.path), c.lang) << c.path;
}

TEST(LinksScan, SlugOrEmpty) {
  EXPECT_EQ(slug_or_empty(""), "");
  EXPECT_EQ(slug_or_empty(" \t\n"), "");
  EXPECT_EQ(slug_or_empty("?!/"), "note");
  EXPECT_EQ(slug_or_empty("Sign up / Log in"), "sign-up-log-in");
  // Letters outside ASCII are dropped, not converted, so "Über" becomes "ber".
  EXPECT_EQ(slug_or_empty("  Über café 2 "), "ber-caf-2");
  // A title of 100 letters is cut to 72.
  EXPECT_EQ(slug_or_empty(std::string(100, 'a')).size(), 72u);
}

}  // namespace
}  // namespace rez::links_scan

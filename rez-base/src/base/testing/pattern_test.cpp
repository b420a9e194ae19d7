#include "base/testing/pattern.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace rez::testing {
namespace {

TEST(TestPatterns, WholeTextOrAnyPart) {
  struct Case {
    const char* text;
    const char* pattern;
    bool whole;
    bool part;
  };
  const Case cases[] = {
      {"run-0123456789ab", "run-[0-9a-f]{12}", true, true},
      {"xrun-0123456789ab", "run-[0-9a-f]{12}", false, true},
      {"run-0123456789abc", "run-[0-9a-f]{12}", false, true},
      {"run-0123", "run-[0-9a-f]{12}", false, false},
      {"2026-01-02T03:04:05Z", R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)", true, true},
      {"a\nb: c\n", "\nb: [^\n]*\n", false, true},
      // `.` stops at a line feed and `^` is the text's start, not a line's.
      {"a\nb", "a.b", false, false},
      {"a\nb", "^b", false, false},
      // Bytes are bytes: one byte of a two-byte letter is one `.`.
      {"\xc3\xa9", "..", true, true},
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.text, c.pattern), c.whole) << c.text << " ~ " << c.pattern;
    EXPECT_EQ(finds(c.text, c.pattern), c.part) << c.text << " ~ " << c.pattern;
  }
}

TEST(TestPatterns, GroupsAndQuoting) {
  EXPECT_EQ(group("x\nhlc: 17-ab\ny", "\nhlc: ([^\n]*)\n"), "17-ab");
  EXPECT_EQ(group("hlc: 17", "hlc: (\\d+)", true), "17");
  EXPECT_EQ(group("a hlc: 17", "hlc: (\\d+)", true), std::nullopt);
  EXPECT_EQ(group("nothing", "hlc: (\\d+)"), std::nullopt);

  const std::string odd = "/tmp/a.b+c(d)[e]$^|?*{1}\\";
  EXPECT_TRUE(matches(odd, quote(odd)));
  EXPECT_FALSE(matches("/tmp/aXb+c(d)[e]$^|?*{1}\\", quote(odd)));
}

TEST(TestPatterns, AllGroupsOfAWholeMatchAndReplacing) {
  const auto url = groups("http://127.0.0.1:4312/g/ab/web/x/graph.html?t=1",
                          R"(http://127\.0\.0\.1:(\d+)(/g/([0-9a-f]+)/web/([^/]+)/graph\.html)\?t=1)");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, (std::vector<std::string>{"4312", "/g/ab/web/x/graph.html", "ab", "x"}));
  // A group that takes part in no match is empty; a match of only a part is none.
  EXPECT_EQ(groups("ab", "a(x)?(b)"), (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(groups("xab", "a(b)"), std::nullopt);
  EXPECT_EQ(groups("ab", "ab"), std::vector<std::string>{});

  EXPECT_EQ(replace_all(R"({"savedAt":"1","n":2,"savedAt":"3"})", R"("savedAt":"[^"]*")", R"("savedAt":"")"),
            R"({"savedAt":"","n":2,"savedAt":""})");
  // The replacement is taken as it is: no group references.
  EXPECT_EQ(replace_all("a-b", "-", "\\1\\"), "a\\1\\b");
  EXPECT_EQ(replace_all("abc", "x", "y"), "abc");
}

TEST(TestPatterns, APatternThatDoesNotCompileFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(matches("(", "(")), "does not compile");
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(group("abc", "b")), "has no group");
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(groups("(", "(")), "does not compile");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(replace_all("(", "(", "x"), "("), "does not compile");
}

}  // namespace
}  // namespace rez::testing

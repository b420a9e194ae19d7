#include "ui/mdx_check/problem.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::mdx_check {
namespace {

TEST(MdxLineIndex, LineStartsFollowEveryKindOfBreak) {
  struct Case {
    std::string text;
    std::vector<std::size_t> starts;
  };
  const Case cases[] = {
      {"", {0}},
      {"abc", {0}},
      {"a\nb", {0, 2}},
      {"a\r\nb", {0, 3}},
      {"a\rb", {0, 2}},
      {"a\n", {0, 2}},
      {"\r\r\n\n", {0, 1, 3, 4}},
      {"a\n\rb\r\n", {0, 2, 3, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(LineIndex(c.text).starts(), c.starts) << c.text;
}

TEST(MdxLineIndex, PositionsCountCharactersFromTheLineStart) {
  struct Case {
    std::string text;
    std::size_t offset;
    std::uint64_t line, col;
  };
  const Case cases[] = {
      {"a\r\nb", 3, 2, 1},       // after a CR LF pair
      {"a\r\nb", 1, 1, 2},       // on the carriage return
      {"a\r\nb", 2, 1, 3},       // on the line feed of the pair
      {"a\rb", 2, 2, 1},         // a lone carriage return breaks the line
      {"\xC3\xA9<", 2, 1, 2},    // after a two-byte letter
      {"\xC3\xA9<", 1, 1, 1},    // inside the letter: back to its start
      {"x\n\xE2\x82\xAC\xE2\x82\xAC", 6, 2, 2},  // inside the second euro sign
      {"ab\ncd", 99, 2, 3},      // past the end maps like the end
      {"ab\ncd", 5, 2, 3},
      {"ab\n", 3, 2, 1},         // a text ending in a break has a last, empty line
      {"", 0, 1, 1},
      {"", 7, 1, 1},
      {"\xFF\xFFx", 2, 1, 3},    // each ill-formed byte counts as one character
      {"a\n\xF0\x9F\x98\x80z", 6, 2, 2},
  };
  for (const Case& c : cases) {
    const auto [line, col] = LineIndex(c.text).position(c.offset);
    EXPECT_EQ(line, c.line) << c.text << " @" << c.offset;
    EXPECT_EQ(col, c.col) << c.text << " @" << c.offset;
  }
}

TEST(MdxLineIndex, ManyLinesFindTheirStart) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += (i % 3 == 0 ? "ab\r\n" : i % 3 == 1 ? "c\n" : "de\r");
  const LineIndex index(text);
  ASSERT_EQ(index.starts().size(), 1001u);
  for (std::size_t line = 0; line < index.starts().size(); ++line) {
    const auto [l, col] = index.position(index.starts()[line]);
    EXPECT_EQ(l, line + 1);
    EXPECT_EQ(col, 1u);
  }
}

TEST(MdxProblemJson, FixOnlyWhenPresentAndMembersInOrder) {
  EXPECT_EQ(json::to_json(problem(3, 7, "escape-lt", "a `<` here starts a tag")),
            R"({"line":3,"col":7,"rule":"escape-lt","message":"a `<` here starts a tag"})");
  EXPECT_EQ(json::to_json(problem(1, 1, "unknown-component", "unknown component `Calout`", "write `Callout`")),
            R"({"line":1,"col":1,"rule":"unknown-component","message":"unknown component `Calout`","fix":"write `Callout`"})");
  const json::Value v = json::to_value(problem(2, 4, "prop", "m"));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object().size(), 4u);
  EXPECT_TRUE(v.find("line")->is_integer());

  auto back = json::read<MdxProblem>(R"({"line":2,"col":4,"rule":"prop","message":"m","fix":"f"})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, problem(2, 4, "prop", "m", "f"));
}

}  // namespace
}  // namespace rez::mdx_check

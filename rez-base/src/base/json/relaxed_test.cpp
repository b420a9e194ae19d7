// The reader of hand-written JSON: what it drops before parsing, and what
// it refuses.
#include "base/json/relaxed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json/write.hpp"

namespace {

using rez::json::parse_relaxed;

// Each accepted text is written back in compact form, so one string comparison covers the values,
// the order of members and the content of strings. The rows with 100 and 101 brackets sit on
// either side of the nesting limit, and the 101 braces inside a string are refused because the
// count ignores quotes. The row with a zero byte passes its length, 7, since a plain literal would
// end at that byte.
TEST(RelaxedJsonTable, Forms) {
  struct Case {
    std::string text;
    std::optional<std::string> written;  // none: refused
  } cases[] = {
      {"{\"a\": 1, // x\n \"b\": 2,\n}", R"({"a":1,"b":2})"},
      {"[1, 2, /* two\nlines */ 3,]", "[1,2,3]"},
      {"\xEF\xBB\xBF{\"a\": []}", R"({"a":[]})"},
      {"{\"s\": \"// not a comment /* nor this */\"}", R"({"s":"// not a comment /* nor this */"})"},
      {"{\"q\": \"a\\\"// b\"}", R"({"q":"a\"// b"})"},
      {"{\"s\": \",]\"}", R"({"s":",]"})"},
      {"{\"z\": 1, \"a\": 2}", R"({"z":1,"a":2})"},
      // The comma goes, the white space stays (and is no JSON white space).
      {"[1, 2,\u3000]", std::nullopt},
      {"[1, 2,\t\n]", "[1,2]"},
      {"/* only a comment", std::nullopt},
      {"[1,", std::nullopt},
      {"[1, 2, ", std::nullopt},
      {"{\"a\": 1 /* open }", std::nullopt},
      {"{\"a\" 1}", std::nullopt},
      {"", std::nullopt},
      {std::string("[\"a\0b\"]", 7), std::nullopt},
      {"\xff\xfe", std::nullopt},
      {std::string(100, '[') + std::string(100, ']'), std::string(100, '[') + std::string(100, ']')},
      {std::string(101, '[') + std::string(101, ']'), std::nullopt},
      {"[\"" + std::string(101, '{') + "\"]", std::nullopt},
      {std::string(2000001, ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_relaxed(c.text);
    if (!c.written) {
      // The cut to 60 characters keeps the two-million-byte row out of a failure message.
      EXPECT_FALSE(v) << c.text.substr(0, 60);
      continue;
    }
    // A fatal check, since the next line dereferences the optional.
    ASSERT_TRUE(v) << c.text.substr(0, 60);
    EXPECT_EQ(rez::json::write(*v), c.written);
  }
  // The unmatched closers leave the count at zero, so the 100 openers reach the limit without
  // passing it.
  EXPECT_FALSE(rez::json::nesting_too_deep("]]]]" + std::string(100, '[')));
  EXPECT_TRUE(rez::json::nesting_too_deep(std::string(101, '{')));
}

// A refusal says why and where: the line is the file's, comments and
// dropped commas notwithstanding.
TEST(RelaxedJsonTable, FailuresCarryTheParsersMessage) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t line;
  } cases[] = {
      {"{\n  // a comment\n  /* two\n lines */\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 6},
      {"[1,", "EOF while parsing a value", 1},
      {std::string(101, '['), "nested deeper than 100 levels", 0},
      {std::string(2000001, ' '), "over 2000000 bytes", 0},
  };
  for (const auto& c : cases) {
    auto v = rez::json::parse_relaxed_or_error(c.text);
    ASSERT_FALSE(v) << c.text.substr(0, 60);
    EXPECT_EQ(v.error().message, c.message) << c.text.substr(0, 60);
    EXPECT_EQ(v.error().line, c.line) << c.text.substr(0, 60);
  }
  // The commas after 1 and after the inner bracket both go in a single pass.
  auto ok = rez::json::parse_relaxed_or_error("{\"a\": [1,],}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(rez::json::write(*ok), R"({"a":[1]})");
}

}  // namespace

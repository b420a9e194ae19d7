// Escaping the bare `<` and `{` of prose, encoding link addresses, and the
// class of the characters next to an emphasis mark.
#include <gtest/gtest.h>

#include "ui/mdx_convert/escape.hpp"

namespace rez::mdx_convert {
namespace {

// The C++ literals double each backslash. The rows with one, two and three real backslashes before
// `<` pin the parity rule: of these only the run of two gains another.
TEST(MdxConvertEscape, OnlyUnescapedLessThanAndBrace) {
  const struct {
    std::string_view in, out;
    std::uint64_t count;
  } cases[] = {
      {"a<b", "a\\<b", 1},
      {"a\\<b", "a\\<b", 0},
      {"a\\\\<b", "a\\\\\\<b", 1},
      {"a\\\\\\<b", "a\\\\\\<b", 0},
      {"{x}", "\\{x}", 1},
      {"plain > text & `code` }", "plain > text & `code` }", 0},
      {"\\<", "\\<", 0},
      {"<{", "\\<\\{", 2},
      {"é<ü{ß", "é\\<ü\\{ß", 2},
      {"a < b and {x}", "a \\< b and \\{x}", 2},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    const Escaped e = escape_text(c.in);
    EXPECT_EQ(e.text, c.out) << c.in;
    EXPECT_EQ(e.count, c.count) << c.in;
  }
}

TEST(MdxConvertEscape, AddressesKeepAllButSevenCharacters) {
  EXPECT_EQ(encode_address("docs/my file(1).md"), "docs/my%20file%281%29.md");
  // Encoding the `%` here would turn an already encoded space into `%2520` and break the link.
  EXPECT_EQ(encode_address("a%20b"), "a%20b");
  EXPECT_EQ(encode_address("<{x}>"), "%3C%7Bx%7D%3E");
  EXPECT_EQ(encode_address("é\"'[]\t"), "é\"'[]\t");
}

// The control character U+0001 counts as punctuation-like, while U+0085 is white space and so does
// not. The superscript two, U+00B2, counts as alphanumeric although it is no ASCII digit.
TEST(MdxConvertEscape, PunctuationLikeIsNeitherAlphanumericNorSpace) {
  for (const char32_t c : {U'*', U'_', U'!', U'(', U'\u2014', U'\u20AC', U'\x01'})
    EXPECT_TRUE(is_punctuation_like(c)) << static_cast<std::uint32_t>(c);
  for (const char32_t c : {U'a', U'Z', U'7', U'\u00E9', U'\u00B2', U' ', U'\t', U'\u00A0', U'\u3000', U'\u0085'})
    EXPECT_FALSE(is_punctuation_like(c)) << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace rez::mdx_convert

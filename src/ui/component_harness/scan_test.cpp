/*
 * Pins down how source text becomes tokens, how literals are read out of those tokens, and how
 * titles and export names become display names and ids. Most cases feed a short source string to
 * `scan_source` and check either the token list or the error's message and line. The literal cases
 * go one stage further: they scan, find the closing bracket with `group_end`, and read the range
 * in between. The last test needs no scanner and calls the naming functions directly.
 */
#include "ui/component_harness/scan.hpp"

#include <gtest/gtest.h>

#include "ui/component_harness/story_names.hpp"

namespace rez::component_harness {
namespace {

// One source that must fail to scan, with the exact message and the 1-based line where the broken
// construct starts.
struct ErrCase {
  const char* source;
  const char* message;
  int line;
};

TEST(StoriesScan, ProblemsCarryTheirMessageAndLine) {
  const ErrCase cases[] = {
      {"const a = 'never closed\n", "a string is not closed", 1},
      {"\n\nx = (\"open\n)", "a string is not closed", 3},
      {"a /*/", "a comment is not closed", 1},
      {"x\n/* open\n", "a comment is not closed", 2},
      {"return /abc\n/", "a regular expression is not closed", 1},
      {"\n`abc ${ '}' \n", "a template literal is not closed", 2},
      {"(]", "']' closes '(' from line 1", 1},
      {"}", "'}' has nothing to close", 1},
      {"{\n[", "'[' is never closed", 2},
  };
  for (const auto& c : cases) {
    auto r = scan_source(c.source);
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_EQ(r.error().message, c.message) << c.source;
    EXPECT_EQ(r.error().line, c.line) << c.source;
  }
}

TEST(StoriesScan, TokensOfTheTrickyForms) {
  // An apostrophe in JSX text after a word is punctuation.
  auto jsx = scan_source("const x = <p>Don't stop</p>;");
  ASSERT_TRUE(jsx.has_value()) << jsx.error().message;
  bool apostrophe = false;
  // Had the apostrophe opened a string, the scan would have run to the end of the text and failed
  // as not closed.
  for (const auto& t : *jsx) apostrophe |= is_punct(t, U'\'');
  EXPECT_TRUE(apostrophe);
  // Two divisions between words; a pattern after return; a slash after <.
  auto div = scan_source("a / b / c");
  ASSERT_TRUE(div.has_value());
  // Read as a pattern, `/ b /` would collapse into one token and leave three instead of five.
  ASSERT_EQ(div->size(), 5u);
  EXPECT_TRUE(is_punct((*div)[1], U'/'));
  EXPECT_TRUE(is_punct((*div)[3], U'/'));
  auto re = scan_source("return /x/g;");
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ((*re)[1].kind, TokenKind::Regex);
  EXPECT_EQ((*re)[1].text, "x");
  // The flag `g` leaves no token behind, so the semicolon directly follows the pattern.
  EXPECT_TRUE(is_punct((*re)[2], U';'));
  auto close_tag = scan_source("<a></a>");
  ASSERT_TRUE(close_tag.has_value());
  EXPECT_TRUE(is_punct((*close_tag)[4], U'/'));
  // A three-character block comment closes.
  auto comment = scan_source("/*abc*/ x");
  ASSERT_TRUE(comment.has_value());
  ASSERT_EQ(comment->size(), 1u);
  // Templates with a quoted brace and a nested template are one token, and
  // their line feeds count.
  auto tpl = scan_source("`a ${ '}' } b ${ `c ${ 1 } \n` }\n` x");
  ASSERT_TRUE(tpl.has_value()) << tpl.error().message;
  ASSERT_EQ(tpl->size(), 2u);
  EXPECT_EQ((*tpl)[0].kind, TokenKind::Template);
  EXPECT_EQ((*tpl)[1].line, 3);
  // Numbers and words.
  auto nums = scan_source("1.5 0xff 1_000 10n 1e-3 ünï2");
  ASSERT_TRUE(nums.has_value());
  std::vector<std::string> texts;
  for (const auto& t : *nums) texts.push_back(t.text);
  // An exponent's sign is not part of the number, so `1e-3` comes out as three tokens; punctuation
  // also carries its character as text.
  EXPECT_EQ(texts, (std::vector<std::string>{"1.5", "0xff", "1_000", "10n", "1e", "-", "3", "ünï2"}));
  // Escapes in strings.
  auto s = scan_source(R"('a\'b\n\\')");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)[0].text, "a'b\n\\");
}

TEST(StoriesScan, NestingIsBounded) {
  // One bracket more than the limit, closed properly, so that depth is the only thing wrong with
  // it.
  std::string deep(kMaxNesting + 1, '[');
  deep += std::string(kMaxNesting + 1, ']');
  auto r = scan_source(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("nested"), std::string::npos);
  std::string ok(kMaxNesting, '[');
  ok += std::string(kMaxNesting, ']');
  EXPECT_TRUE(scan_source(ok).has_value());
  std::string tpl;
  for (std::size_t i = 0; i < kMaxNesting + 1; ++i) tpl += "`${";
  EXPECT_FALSE(scan_source(tpl).has_value());
}

// Wraps the text in brackets because `read_literal` needs the closer of a surrounding group as its
// end; token 0 is then the added `[` and reading starts at 1. The text must scan without error.
LiteralValue literal(const std::string& src) {
  auto t = scan_source("[" + src + "]");
  EXPECT_TRUE(t.has_value()) << src;
  std::size_t close = group_end(*t, 0);
  return read_literal(*t, 1, close).first;
}

TEST(StoriesScan, LiteralsReadOrBecomeOther) {
  using K = LiteralValue::Kind;
  // The scanner hands over `-` and `1_000.5` as separate tokens; the reader joins the sign and
  // drops the separator.
  auto neg = literal("-1_000.5");
  EXPECT_EQ(neg.kind, K::Number);
  EXPECT_DOUBLE_EQ(neg.number, -1000.5);
  EXPECT_EQ(literal("0x10").kind, K::Other);
  auto as_const = literal("'x' as const");
  EXPECT_EQ(as_const.kind, K::String);
  EXPECT_EQ(as_const.text, "x");
  EXPECT_EQ(literal("a.b").kind, K::Other);
  // A literal at the front is not enough: the whole expression has to be one, or the result would
  // wrongly be 1.
  EXPECT_EQ(literal("1 + 2").kind, K::Other);
  EXPECT_EQ(literal("true").kind, K::Bool);
  EXPECT_EQ(literal("null").kind, K::Null);
  auto arr = literal("[1, 'a', [true], {k: 2}]");
  ASSERT_EQ(arr.kind, K::Array);
  ASSERT_EQ(arr.items.size(), 4u);
  EXPECT_EQ(arr.items[2].items.size(), 1u);
  EXPECT_EQ(arr.items[3].props[0].key, "k");

  auto t = scan_source("{ ...rest, 'aria-label': 'Go', onClick() { return 1 }, size: 2 }");
  ASSERT_TRUE(t.has_value());
  auto props = read_properties(*t, 1, group_end(*t, 0));
  // The spread and the method yield no property, and reading still carries on to `size` after the
  // method's body.
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].key, "aria-label");
  EXPECT_EQ(props[0].value.text, "Go");
  EXPECT_EQ(props[1].key, "size");
  EXPECT_DOUBLE_EQ(props[1].value.number, 2);
}

TEST(StoryNames, SanitisingStartCaseAndIds) {
  const std::pair<const char*, const char*> ids[] = {
      {"ui/Button", "ui-button"}, {"Forms / Date Picker", "forms-date-picker"}, {"a__b", "a-b"},
      {"!!!", ""},                {"", ""},                                     {"Ünïcode—Name", "ünïcode-name"},
  };
  for (auto [in, want] : ids) EXPECT_EQ(sanitize_id_part(in), want) << in;
  // In a run of capitals the last one starts the next word when a small letter follows, and digits
  // form a word of their own.
  const std::pair<const char*, const char*> names[] = {
      {"PrimaryButton", "Primary Button"}, {"primary_button", "Primary Button"},
      {"HTMLInputElement", "HTML Input Element"}, {"with2Icons", "With 2 Icons"},
      {"WithIcon.large", "With Icon Large"}, {"__", ""},
      {"with-icon.small", "With Icon Small"}, {"HTMLButton", "HTML Button"},
      {"button2", "Button 2"}, {"2col", "2 Col"},
      {"v2Beta", "V 2 Beta"}, {"  spaced__out  ", "Spaced Out"},
      {"", ""}, {"élan", "Élan"},
  };
  for (auto [in, want] : names) EXPECT_EQ(start_case(in), want) << in;
  EXPECT_EQ(*story_id("ui/Button", "Primary Button"), "ui-button--primary-button");
  EXPECT_EQ(story_id("!!", "X").error().message, "the title '!!' must include a letter or a digit");
  EXPECT_EQ(story_id("a", "__").error().message, "the name '__' must include a letter or a digit");
}

}  // namespace
}  // namespace rez::component_harness

/*
 * Feeds short and oversized MDX texts to syntax_pass and compares the problems it appends, and the
 * tree it returns, with expected values. Further tests call the pieces on their own: the probe
 * that judges a braced expression, the helpers for positions and messages, and parse_mdx with its
 * hooks. The pass adds to the caller's problem list and looks at its last entry, so a test clears
 * or refills that list between runs. The probe keeps a count between calls and has to be reset
 * before a test relies on it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/time_scale.hpp"

#include <chrono>
#include <string>

#include "ui/mdx_check/check.hpp"
#include "ui/mdx_check/passes.hpp"
#include "ui/mdx_check/syntax.hpp"

namespace rez::mdx_check {
namespace {

// Lines and columns count from 1: in `a < b` the `<` is the third character, so it is expected at
// 1, 3.
struct Expected {
  std::uint64_t line, col;
  const char* rule;
  const char* message;
  const char* fix;  // nullptr: none
};

// The problems are listed in the order the pass must report them. An empty list also demands a
// tree with content.
struct PassCase {
  std::string text;
  std::vector<Expected> problems;
};

TEST(MdxSyntaxPass, ProblemsByKind) {
  const PassCase cases[] = {
      {"<Calout />\n", {}},
      {"# Fine\n\n<Callout type=\"tip\">ok</Callout>\n", {}},
      {"a < b\n", {{1, 3, "escape-lt", "a `<` here starts a tag", "write \\< for a literal <"}}},
      {"a <1\n", {{1, 3, "escape-lt", "a `<` here starts a tag", "write \\< for a literal <"}}},
      {"<Callout>\nx\n",
       {{1, 1, "syntax", "`<Callout>` is never closed", "add `</Callout>` after the content, or write `<Callout />`"}}},
      {"text\n\n  <Callout kind=\"a\">\nx\n",
       {{3, 3, "syntax", "`<Callout>` is never closed", "add `</Callout>` after the content, or write `<Callout />`"}}},
      {"<>\nx\n", {{1, 1, "syntax", "`<>` is never closed", "add `</>` after the content"}}},
      {"<A>\nx\n</B>\n",
       {{3, 1, "syntax", "`</B>` does not close `<A>`, which was opened on line 1", "write `</A>`"}}},
      {"</Callout>\n", {{1, 1, "syntax", "a closing tag has no opening tag before it", "remove it, or add the opening tag"}}},
      {"<Callout>\nSome text</Callout>\n",
       {{2, 10, "syntax", "`</Callout>` closes the `<Callout>` of line 1 from inside a paragraph: give it a line of its own",
         nullptr}}},
      {"x <b> y </b> <br/> </i>\n",
       {{1, 20, "syntax", "a closing tag has no opening tag before it", "remove it, or add the opening tag"}}},
      {"<A b={} />\n", {{1, 6, "expression", "an empty {} is not a value", "give a value, or remove the prop"}}},
      {"<A {/* c */} />\n", {{1, 4, "expression", "an empty {} is not a value", "give a value, or remove the prop"}}},
      {"x\n\n<Callout", {{3, 9, "syntax", "the file ends inside a tag", "finish the tag with `>` or `/>`"}}},
      {"<!-- c -->\n", {{1, 1, "html-comment", "HTML comments do not work in MDX", "write {/* comment */}"}}},
      {"see <https://example.com>\n",
       {{1, 5, "autolink", "autolinks like <https://example.com> do not work in MDX",
         "write [text](https://example.com) or the bare address https://example.com"}}},
      {"a \\{ b {c\n",
       {{1, 8, "escape-brace", "a `{` here starts an expression that is never closed", "write \\{ for a literal {"}}},
      {"a < b\n\nc < d\n",
       {{1, 3, "escape-lt", "a `<` here starts a tag", "write \\< for a literal <"},
        {3, 3, "escape-lt", "a `<` here starts a tag", "write \\< for a literal <"}}},
      {"```\n<a\n```\n", {}},
      {"> <A\nb />\n",
       {{1, 3, "syntax", "the tag goes on past the end of its block quote or list item: keep its lines inside it", nullptr}}},
      {"<Chart data={[\n  {\"a\": \"}\"},\n]} />\n", {}},
      {std::string(33, '>') + "\n", {{1, 1, "depth", "this file nests deeper than 32 levels", nullptr}}},
      {"ok\n" + std::string(32, '>') + "\n", {}},
      {"ok\n" + [] {
         std::string s;
         for (int i = 0; i < 33; ++i) s += "1. ";
         return s;
       }() + "x\n",
       {{2, 1, "depth", "this file nests deeper than 32 levels", nullptr}}},
  };
  for (const PassCase& c : cases) {
    std::vector<Problem> problems;
    // The second argument caps the `<` characters of the whole text; the table's texts stay far
    // below it.
    MdxNode root = syntax_pass(c.text, 20000, problems);
    EXPECT_EQ(root.kind, "root");
    // This has to be an ASSERT: the loop below indexes the expected list with the size of the
    // actual one. It ends the whole test, so cases after a mismatch do not run.
    ASSERT_EQ(problems.size(), c.problems.size()) << c.text << (problems.empty() ? "" : problems[0].message);
    for (std::size_t i = 0; i < problems.size(); ++i) {
      const Expected& e = c.problems[i];
      EXPECT_EQ(problems[i].line, e.line) << c.text;
      EXPECT_EQ(problems[i].col, e.col) << c.text;
      EXPECT_EQ(problems[i].rule, e.rule) << c.text;
      EXPECT_EQ(problems[i].message, e.message) << c.text;
      // A null fix becomes an empty optional, so a missing fix and a fix with a text never compare
      // equal.
      EXPECT_EQ(problems[i].fix, e.fix ? std::optional<std::string>(e.fix) : std::nullopt) << c.text;
    }
    // Without this, a pass that gave up without reporting anything would satisfy the cases that
    // expect no problem.
    if (c.problems.empty()) EXPECT_FALSE(root.children.empty()) << c.text;
  }
}

TEST(MdxSyntaxPass, AngleCap) {
  std::string text;
  // Escaped `\<` counts toward the cap too. One on each line brings the text to exactly 20000,
  // which is still accepted.
  for (int i = 0; i < 20000; ++i) text += "\\<\n";
  std::vector<Problem> problems;
  MdxNode root = syntax_pass(text, 20000, problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_FALSE(root.children.empty());
  text += "x\n\\<\n";
  root = syntax_pass(text, 20000, problems);
  ASSERT_EQ(problems.size(), 1u);
  // The problem names the line of the first `<` over the cap with column 1, though the character
  // itself stands in column 2. The tree comes back empty.
  EXPECT_EQ(problems[0], problem(20002, 1, "cap", "this file has more than 20000 \"<\" characters", "split it into smaller files"));
  EXPECT_TRUE(root.children.empty());
}

TEST(MdxSyntaxPass, TooManyNodesIsReportedOnce) {
  std::string text;
  // Each paragraph holds an emphasis, so even at two parts apiece this makes 600000, well over the
  // 400000 of the message.
  for (int i = 0; i < 300000; ++i) text += "*a*\n\n";
  std::vector<Problem> problems;
  MdxNode root = syntax_pass(text, 20000, problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].rule, "cap");
  EXPECT_EQ(problems[0].message, "the text holds more than 400000 parts");
  EXPECT_EQ(problems[0].fix, "split it into smaller files");
  EXPECT_TRUE(root.children.empty());
}

TEST(MdxSyntaxPass, AttemptsAndRepeats) {
  // Small texts: up to 101 problems.
  std::string many;
  // 150 separate problems, more than the pass will report, so the count below is set by its
  // ceiling and not by the text.
  for (int i = 0; i < 150; ++i) many += "a < b\n\n";
  std::vector<Problem> problems;
  syntax_pass(many, 100000, problems);
  EXPECT_EQ(problems.size(), 101u);
  // Three MiB: 8388608 / size is 2, so four attempts.
  std::string big;
  // Six problems in a text of 42 + 3145728 + 1 = 3145771 bytes. The quotient of about 2.67 is cut
  // to 2. Only four of the six are reported, which shows that the attempts ran out before the
  // problems did.
  for (int i = 0; i < 6; ++i) big += "a < b\n\n";
  big += std::string(3 * 1024 * 1024, 'x') + "\n";
  // The pass appends, so the 101 entries of the run before would otherwise be counted again.
  problems.clear();
  syntax_pass(big, 100000, problems);
  EXPECT_EQ(problems.size(), 4u);
  // The problem before equals the new one: the pass stops.
  problems.assign(1, problem(1, 3, "escape-lt", "a `<` here starts a tag", "write \\< for a literal <"));
  // The same text gives this problem once when the list starts empty. Here the list already ends
  // with it, so nothing is added, and the empty tree tells this stop from a reading that
  // succeeded.
  MdxNode root = syntax_pass("a < b\n", 20000, problems);
  EXPECT_EQ(problems.size(), 1u);
  EXPECT_TRUE(root.children.empty());
}

TEST(MdxSyntaxPass, TreeFromTheReading) {
  std::vector<Problem> problems;
  MdxNode root = syntax_pass("---\nk: v\n---\n\nimport {A} from \"@rez/mdx\"\n\n# T\n\n<Tabs.Tab label=\"a\" {...b}>\n[x](/u) `c`\n</Tabs.Tab>\n\n```js meta\nx\n```\n", 20000, problems);
  ASSERT_TRUE(problems.empty());
  // Front matter, import, heading, element and code block, in source order. The ASSERT keeps the
  // indexing below inside the list.
  ASSERT_EQ(root.children.size(), 5u);
  EXPECT_EQ(root.children[0].kind, "yaml");
  EXPECT_EQ(root.children[0].value, "k: v");
  EXPECT_EQ(root.children[1].kind, "mdxjsEsm");
  // The heading has no kind of its own in this tree and comes out as `other`, as the inline code
  // does further down.
  EXPECT_EQ(root.children[2].kind, "other");
  const MdxNode& el = root.children[3];
  EXPECT_EQ(el.kind, "mdxJsxFlowElement");
  EXPECT_EQ(el.name, "Tabs.Tab");
  EXPECT_EQ(el.start_line, 9u);
  ASSERT_EQ(el.attributes.size(), 2u);
  EXPECT_EQ(el.attributes[0].value_kind, JsxAttribute::ValueKind::Literal);
  EXPECT_EQ(el.attributes[1].kind, JsxAttribute::Kind::Expression);
  // at() throws when a child is missing, and the test then fails instead of reading past the end.
  const MdxNode& para = el.children.at(0);
  EXPECT_EQ(para.kind, "paragraph");
  EXPECT_EQ(para.children.at(0).kind, "link");
  EXPECT_EQ(para.children.at(0).url, "/u");
  // Child 1 is the space between the link and the code span, so the span is child 2. Its text `c`
  // is not kept as a value.
  EXPECT_EQ(para.children.at(2).kind, "other");
  EXPECT_FALSE(para.children.at(2).value.has_value());
  EXPECT_EQ(root.children[4].kind, "code");
  EXPECT_EQ(root.children[4].lang, "js");
  EXPECT_EQ(root.children[4].meta, "meta");
}

TEST(MdxSyntaxPass, ExpressionProbe) {
  using mdast::ExpressionKind;
  using mdast::HookAnswer;
  // The probe counts its NotYet answers across calls, so what ran earlier in the process must not
  // leak into this test.
  reset_expression_probe();
  // Nothing but comments or white space is an error where a value or a spread is required. The two
  // bytes of the next call are a no-break space in UTF-8, which counts as white space here. An
  // empty body is accepted.
  EXPECT_EQ(expression_probe(" /* c */ // x", ExpressionKind::AttributeValue).answer, HookAnswer::Error);
  EXPECT_EQ(expression_probe("\xC2\xA0", ExpressionKind::AttributeSpread).answer, HookAnswer::Error);
  EXPECT_EQ(expression_probe("", ExpressionKind::Body).answer, HookAnswer::Ok);
  // NotYet tells the reader that the `}` it stopped at may not be the end, because a comment, a
  // bracket or a string is still open.
  EXPECT_EQ(expression_probe("/* open", ExpressionKind::AttributeValue).answer, HookAnswer::NotYet);
  EXPECT_EQ(expression_probe("a(b", ExpressionKind::Body).answer, HookAnswer::NotYet);
  EXPECT_EQ(expression_probe("\"a", ExpressionKind::Body).answer, HookAnswer::NotYet);
  // Brackets inside quotes or a template text are not counted, so this one is complete.
  EXPECT_EQ(expression_probe("'}' + `{`", ExpressionKind::Body).answer, HookAnswer::Ok);
  // Only the final sum matters, not the order: `)` takes it to -1 and `(` brings it back to 0.
  EXPECT_EQ(expression_probe("a)(", ExpressionKind::Body).answer, HookAnswer::Ok);  // balance 0
  reset_expression_probe();
  // After 200 NotYet answers the probe says Ok to the same open bracket. That bounds how often a
  // text full of open braces can make the reader look further.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(expression_probe("[", ExpressionKind::Body).answer, HookAnswer::NotYet);
  EXPECT_EQ(expression_probe("[", ExpressionKind::Body).answer, HookAnswer::Ok);
  reset_expression_probe();
  EXPECT_EQ(expression_probe("[", ExpressionKind::Body).answer, HookAnswer::NotYet);
}

TEST(MdxSyntaxPass, TextHelpers) {
  // CRLF, a lone CR and LF each end one line, and a final line break leaves an empty last line. An
  // empty text still has one line.
  EXPECT_EQ(line_views("a\r\nb\rc\n"), (std::vector<std::string_view>{"a", "b", "c", ""}));
  EXPECT_EQ(line_views(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(closing_tag_for("<>"), "</>");
  EXPECT_EQ(closing_tag_for("<Callout>"), "</Callout>");
  EXPECT_EQ(closing_tag_for("<Tabs.Tab a=\"1\">"), "</Tabs.Tab>");
  EXPECT_EQ(closing_tag_for("<br/>"), "</br>");
  // Reading stops after the second number at `)` or `-`, so a range gives its start. A missing
  // number, a third `:` part or a leading letter gives none.
  EXPECT_EQ(parse_line_col("3:7) rest"), std::make_pair(std::uint64_t{3}, std::uint64_t{7}));
  EXPECT_EQ(parse_line_col("12:1-12:4"), std::make_pair(std::uint64_t{12}, std::uint64_t{1}));
  EXPECT_FALSE(parse_line_col(":7"));
  EXPECT_FALSE(parse_line_col("3:"));
  EXPECT_FALSE(parse_line_col("3:7:9"));
  EXPECT_FALSE(parse_line_col("x3:7"));
  std::string text = "ab <c\nd \\{ e\n";
  LineIndex index(text);
  EXPECT_EQ(find_opener(text, 5, '<', index), std::make_pair(std::uint64_t{1}, std::uint64_t{4}));
  EXPECT_FALSE(find_opener(text, 7, '<', index));  // the next line has none
  EXPECT_FALSE(find_opener(text, 12, '{', index));  // escaped
  EXPECT_EQ(find_opener(text, 99, '<', index), std::nullopt);
  // The quoted character, its code point and the position at the end are dropped. `U+12G4` is not
  // hexadecimal and `(note)` is not a position, so that message below stays whole.
  EXPECT_EQ(plain_parser_message("Unexpected character `!` (U+0021) before name, expected a letter (1:2)"),
            "Unexpected character before name, expected a letter");
  EXPECT_EQ(plain_parser_message("Unexpected character U+00A0 in x (3:7-3:9)"), "Unexpected character in x");
  EXPECT_EQ(plain_parser_message("a (U+12G4) b (note)"), "a (U+12G4) b (note)");
  EXPECT_EQ(plain_parser_message("the tag `<a` holds `%`"), "the tag `<a` holds `%`");
}

TEST(MdxSyntaxPass, ParseMdxReadsWithTheHooks) {
  // The first `}` sits inside a string. The hook makes the reader go on to the next one, so the
  // attribute's value is the whole quoted text.
  ParseOutcome ok = parse_mdx("import x from 'y'\n\n<A b={\"}\"} />\n", mdx_options(true));
  ASSERT_EQ(ok.kind, ParseOutcome::Kind::Ok);
  EXPECT_EQ(ok.tree->children.at(1).attributes.at(0).value, "\"}\"");
  ParseOutcome bad = parse_mdx("<A b={ } />\n", mdx_options(true));
  ASSERT_EQ(bad.kind, ParseOutcome::Kind::Failed);
  EXPECT_EQ(bad.error.kind, mdast::ErrorKind::EmptyExpression);
  // With false, the line of `=` does not turn `T` into a heading; both lines stay one paragraph.
  ParseOutcome no_setext = parse_mdx("T\n===\n", mdx_options(false));
  ASSERT_EQ(no_setext.kind, ParseOutcome::Kind::Ok);
  EXPECT_EQ(no_setext.tree->children.at(0).type, "paragraph");
}

// Hostile texts through the whole pass: each within the bound, with at most
// the problems the pass allows, and never a crash. The bound is 2 s, or, on
// a machine slow at the moment, four times the pass over a plain text of
// the same size measured just before (the floor pays the same reading).
TEST(MdxSyntaxPass, HostileTextsStayBounded) {
  std::string items;
  for (int i = 0; i < 5000; ++i) items += "- ";
  items += "x\n";
  std::string deep_items;
  // Each item is indented two spaces more than the one before, so the list nests 300 deep.
  for (int i = 0; i < 300; ++i) deep_items += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- a\n";
  std::string tags;
  for (int i = 0; i < 10000; ++i) tags += "<A>\n";
  std::string emphasis = std::string(3000, '*') + "a" + std::string(3000, '*') + "\n";
  std::string random_bytes(1536 * 1024, '\0');
  std::uint32_t x = 12345;
  for (char& c : random_bytes) {
    // A fixed seed gives the same bytes on each run, and unsigned overflow wraps by definition.
    // The byte is taken from bits 16 to 23.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  std::string small_marks;
  for (int i = 0; i < 400000; ++i) small_marks += "*a* ";
  std::string marked_paragraphs;
  for (int i = 0; i < 300000; ++i) marked_paragraphs += "*a*\n\n";
  const std::string texts[] = {
      small_marks, marked_paragraphs, std::string(5000, '>') + " x\n", items, deep_items, tags, std::string(30000, '[') + "\n",
      std::string(100000, '{') + "\n", emphasis, random_bytes,
  };
  auto timed = [](const std::string& text, std::vector<Problem>& problems) {
    auto start = std::chrono::steady_clock::now();
    syntax_pass(text, 20000, problems);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (const std::string& t : texts) {
    // Whole lines are added until the plain text is at least as long as the hostile one, so the
    // floor is never measured on less text.
    std::string plain;
    while (plain.size() < t.size()) plain += "Plain words of a paragraph.\n";
    // Each run gets a fresh list, since an entry left over from another run could make the pass
    // stop early.
    std::vector<Problem> floor_problems, problems;
    const double floor_ms = timed(plain, floor_problems);
    const double ms = timed(t, problems);
    // The larger bound holds: at a time scale of 1, a floor of 600 ms allows 2400 ms, while one of
    // 100 ms still allows 2000.
    EXPECT_LT(ms, std::max(2000.0 * testing::kTimeScale, 4.0 * floor_ms)) << t.substr(0, 30);
    EXPECT_LE(problems.size(), 101u);
  }
}

}  // namespace
}  // namespace rez::mdx_check

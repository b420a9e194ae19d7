// The whole check of a text: the size limit, the byte-order mark, the
// order and cut of the problems, what the report hands back, and hostile
// nesting on the checker's own thread.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "ui/mdx_check/check.hpp"

namespace rez::mdx_check {
namespace {

// Renders the first problem as "line:col rule message", with " | fix" added only when there is a
// fix, so one string comparison covers every field. An empty report gives "", which also makes it
// usable as the failure text of an assertion.
std::string first_of(const CheckReport& r) {
  if (r.problems.empty()) return "";
  const Problem& p = r.problems[0];
  return std::to_string(p.line) + ":" + std::to_string(p.col) + " " + p.rule + " " + p.message +
         (p.fix ? " | " + *p.fix : std::string());
}

TEST(MdxCheckDriver, SizeByteOrderMarkAndTheIssuesExamples) {
  const MdxContract& c = contract();
  const CheckReport calout = check_text("<Calout />\n");
  ASSERT_EQ(calout.problems.size(), 1u);
  EXPECT_EQ(first_of(calout), "1:1 unknown-component unknown component `Calout`, did you mean `Callout`? | write `Callout`");
  EXPECT_TRUE(check_text("# Fine\n\n<Callout type=\"tip\">ok</Callout>\n").problems.empty());
  EXPECT_TRUE(check_text("").problems.empty());

  // 2097153 is 2 MiB plus one byte, the smallest size that must be refused. Dropping one character
  // below gives exactly 2097152, which must still be let through.
  const std::string over(2097153, 'a');
  const CheckReport big = check_source(over, c, std::nullopt, {});
  ASSERT_EQ(big.problems.size(), 1u);
  EXPECT_EQ(first_of(big), "1:1 size the file is 2097153 bytes; the limit is 2097152 bytes | split it into smaller files");
  const CheckReport at_limit = check_source(std::string_view(over).substr(1), c, std::nullopt, {});
  // Only the absence of the size rule is asserted, since this text may draw problems of other
  // rules.
  for (const auto& p : at_limit.problems) EXPECT_NE(p.rule, "size");

  const CheckReport bom = check_text("\xEF\xBB\xBF<Calout />\n<Calout />\n");
  ASSERT_EQ(bom.problems.size(), 2u);
  EXPECT_EQ(bom.problems[0].col, 2u);
  EXPECT_EQ(bom.problems[1].line, 2u);
  EXPECT_EQ(bom.problems[1].col, 1u);
}

TEST(MdxCheckDriver, ProblemsSortedCutAndTheReportsOtherParts) {
  std::string text;
  // Each line holds one unknown component, so 150 lines give 150 problems, one per line. That is
  // why the line numbers below can be compared with a strict less-than.
  for (int i = 0; i < 150; ++i) text += (i % 2 ? "<Calout />\n" : "<Zzzzqqq />\n");
  const CheckReport r = run_checks(text, contract(), std::nullopt, {});
  ASSERT_EQ(r.problems.size(), 100u);
  for (std::size_t i = 1; i < r.problems.size(); ++i) EXPECT_LT(r.problems[i - 1].line, r.problems[i].line);
  EXPECT_EQ(r.problems.back().line, 100u);

  const CheckReport fm = check_text(
      "---\ntitle: Sales\n---\n\n```csv data=sales\nname,amount\na,1\n```\n\n<Callout type=\"tip\">ok</Callout>\n");
  EXPECT_TRUE(fm.problems.empty()) << first_of(fm);
  EXPECT_EQ(json::write(json::Value(fm.frontmatter)), R"({"title":"Sales"})");
  ASSERT_EQ(fm.data_blocks.size(), 1u);
  EXPECT_EQ(fm.data_blocks[0].id, "sales");
  EXPECT_EQ(fm.data_blocks[0].line, 5u);

  const CheckReport stopped = stopped_report();
  EXPECT_EQ(first_of(stopped), "1:1 syntax this file could not be checked: the checker stopped on it");
  EXPECT_TRUE(stopped.frontmatter.empty());
}

// A paragraph of JSX elements and expressions alone becomes them, as flow
// nodes; one with words beside them stays, and so does its element.
TEST(MdxCheckDriver, ParagraphsOfJsxAloneAreUnravelled) {
  const auto leaf = [](std::string kind, std::string value = "") {
    MdxNode n;
    n.kind = std::move(kind);
    // An empty argument leaves the value unset, which is not the same as a value that is an empty
    // string.
    if (!value.empty()) n.value = std::move(value);
    return n;
  };
  MdxNode alone = leaf("paragraph");
  alone.children = {leaf("mdxJsxTextElement"), leaf("text", " \t"), leaf("mdxTextExpression", "1")};
  MdxNode mixed = leaf("paragraph");
  mixed.children = {leaf("text", "Hello "), leaf("mdxJsxTextElement")};
  MdxNode quote = leaf("other");
  // A copy of the same paragraph one level down shows that the replacement reaches nested nodes
  // too.
  quote.children = {alone};
  MdxNode root = leaf("root");
  root.children = {alone, mixed, quote, leaf("paragraph")};
  unravel_jsx_paragraphs(root);
  std::string kinds;
  for (const auto& c : root.children) kinds += c.kind + " ";
  // Four children become five: the first paragraph gives way to its element and expression, and
  // its blank text is dropped. The paragraph with words stays at index 2, the nested parent moves
  // to index 3, and the paragraph without children is kept.
  EXPECT_EQ(kinds, "mdxJsxFlowElement mdxFlowExpression paragraph other paragraph ");
  EXPECT_EQ(root.children[2].children[1].kind, "mdxJsxTextElement");
  EXPECT_EQ(root.children[3].children.size(), 2u);
  EXPECT_EQ(root.children[3].children[0].kind, "mdxJsxFlowElement");
}

// Texts that nest far past every limit: each check ends with a report on
// its own thread; none brings the test down.
TEST(MdxCheckDriver, HostileNestingEndsWithAReport) {
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<std::string> hostile = {
      repeat(">", 5000) + " x\n", repeat("- ", 5000) + "x\n", repeat("<A>", 10000), repeat("[", 30000), repeat("{", 100000),
      repeat("*", 3000) + "x" + repeat("*", 3000) + "\n", repeat("<Callout>", 300) + "\n",
  };
  for (const auto& text : hostile) {
    const CheckReport r = check_text(text);
    // What each text reports is left open; the test asks only that every check returns and keeps
    // to the cut of 100.
    EXPECT_LE(r.problems.size(), 100u);
  }
}

}  // namespace
}  // namespace rez::mdx_check

// The driver's steps on the state and the trees alone: edits merged and
// applied, readable words compared, and the files that stay Markdown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/mdast/mdast.hpp"
#include "ui/mdx_check/contract.hpp"
#include "ui/mdx_convert/steps.hpp"

namespace rez::mdx_convert {
namespace {

// The state keeps a reference to its contract, so this one lives at namespace scope and outlasts
// each state built in the tests.
const mdx_check::MdxContract kNoTags;

TEST(MdxConvertSteps, EditsAppliedInOrderAndOverlapsReported) {
  ConvertState st("0123456789\nabc", kNoTags);
  // Added out of order on purpose: the expected text comes out right only if the edits are sorted
  // first.
  st.edit(6, 8, "X");
  st.edit(1, 3, "AB");
  st.edit(2, 4, "no");  // starts inside the one before
  // An insertion: it covers no byte and lands between "3" and "4". The dropped edit before it must
  // not have moved the cursor past 4.
  st.edit(4, 4, "+");
  // The line feed sits at offset 10, so this deletes the "a" that opens the second line.
  st.edit(11, 12, "");
  EXPECT_EQ(apply_edits(st), "0AB3+45X89\nbc");
  ASSERT_EQ(st.unconverted.size(), 1u);
  EXPECT_EQ(st.unconverted[0].line, 1u);
  EXPECT_EQ(st.unconverted[0].what, "an edit");
  EXPECT_EQ(st.unconverted[0].why, "two fixes met in the same place; the second was not made");
}

TEST(MdxConvertSteps, FirstLettersMergedIntoTheEditOfTheirStart) {
  ConvertState st("import {x}\n\nexport y\n", kNoTags);
  st.edit(0, 10, "import \\{x}");
  // Offset 0 already has an edit, whose "i" becomes the reference. Offset 12, just past ten
  // characters and two line feeds, has none, so a one-byte edit is added for the "e".
  st.first_letters = {{0, "&#105;"}, {12, "&#101;"}};
  merge_first_letters(st);
  EXPECT_EQ(apply_edits(st), "&#105;mport \\{x}\n\n&#101;xport y\n");
  // An empty replacement at that start takes no letter: the byte is replaced.
  ConvertState empty("export x", kNoTags);
  // An edit that neither covers nor writes anything. It shares its start with the letter's own
  // edit but ends earlier, so it sorts first and does not block it.
  empty.edit(0, 0, "");
  empty.first_letters = {{0, "&#101;"}};
  merge_first_letters(empty);
  EXPECT_EQ(apply_edits(empty), "&#101;xport x");
}

TEST(MdxConvertSteps, ReadableWordsCompared) {
  // U+00A0 and U+3000 take several bytes each, so they test the decoding branch rather than the
  // ASCII one.
  EXPECT_EQ(words_of("  a\tb\u00A0c\n\u3000d  "), (std::vector<std::string_view>{"a", "b", "c", "d"}));
  EXPECT_EQ(text_difference("a b c", "a  b\nc "), std::nullopt);
  EXPECT_EQ(text_difference("ab c", "a bc"), std::nullopt);  // only where words break
  // The result ends where the original goes on; its excerpt simply stops there.
  EXPECT_EQ(text_difference("one two", "one"), "the original reads `onetwo` where the result reads `one`");
  const std::string long_a = "The quick brown fox jumps over the lazy dog and keeps on running far away from here";
  const std::string long_b = "The quick brown fox jumps over the lazy cat and keeps on running far away from here";
  // Joined: "Thequickbrownfoxjumpsoverthelazydog...": the difference is at
  // character 32; the excerpts start 20 before it and hold 60 at most.
  EXPECT_EQ(text_difference(long_a, long_b),
            "the original reads `nfoxjumpsoverthelazydogandkeepsonrunningfarawayfromhere` where the result reads "
            "`nfoxjumpsoverthelazycatandkeepsonrunningfarawayfromhere`");
  // The two letters differ only in their second byte, at offset 101. Stepping back gives character
  // 100, so the excerpt starts at 80 and holds 20 + 1 + 39 = 60 characters.
  const std::string wide_a = std::string(100, 'x') + "é" + std::string(100, 'y');
  const std::string wide_b = std::string(100, 'x') + "ü" + std::string(100, 'y');
  EXPECT_EQ(text_difference(wide_a, wide_b), "the original reads `" + std::string(20, 'x') + "é" +
                                                 std::string(39, 'y') + "` where the result reads `" +
                                                 std::string(20, 'x') + "ü" + std::string(39, 'y') + "`");
}

// Sets no position: collect_text() reads just the type, the value and the children.
mdast::Node steps_leaf(std::string type, std::optional<std::string> value = std::nullopt) {
  mdast::Node n;
  n.type = std::move(type);
  n.value = std::move(value);
  return n;
}

TEST(MdxConvertSteps, ReadableTextOfEachKind) {
  mdast::Node p = steps_leaf("paragraph");
  p.children = {steps_leaf("text", "a"), steps_leaf("inlineCode", "b"),
                steps_leaf("break"),     steps_leaf("html", "<b>c</b><!-- no -->"),
                steps_leaf("image"),     steps_leaf("mdxTextExpression", "x"),
                steps_leaf("text", "d")};
  mdast::Node root = steps_leaf("root");
  root.children = {steps_leaf("yaml", "k: v"), p, steps_leaf("code", "e"), steps_leaf("definition")};
  std::string out;
  collect_text(root, out);
  // Each child adds one space even when it is silent. Between "b" and "c" that makes three: one
  // after "b", one for the break itself and one after the break. The leading space comes from the
  // yaml node.
  EXPECT_EQ(out, " a b   c   d   e   ");
}

TEST(MdxConvertSteps, FilesThatStayMarkdown) {
  const std::string name = "other software reads this file by its .md name (D02)";
  const std::string place =
      "another program reads this file by its .md name and place (.claude/commands, .claude/rules, .github, ...; D02)";
  const std::string agents = "Claude Code reads .claude/agents/*.md by that name (D02)";
  // The rows cover back-slashes, upper and lower case, and a path that matches by both name and
  // place. The rows without a reason show that folder names are case-sensitive and that the whole
  // file name must match, not just its beginning.
  const struct {
    std::string_view path;
    std::optional<std::string> reason;
  } cases[] = {
      {"docs\\readme.md", name},
      {"docs\\README.md", name},
      {"README.md", name},
      {"x/copilot-instructions.md", name},
      {".github/pull_request_template.md", name},
      {".github/notes.md", place},
      {"a/.claude/commands/go.md", place},
      {".cursor\\rules\\x.md", place},
      {"team/.claude/agents/reviewer.md", agents},
      {".Claude/Agents/x.md", std::nullopt},
      {"docs/readme.mdx", std::nullopt},
      {"readme.md.bak", std::nullopt},
      {"docs/guide.md", std::nullopt},
  };
  // The path is printed with a failure, as all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(stays_markdown(c.path), c.reason) << c.path;
}

}  // namespace
}  // namespace rez::mdx_convert

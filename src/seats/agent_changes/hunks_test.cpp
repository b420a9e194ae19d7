/*
 * Checks the hunk makers and the diff text against small texts whose line numbers can be worked
 * out by hand. The first test covers grouping, context, shifted positions and the line budget of
 * line_hunks. The second covers the whole-text makers, the reading of counts from JSON, and the
 * two header forms.
 */
#include <gtest/gtest.h>

#include "seats/agent_changes/hunks.hpp"
#include "base/json/parse.hpp"

namespace ac = rez::agent_changes;

namespace {

// Line i reads "line i", or "changed i" for the chosen one. The default 0 matches no line, so
// nothing is changed.
std::string numbered(int n, int changed = 0) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i == changed ? "changed " : "line ") + std::to_string(i) + "\n";
  return s;
}

TEST(ChangeHunks, LineHunksWithContextAndBudget) {
  EXPECT_TRUE(ac::line_hunks("a\nb\n", "a\nb\n").empty());
  EXPECT_EQ(ac::unified_diff("p", false, {}).text, "--- a/p\n+++ b/p\n");
  auto one = ac::line_hunks(numbered(100), numbered(100, 51));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].lines.size(), 8u);
  EXPECT_EQ(one[0].oldStart, 48u);
  EXPECT_EQ(one[0].newStart, 48u);
  EXPECT_EQ(one[0].oldLines, 7u);
  EXPECT_EQ(one[0].newLines, 7u);
  EXPECT_EQ(one[0].lines[3], "-line 51");
  EXPECT_EQ(one[0].lines[4], "+changed 51");
  // Changes six lines apart share a hunk; seven apart do not.
  std::string twice = numbered(40);
  auto near = ac::line_hunks(numbered(40), [] {
    std::string s = numbered(40, 10);
    return s.replace(s.find("line 17\n"), 8, "changed 17\n");
  }());
  EXPECT_EQ(near.size(), 1u);
  auto far = ac::line_hunks(numbered(40), [] {
    std::string s = numbered(40, 10);
    return s.replace(s.find("line 18\n"), 8, "changed 18\n");
  }());
  EXPECT_EQ(far.size(), 2u);
  // An insertion shifts the new side of later hunks.
  auto ins = ac::line_hunks(numbered(40), "new\n" + numbered(40, 30));
  ASSERT_EQ(ins.size(), 2u);
  EXPECT_EQ(ins[1].oldStart, 27u);
  EXPECT_EQ(ins[1].newStart, 28u);
  // A change past the budget is dropped with everything after it.
  std::string big_old, big_new;
  for (int i = 0; i < 25000; ++i) {
    big_old += "x" + std::to_string(i) + "\n";
    big_new += "y" + std::to_string(i) + "\n";
  }
  // Every line differs, so it is one hunk of 50000 lines against a budget of 20000.
  EXPECT_TRUE(ac::line_hunks(big_old, big_new).empty());
}

TEST(ChangeHunks, WholeTextFormsJsonAndDiffText) {
  auto r = ac::replace_hunk("x\n", "y");
  // The newline ending "x\n" leaves an empty last piece, hence the lone "-" and 2 old lines.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"-x", "-", "+y"}));
  EXPECT_EQ(r.oldLines, 2u);
  EXPECT_EQ(r.newLines, 1u);
  auto added = ac::added_file_hunks("a\nb\n");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].lines, (std::vector<std::string>{"+a", "+b"}));
  EXPECT_EQ(added[0].newStart, 1u);
  EXPECT_EQ(added[0].newLines, 2u);
  EXPECT_TRUE(ac::added_file_hunks("").empty());
  const std::pair<const char*, std::uint32_t> counts[] = {
      {R"({"lines":["+a"],"oldStart":-3})", 0}, {R"({"lines":["+a"],"oldStart":2.5})", 0},
      {R"({"lines":["+a"],"oldStart":5000000000})", 4294967295u}, {R"({"lines":["+a"],"oldStart":"7"})", 0},
      {R"({"lines":["+a"],"oldStart":7})", 7}};
  for (const auto& [text, want] : counts) {
    auto h = ac::hunk_from_json(rez::json::parse(text).value());
    ASSERT_TRUE(h) << text;
    EXPECT_EQ(h->oldStart, want) << text;
  }
  EXPECT_FALSE(ac::hunk_from_json(rez::json::parse(R"({"lines":[]})").value()));
  // The list is not empty, but it holds no string, so no line is left for a hunk.
  EXPECT_FALSE(ac::hunk_from_json(rez::json::parse(R"({"lines":[1,2]})").value()));
  auto d = ac::unified_diff("n.txt", true, {ac::ChangeHunk{{"+a", "-b", " c"}, 0, 0, 0, 0}});
  EXPECT_EQ(d.text, "--- /dev/null\n+++ b/n.txt\n@@ @@\n+a\n-b\n c\n");
  EXPECT_EQ(d.added, 1u);
  EXPECT_EQ(d.removed, 1u);
  auto e = ac::unified_diff("p", false, added);
  // The hunk comes from added_file_hunks, yet the header names a/p: the flag decides, not the
  // hunk. Two nonzero numbers are enough for the full "@@" line.
  EXPECT_EQ(e.text, "--- a/p\n+++ b/p\n@@ -0,0 +1,2 @@\n+a\n+b\n");
}

}  // namespace

#include "sync/text_merge/text_merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace rez::merge_text {
namespace {

// "abc" -> "a\nb\nc\n": one letter per line keeps the cases readable.
std::string L(std::string_view letters) {
  std::string s;
  for (char c : letters) {
    s += c;
    s += '\n';
  }
  return s;
}

struct Case {
  const char* name;
  std::string base, ours, theirs;
  bool prefer_theirs;
  std::string want;
  bool conflicted;
};

TEST(TextMerge, ThreeWayCases) {
  const Case cases[] = {
      {"both sides change different lines", L("abc"), L("Abc"), L("abC"), false, L("AbC"), false},
      {"same line, ours preferred", L("abc"), L("aBc"), L("aXc"), false, L("aBc"), true},
      {"same line, theirs preferred", L("abc"), L("aBc"), L("aXc"), true, L("aXc"), true},
      {"identical change on both sides", L("abc"), L("aBc"), L("aBc"), false, L("aBc"), false},
      {"identical change inside a larger text", L("abcdef"), L("aBcdeF"), L("aBcdef"), true,
       L("aBcdeF"), false},
      {"adjacent lines", L("abcd"), L("aBcd"), L("abCd"), false, L("aBCd"), false},
      {"different insertions at one place", L("ac"), L("abc"), L("axc"), true, L("axc"), true},
      {"delete against change, ours preferred", L("abc"), L("ac"), L("aXc"), false, L("ac"), true},
      {"delete against change, theirs preferred", L("abc"), L("ac"), L("aXc"), true, L("aXc"),
       true},
      {"empty base, two new texts", "", L("xy"), L("z"), false, L("xy"), true},
      {"last line without line feed changed on one side", "a\nb", "a\nB", "A\nb", false, "A\nB",
       false},
      {"only one side drops the final line feed", "a\nb\nc\n", "A\nb\nc\n", "a\nb\nc", false,
       "A\nb\nc", false},
      {"base equals ours gives theirs", L("abc"), L("abc"), L("xyz"), false, L("xyz"), false},
      // An insertion touching the other side's change is part of it: the
      // two versions clash, and what both added is not taken twice.
      {"insertion right before a change on the other side", L("abc"), L("axbc"), L("aBc"), false,
       L("axbc"), true},
      {"insertion after a change beside the same line put in", L("ABC"), L("ABXC"), L("ATXC"), false,
       L("ABXC"), true},
      {"the same, theirs preferred", L("ABC"), L("ABXC"), L("ATXC"), true, L("ATXC"), true},
      {"insertion at a change's first line beside the same line put in", L("abc"), L("aXbc"),
       L("aXBc"), false, L("aXbc"), true},
      {"insertion inside a stretch the other side deleted", L("abcd"), L("abXcd"), L("ad"), true,
       L("ad"), true},
      {"carriage return makes a line differ", "a\r\nb\n", "a\nb\n", "a\r\nB\n", false,
       "a\nB\n", false},
      {"losing side's whole region is dropped", L("abcd"), L("aBCd"), L("aXcd"), false, L("aBCd"),
       true},
  };
  for (const auto& c : cases) {
    auto got = merge(c.base, c.ours, c.theirs, c.prefer_theirs);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.conflicted, c.conflicted) << c.name;
  }
}

TEST(TextMerge, MergingAResultAgainWithEitherSideGivesItBack) {
  // A merge that took lines twice would take them again on every further
  // merge with a side.
  const struct {
    std::string base, ours, theirs;
  } cases[] = {
      {L("ABC"), L("ABXC"), L("ATXC")},
      {L("abc"), L("aXbc"), L("aXBc")},
  };
  for (const auto& c : cases) {
    for (bool prefer_theirs : {false, true}) {
      const std::string result = merge(c.base, c.ours, c.theirs, prefer_theirs).text;
      for (const std::string& side : {c.ours, c.theirs}) {
        EXPECT_EQ(merge(c.base, result, side, false).text, result) << c.ours << "/" << c.theirs;
        EXPECT_EQ(merge(c.base, side, result, true).text, result) << c.ours << "/" << c.theirs;
      }
    }
  }
}

TEST(TextMerge, DiffRoundTripsOnRandomTexts) {
  // Whatever alignment the diff picks, applying it must give the other text,
  // and a merge against an unchanged side must give the changed side.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> letter(0, 4), len(0, 30), op(0, 3);
  for (int round = 0; round < 300; ++round) {
    std::string base, other;
    for (int i = len(gen); i > 0; --i) base += L(std::string(1, char('a' + letter(gen))));
    for (auto l : split_lines(base)) {
      switch (op(gen)) {
        case 0: break;  // drop
        case 1: other += std::string(1, char('a' + letter(gen))) + "\n"; break;
        default: other += l;
      }
      if (op(gen) == 0) other += "n\n";
    }
    const auto b = split_lines(base), o = split_lines(other);
    const auto hunks = diff_lines(b, o);
    const auto applied = apply_hunks(b, 0, b.size(), hunks);
    std::string joined;
    for (auto l : applied) joined += l;
    ASSERT_EQ(joined, other) << "base:\n" << base << "other:\n" << other;
    for (std::size_t i = 1; i < hunks.size(); ++i)
      ASSERT_LE(hunks[i - 1].base_end, hunks[i].base_start);
    EXPECT_EQ(merge(base, other, base + "", false).text, other);
  }
}

// Lines changed by a diff: base lines replaced plus other lines put in.
std::size_t edit_size(std::span<const Line> base, std::span<const Line> other) {
  std::size_t changed = 0;
  for (const auto& h : diff_lines(base, other)) changed += (h.base_end - h.base_start) + h.lines.size();
  return changed;
}

TEST(TextMerge, DiffFindsShortestEditScripts) {
  {
    const std::string base = L("abcabba"), other = L("cbabac");
    EXPECT_EQ(edit_size(split_lines(base), split_lines(other)), 5u);  // Myers' own example
  }
  // Against the longest common subsequence by dynamic programming: a diff is
  // shortest when it changes exactly the lines outside it. Few letters make
  // many repeated lines, where a wrong middle snake shows first.
  std::mt19937 gen(11);
  for (int round = 0; round < 3000; ++round) {
    std::uniform_int_distribution<int> letter(0, 1 + round % 5), len(0, 24);
    std::string base, other;
    for (int i = len(gen); i > 0; --i) base += L(std::string(1, char('a' + letter(gen))));
    for (int i = len(gen); i > 0; --i) other += L(std::string(1, char('a' + letter(gen))));
    const auto b = split_lines(base), o = split_lines(other);
    std::vector<std::vector<std::size_t>> lcs(b.size() + 1, std::vector<std::size_t>(o.size() + 1));
    for (std::size_t i = b.size(); i-- > 0;)
      for (std::size_t j = o.size(); j-- > 0;)
        lcs[i][j] = b[i] == o[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    ASSERT_EQ(edit_size(b, o), b.size() + o.size() - 2 * lcs[0][0]) << "base:\n" << base << "other:\n" << other;
  }
}

TEST(TextMerge, HugeMiddlesBecomeOneChange) {
  // 5,000 x 4,000 differing middle lines exceed the comparison budget: the
  // whole middle is one hunk, so a change elsewhere in it clashes.
  std::string base = "top\n", ours = "top\n";
  for (int i = 0; i < 5000; ++i) base += "b" + std::to_string(i) + "\n";
  for (int i = 0; i < 4000; ++i) ours += (i % 2 ? "b" : "o") + std::to_string(i) + "\n";
  base += "end\n";
  ours += "end\n";
  const auto b = split_lines(base), o = split_lines(ours);
  const auto hunks = diff_lines(b, o);
  ASSERT_EQ(hunks.size(), 1u);
  EXPECT_EQ(hunks[0].base_start, 1u);
  EXPECT_EQ(hunks[0].base_end, 5001u);

  std::string theirs = base;
  theirs.replace(theirs.find("b4999\n"), 6, "T\n");
  auto got = merge(base, ours, theirs, false);
  EXPECT_TRUE(got.conflicted);
  EXPECT_EQ(got.text, ours);
}

TEST(TextMerge, ItemsDropRepeatedIdsAndSortByStamp) {
  json::Value a1 = json::Object{{"id", "a"}, {"hlc", "3"}};
  json::Value b = json::Object{{"id", "b"}, {"hlc", "1"}};
  json::Value a2 = json::Object{{"id", "a"}, {"hlc", "0"}};
  json::Value plain = json::Object{{"hlc", 5}};
  json::Value anon1 = json::Object{{"x", 1}};
  auto got = merge_items({a1, b, a2, plain, anon1});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], plain);  // a numeric "hlc" is no stamp
  EXPECT_EQ(got[1], anon1);
  EXPECT_EQ(got[2], b);
  EXPECT_EQ(got[3], a1);
  EXPECT_EQ(hlc_of(plain), "");
  EXPECT_EQ(hlc_of(json::Value("x")), "");
}

}  // namespace
}  // namespace rez::merge_text

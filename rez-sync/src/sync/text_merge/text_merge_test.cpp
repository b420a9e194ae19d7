#include "base/env/env.hpp"
#include "sync/text_merge/text_merge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <vector>

#include "base/testing/testing.hpp"

extern char** environ;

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
      // Both diffs settle an edit among repeated lines at one place, so the
      // blank line both sides kept is kept.
      {"repeated blank lines, one side without its last line feed", "a\nX\n\n\nY\n",
       "a\nP\nQ\na\n\nY\n", "a\nP\nQ\na\n\nY", false, "a\nP\nQ\na\n\nY", false},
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
      {"a\nX\n\n\nY\n", "a\nP\nQ\na\n\nY\n", "a\nP\nQ\na\n\nY"},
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

// A diff's hunks as "[start,end)+added" for comparing.
std::string hunk_list(std::string_view base, std::string_view other) {
  std::string out;
  for (const auto& h : diff_lines(split_lines(base), split_lines(other)))
    out += "[" + std::to_string(h.base_start) + "," + std::to_string(h.base_end) + ")+" +
           std::to_string(h.lines.size()) + " ";
  return out;
}

TEST(TextMerge, DiffSettlesEditsAmongRepeatedLines) {
  // However the alignment chose between copies of a line, an edit that can
  // slide comes out at one place: as low as it goes, unless it can stand
  // against a change of the other text, where it joins it.
  const struct {
    std::string base, other, want;
  } cases[] = {
      {L("bbabbb"), L("abb"), "[0,2)+0 [5,6)+0 "},    // the b deleted is the last
      {L("ababab"), L("babbab"), "[0,1)+0 [4,4)+1 "},  // the b put in goes after the lower b
      {L("abba"), L("abaaab"), "[2,3)+0 [4,4)+3 "},    // a b moved below the a's
      {L("aaabbb"), L("ba"), "[0,5)+0 [6,6)+1 "},
      {L("aab"), L("bbaaaa"), "[0,0)+4 [2,3)+0 "},
      {"a\nX\n\n\nY\n", "a\nP\nQ\na\n\nY\n", "[1,3)+3 "},  // the lower blank line kept
      {"a\nX\n\n\nY\n", "a\nP\nQ\na\n\nY", "[1,3)+3 [4,5)+1 "},
  };
  for (const auto& c : cases) EXPECT_EQ(hunk_list(c.base, c.other), c.want) << c.base << "->" << c.other;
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

// What `git merge-file -p ours base theirs` made of a case: its text and
// whether it met a conflict.
struct GitMerge {
  std::string text;
  bool conflicted = false;
  bool ran = false;
};

class GitMergeFile {
 public:
  GitMergeFile() { rez::env::set_process("GIT_CONFIG_NOSYSTEM", "1"); }

  GitMerge merge(const std::string& base, const std::string& ours, const std::string& theirs) {
    testing::write_file(dir_ / "base", base);
    testing::write_file(dir_ / "ours", ours);
    testing::write_file(dir_ / "theirs", theirs);
    const auto out = dir_ / "out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{"git", "merge-file", "-p", "ours", "base", "theirs"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    GitMerge r;
    pid_t pid = 0;
    if (posix_spawnp(&pid, "git", &fa, nullptr, args.data(), environ) == 0) {
      int st = 0;
      waitpid(pid, &st, 0);
      // The exit status counts the conflicts; a failure is negative (255).
      if (WIFEXITED(st) && WEXITSTATUS(st) < 128) {
        r.ran = true;
        r.conflicted = WEXITSTATUS(st) > 0;
        r.text = testing::read_file(out);
      }
    }
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }

 private:
  testing::TempDir dir_;
};

// One side of a random case: the base with lines dropped, replaced and put
// in, sometimes without its last line feed.
std::string edit(std::mt19937& gen, const std::vector<std::string>& base, int letters) {
  std::uniform_int_distribution<int> op(0, 9), letter(0, letters - 1);
  auto line = [&] { return std::string(1, char('a' + letter(gen))) + "\n"; };
  std::string out;
  for (const auto& l : base) {
    const int o = op(gen);
    if (o == 0) continue;
    out += o == 1 ? line() : l;
    if (op(gen) < 2) out += line();
  }
  if (op(gen) == 0) out += line();
  if (!out.empty() && op(gen) == 0) out.pop_back();
  return out;
}

// Two hunks of the two sides, each replacing base lines, that only touch.
bool changes_touch(std::span<const LineHunk> ours, std::span<const LineHunk> theirs) {
  for (const auto& o : ours)
    for (const auto& t : theirs)
      if (o.base_start < o.base_end && t.base_start < t.base_end &&
          (o.base_end == t.base_start || t.base_end == o.base_start))
        return true;
  return false;
}

std::string escaped(const std::string& s) {
  std::string r = "\"";
  for (char c : s) r += c == '\n' ? std::string("\\n") : std::string(1, c);
  return r + "\"";
}

TEST(TextMerge, AgreesWithGitMergeFileOnRepeatedLines) {
  // Few letters make many repeated lines, where each diff can choose
  // between copies of a line. Where git merges cleanly the texts must be
  // the same; where git meets a conflict so must the merge, unless the
  // clash is only two changes of base lines that touch (a conflict for git,
  // both applied here).
  GitMergeFile git;
  std::mt19937 gen(20240611);
  int clean = 0, clashes = 0, touching = 0, mismatches = 0;
  std::string first_mismatch;
  for (int round = 0; round < 700; ++round) {
    const int letters = 2 + round % 3;
    std::uniform_int_distribution<int> len(0, 10), letter(0, letters - 1);
    std::vector<std::string> base_lines;
    for (int i = len(gen); i > 0; --i) base_lines.push_back(std::string(1, char('a' + letter(gen))) + "\n");
    std::string base;
    for (const auto& l : base_lines) base += l;
    const std::string ours = edit(gen, base_lines, letters), theirs = edit(gen, base_lines, letters);

    const auto got = merge(base, ours, theirs, false);
    const auto want = git.merge(base, ours, theirs);
    ASSERT_TRUE(want.ran) << "git merge-file did not run";
    std::string fault;
    if (!want.conflicted) {
      ++clean;
      if (got.conflicted || got.text != want.text)
        fault = "git merges cleanly to " + escaped(want.text) + ", the merge gives " + escaped(got.text) +
                (got.conflicted ? " with a conflict" : "");
    } else if (got.conflicted) {
      ++clashes;
    } else {
      const auto b = split_lines(base);
      if (changes_touch(diff_lines(b, split_lines(ours)), diff_lines(b, split_lines(theirs))))
        ++touching;
      else
        fault = "git meets a conflict, the merge none";
    }
    if (!fault.empty() && mismatches++ == 0)
      first_mismatch = "base " + escaped(base) + " ours " + escaped(ours) + " theirs " + escaped(theirs) + ": " + fault;
  }
  EXPECT_EQ(mismatches, 0) << first_mismatch;
  // The cases reach every kind of outcome.
  EXPECT_GT(clean, 150);
  EXPECT_GT(clashes, 150);
  EXPECT_GT(touching, 10);
}

}  // namespace
}  // namespace rez::merge_text

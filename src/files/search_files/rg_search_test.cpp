/*
 * Checks the workspace search from its small parts up to whole walks. The first tests call
 * ranking, line trimming, pattern refusal and ignore-rule parsing directly with fixed inputs. The
 * walk tests build a tree in a temporary folder, run `search` over it and compare the collected
 * hits and statistics. `run_search` is the shared way in when hits matter; tests of stopping and
 * of faults call `search` themselves because they need their own cancel flag, emit or refusal.
 */
#include "files/search_files/rg_search.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "files/search_files/ignore_rules.hpp"

namespace rg = rez::rg_search;
namespace fs = std::filesystem;
using rez::testing::TempDir;
using rez::testing::write_file;

namespace {

// Folds a query word one character at a time, because `name_score` expects its needle already
// folded and folds nothing but the text itself.
std::u32string folded(std::u32string_view w, bool cs = false) {
  std::u32string out;
  for (char32_t c : w) out.push_back(rg::fold_case(c, cs));
  return out;
}

// Scores one entry through a names-only matcher built from the query. A miss comes back as -1, so
// callers can compare numbers instead of unpacking an optional.
std::int32_t entry_score(std::string_view q, std::string_view name, std::string_view rel, std::size_t depth,
                         bool whole_word = false) {
  auto o = rg::default_options(std::string(q), rg::SearchMode::Names);
  o.whole_word = whole_word;
  auto m = rg::name_matcher(o);
  EXPECT_TRUE(m);
  auto s = rg::match_entry(**m, name, rel, depth);
  return s ? *s : -1;
}

struct Collected {
  std::vector<rg::NameHit> names;
  std::vector<rg::ContentHit> content;
};

struct Run {
  Collected got;
  rg::SearchStats stats;
};

// Runs one search whose cancel flag stays down and keeps the hits in the order they were emitted,
// which the ranking test relies on. A failed search fails the test and leaves the statistics at
// their defaults.
Run run_search(const std::vector<rg::SearchRoot>& roots, const rg::SearchOptions& o, rg::Refusal refuse = {}) {
  Run r;
  std::mutex mu;
  std::atomic<bool> cancel{false};
  auto res = rg::search(roots, o, refuse, cancel, [&](const rg::SearchEvent& e) {
    // The walk has several threads, so the two vectors are filled under a lock.
    std::lock_guard lk(mu);
    if (auto* n = std::get_if<rg::NameHit>(&e)) r.got.names.push_back(*n);
    if (auto* c = std::get_if<rg::ContentHit>(&e)) r.got.content.push_back(*c);
    return true;
  });
  EXPECT_TRUE(res) << (res ? "" : res.error().message);
  if (res) r.stats = *res;
  return r;
}

// `files` files holding "zz" spread over `folders` folders under `at`.
fs::path zz_tree(const fs::path& at, int files, int folders) {
  // Files are dealt to the folders in turn: 400 files over 20 folders puts 20 in each. The names
  // hold no "z", so a search for "zz" can match in the contents alone.
  for (int i = 0; i < files; ++i)
    write_file(at / ("d" + std::to_string(i % folders)) / ("f" + std::to_string(i)), "zz\n");
  return at;
}

rg::SearchRoot root_at(const fs::path& p) { return rg::SearchRoot{p, {}, {}}; }

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

TEST(RgSearchNames, ScoresOfTheRankingRules) {
  struct Case {
    std::string_view q, name;
    std::int32_t want;
  } cases[] = {
      {"readme", "README.md", 10603},   // a prefix run of 6 in 9 characters
      {"readme", "readme", 10867},      // the whole name
      {"cfg", "main_config.rs", 10064},  // fuzzy, after a separator
  };
  // The entry sits directly in the root, so its path below the root equals its name and its depth
  // is 1.
  for (const auto& c : cases) EXPECT_EQ(entry_score(c.q, c.name, c.name, 1), c.want) << c.q << " in " << c.name;
  // Deeper entries lose 6 a level.
  EXPECT_EQ(entry_score("readme", "readme", "a/b/readme", 3), 10867 - 12);
  // Every word must match; one may match only in the path.
  EXPECT_GT(entry_score("src main", "main.rs", "src/main.rs", 2), 0);
  // "src" is found in the path, but "zzz" is in neither the path nor the name, and one missing
  // word fails the whole query.
  EXPECT_EQ(entry_score("src zzz", "main.rs", "src/main.rs", 2), -1);
}

// Two notions of a word edge are kept apart here. For whole-word matching "_" belongs to the word,
// so "log" is not a word of "log_file"; for `is_boundary`, used on its own below, "_" does start a
// new part.
TEST(RgSearchNames, WholeWordsAndBoundaries) {
  for (auto name : {"log.txt", "app-log"}) EXPECT_GT(entry_score("log", name, name, 1, true), 0) << name;
  for (auto name : {"catalog", "log_file"}) EXPECT_EQ(entry_score("log", name, name, 1, true), -1) << name;
  EXPECT_TRUE(rg::is_boundary(std::nullopt, U'a'));
  EXPECT_TRUE(rg::is_boundary(U'_', U'c'));
  // A step from lower to upper case is a boundary, as in the hump of a camel-case name.
  EXPECT_TRUE(rg::is_boundary(U'a', U'B'));
  EXPECT_FALSE(rg::is_boundary(U'a', U'b'));
  // A digit followed by a letter starts a new part, while a run of digits stays together.
  EXPECT_TRUE(rg::is_boundary(U'1', U'b'));
  EXPECT_FALSE(rg::is_boundary(U'1', U'2'));
  // Folding: "É" only when the search is not case-sensitive; "_" and digits never.
  EXPECT_EQ(rg::fold_case(U'É', true), U'É');
  EXPECT_EQ(rg::fold_case(U'É', false), U'é');
  EXPECT_EQ(rg::fold_case(U'_', false), U'_');
  EXPECT_EQ(rg::fold_case(U'7', false), U'7');
  // The needle is folded to "été" before the call, so it meets the lower-case text.
  EXPECT_EQ(rg::name_score(folded(U"ÉTÉ"), "été.txt", false, false).first, true);
  // A query of spaces holds no word to match, so building the matcher fails with a sentence for
  // the user.
  auto blank = rg::default_options("   ", rg::SearchMode::Names);
  EXPECT_EQ(rg::name_matcher(blank).error().message, "type something to search for");
}

TEST(RgSearchLines, ShownTextRangesAndColumns) {
  auto lit = *rg::content_matcher(rg::default_options("needle", rg::SearchMode::Contents));
  // A long line: 240 characters around the match between two ellipses.
  std::string longline(500, 'a');
  // The match starts at offset 500 of a line of 500 + 6 + 494 = 1000 characters, which makes its
  // 1-based column 501.
  longline += "needle";
  longline += std::string(494, 'b');
  auto h = rg::collect_line(*lit, longline, 7);
  EXPECT_EQ(h.line, 7u);
  EXPECT_EQ(h.col, 501u);
  ASSERT_EQ(h.ranges.size(), 1u);
  // Ranges count in the shown text, not in the line: one ellipsis and 40 characters come first, so
  // the match runs from 41 to 47. The column still refers to the whole line.
  EXPECT_EQ(h.ranges[0], (rg::MatchRange{41, 47}));
  // 40 + 6 + 194 gives the 240 characters that are kept, with an ellipsis on both sides because
  // text was cut on both.
  EXPECT_EQ(h.text, "…" + std::string(40, 'a') + "needle" + std::string(194, 'b') + "…");
  // Tabs before the match are cut; the column counts them.
  auto t = rg::collect_line(*lit, "\t\tneedle\r\n", 1);
  // The line end goes as well as the leading tabs, so the range starts at 0 while the column stays
  // 3.
  EXPECT_EQ(t.text, "needle");
  EXPECT_EQ(t.col, 3u);
  EXPECT_EQ(t.ranges[0], (rg::MatchRange{0, 6}));
  // UTF-16 units: a character outside the BMP counts twice; case folds.
  auto u = rg::collect_line(*lit, "😀 NEEDLE and needle", 1);
  // The emoji takes two units and the space one, so the match starts at unit 3, which is column 4.
  EXPECT_EQ(u.col, 4u);
  ASSERT_EQ(u.ranges.size(), 2u);
  EXPECT_EQ(u.ranges[0], (rg::MatchRange{3, 9}));
  // Leading spaces of a literal query count.
  auto spaced = rg::default_options("  x", rg::SearchMode::Contents);
  spaced.case_sensitive = true;
  auto sm = *rg::content_matcher(spaced);
  // Were the query trimmed to "x", both lines would match and the count would be 2.
  EXPECT_EQ(rg::matching_lines(*sm, "x\n  x\n", 10).lines.size(), 1u);
}

TEST(RgSearchLines, PatternRefusals) {
  // `starts` is a prefix, because the end of some sentences is worded by the regex library. The
  // doubled backslashes put an escape into the pattern, not a real line break, so the escaped
  // forms have to be refused too.
  struct Case {
    std::string q;
    bool regex;
    std::string starts;
  } cases[] = {
      {"(", true, "that is not a pattern ripgrep understands: "},
      {"a\\nb", true, "a pattern cannot contain a line break; search for one line at a time"},
      {"a\\x0Ab", true, "a pattern cannot contain a line break"},
      {std::string(300, '(') + std::string(300, ')'), true, "that is not a pattern ripgrep understands: "},
      {"   ", false, "type something to search for"},
  };
  for (const auto& c : cases) {
    auto o = rg::default_options(c.q, rg::SearchMode::All);
    o.regex = c.regex;
    auto why = rg::validate(o);
    ASSERT_TRUE(why) << c.q;
    EXPECT_TRUE(why->starts_with(c.starts)) << c.q << " -> " << *why;
  }
  // Of a report over several lines, what follows "error: " is kept and the copy of the pattern
  // with its marker is dropped.
  EXPECT_EQ(rg::pattern_error_text("regex parse error:\n    (\n    ^\nerror: unclosed group"),
            "that is not a pattern ripgrep understands: unclosed group");
  // The library's complaint about a line break is swapped for the same sentence that `validate`
  // gives.
  EXPECT_EQ(rg::pattern_error_text("the literal '\"\\n\"' is not allowed in a regex"),
            "a pattern cannot contain a line break; search for one line at a time");
  auto ok = rg::default_options("fo+", rg::SearchMode::All);
  ok.regex = true;
  EXPECT_FALSE(rg::validate(ok));
}

TEST(RgSearchIgnore, GitRules) {
  struct Case {
    std::string_view pattern, path;
    bool want;
  } cases[] = {
      {"*.log", "a.log", true},       {"*.log", "dir/a.log", true}, {"a/*.c", "a/b.c", true},
      {"a/*.c", "a/x/b.c", false},    {"**/foo", "x/y/foo", true},  {"**/foo", "foo", true},
      {"a/**/b", "a/b", true},        {"a/**/b", "a/x/y/b", true},  {"abc/**", "abc/x/y", true},
      {"[a-c]x", "bx", true},         {"[!a-c]x", "bx", false},     {"?.txt", "ab.txt", false},
      {"a*b*c", "axxbyyc", true},     {"a*b*c", "axxbyy", false},   {"**/x/**/y", "a/x/b/c/y", true},
      {"\\*.c", "*.c", true},         {"\\*.c", "a.c", false},
  };
  for (const auto& c : cases) {
    auto rules = rg::parse_ignore(c.pattern);
    ASSERT_EQ(rules.size(), 1u);
    const auto& r = rules[0];
    // The last component of the path, or the whole path when it has no "/".
    const std::string_view name = c.path.substr(c.path.rfind('/') == std::string_view::npos ? 0 : c.path.rfind('/') + 1);
    // Anchored rules are held against the full path and the others against the name alone, which
    // is why "*.log" matches "dir/a.log".
    EXPECT_EQ(rg::glob_match(r.pattern, r.anchored ? c.path : name), c.want) << c.pattern << " ~ " << c.path;
  }
  auto rules = rg::parse_ignore("# comment\n\nbuild/\n!keep.log\n*.log  \n/top.txt\n");
  // Six lines give four rules: the comment and the empty line yield none. Order is kept, since a
  // later rule can undo an earlier one.
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_TRUE(rules[0].dir_only);
  EXPECT_TRUE(rules[1].negate);
  // The spaces after the pattern are cut; left in, they would become part of what has to match.
  EXPECT_EQ(rules[2].pattern, "*.log");
  EXPECT_TRUE(rules[3].anchored);
}

// A real tree: ignore files, hidden entries, .git, node_modules, links,
// binary, empty and large files, and the per-file cap.
TEST(RgSearchWalk, WhatTheWalkSearchesAndWhatItLeavesOut) {
  TempDir tmp;
  // Points the user's configuration folder into the temporary one, so a personal git ignore file
  // on the machine cannot change what is found.
  rez::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp / "xdg").string()};
  const fs::path s = tmp / "s";
  write_file(s / "a.txt", "one needle here\nnone\n");
  write_file(s / ".gitignore", "ignored.txt\nbuild/\n");
  write_file(s / "ignored.txt", "needle\n");
  write_file(s / "build" / "out.txt", "needle\n");
  write_file(s / ".hidden" / "h.txt", "needle\n");
  write_file(s / ".git" / "config", "needle\n");
  write_file(s / "node_modules" / "m" / "x.js", "needle\n");
  // The second rule takes back what the first one ignores, so keep.txt is searched and drop.txt is
  // not.
  write_file(s / "sub" / ".gitignore", "*.txt\n!keep.txt\n");
  write_file(s / "sub" / "keep.txt", "needle\n");
  write_file(s / "sub" / "drop.txt", "needle\n");
  write_file(s / "empty.txt", "");
  // The length is given because a plain literal would end at the zero byte: 6 letters, the zero
  // and one more byte make 8.
  write_file(s / "bin.dat", std::string("needle\0\x01", 8));
  // 3 MiB is over the 2 MiB limit. The needle at the end would show up as a hit if the file were
  // read after all.
  write_file(s / "large.txt", std::string(3 * 1024 * 1024, 'x') + "needle\n");
  std::string many;
  // One matching line more than the 50 allowed for a file, so the cap has to cut and be reported.
  for (int i = 0; i < 51; ++i) many += "needle " + std::to_string(i) + "\n";
  write_file(s / "many.txt", many);
  fs::create_directories(tmp / "outside");
  write_file(tmp / "outside" / "secret.txt", "needle\n");
  fs::create_symlink(tmp / "outside", s / "link");
  fs::create_symlink(tmp / "outside" / "secret.txt", s / "linked.txt");

  auto o = rg::default_options("needle", rg::SearchMode::Contents);
  auto r = run_search({root_at(s)}, o);
  std::map<std::string, int> per_file;
  for (const auto& h : r.got.content) per_file[h.path]++;
  // Files that are ignored, hidden, linked, binary or too large give no entry here, and many.txt
  // stops at 50.
  EXPECT_EQ(per_file, (std::map<std::string, int>{{"a.txt", 1}, {"many.txt", 50}, {"sub/keep.txt", 1}}));
  EXPECT_TRUE(has(r.stats.truncated_by, "perFile"));
  EXPECT_EQ(r.stats.binary, 1u);
  EXPECT_EQ(r.stats.large, 1u);
  // 1 from a.txt, 50 from many.txt and 1 from sub/keep.txt.
  EXPECT_EQ(r.stats.hits, 52u);
  EXPECT_EQ(r.stats.files, 3u);
  ASSERT_TRUE(r.stats.ignored);
  EXPECT_GT(*r.stats.ignored, 0u);
  EXPECT_FALSE(r.stats.cancelled);

  // hidden: ignore files and hidden entries off, node_modules searched, .git never.
  o.hidden = true;
  auto all = run_search({root_at(s)}, o);
  std::set<std::string> files;
  for (const auto& h : all.got.content) files.insert(h.path);
  for (auto f : {"ignored.txt", "build/out.txt", ".hidden/h.txt", "node_modules/m/x.js", "sub/drop.txt"})
    EXPECT_TRUE(files.contains(f)) << f;
  EXPECT_FALSE(files.contains(".git/config"));
  EXPECT_EQ(all.stats.git, 1u);
  // With ignore files switched off there is nothing to count, so the number is absent instead of
  // 0.
  EXPECT_FALSE(all.stats.ignored);
  for (const auto& f : files) EXPECT_FALSE(f.starts_with("link")) << f;  // links are never followed
}

TEST(RgSearchWalk, NamesCapsAndFolders) {
  TempDir tmp;
  rez::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp / "xdg").string()};
  const fs::path s = tmp / "s";
  for (int i = 0; i < 201; ++i) write_file(s / ("f" + std::to_string(i)) / "match.txt", "hit\n");
  write_file(s / "held" / "match.txt", "hit\n");
  // Names: 201 + held + its file would be over 200: the best 200, "names".
  auto o = rg::default_options("match", rg::SearchMode::Names);
  rg::SearchRoot root = root_at(s);
  // The folder's own name can still match, but nothing below it may be reported.
  root.not_descended.insert((s / "held").string());
  auto names = run_search({root}, o);
  EXPECT_EQ(names.got.names.size(), 200u);
  EXPECT_TRUE(has(names.stats.truncated_by, "names"));
  for (std::size_t i = 1; i < names.got.names.size(); ++i) {
    const auto& a = names.got.names[i - 1];
    const auto& b = names.got.names[i];
    // Hits arrive best first, with equal scores ordered by path. The strict comparison also rules
    // out the same path twice.
    EXPECT_TRUE(a.score > b.score || (a.score == b.score && a.path < b.path));
  }
  // The held-back folder's contents are not walked.
  auto held = rg::default_options("held", rg::SearchMode::Names);
  auto h = run_search({root}, held);
  // held/match.txt would match through its path as well, so a single hit proves the folder was not
  // entered.
  ASSERT_EQ(h.got.names.size(), 1u);
  EXPECT_TRUE(h.got.names[0].dir);
  // Contents: the 201st file gives nothing and "files"; mode contents then ends.
  auto c = rg::default_options("hit", rg::SearchMode::Contents);
  auto cr = run_search({root}, c);
  // 201 files outside the held folder contain "hit", one more than the limit.
  EXPECT_EQ(cr.stats.files, 200u);
  EXPECT_TRUE(has(cr.stats.truncated_by, "files"));
  // A root that is not a folder.
  std::atomic<bool> cancel{false};
  // The empty refusal function is allowed and means that nothing is refused.
  auto bad = rg::search({root_at(tmp / "nope")}, c, {}, cancel, [](const rg::SearchEvent&) { return true; });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().not_a_folder);
  EXPECT_EQ(bad.error().message, "'" + (tmp / "nope").string() + "' is not a folder");
}

TEST(RgSearchWalk, StopsOnTheFlagAndOnTheBudget) {
  TempDir tmp;
  rez::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp / "xdg").string()};
  const fs::path s = zz_tree(tmp / "s", 400, 20);
  auto o = rg::default_options("zz", rg::SearchMode::All);
  // The flag is up before the search begins, so not one event may be emitted.
  std::atomic<bool> cancel{true};
  std::size_t emitted = 0;
  auto res = rg::search({root_at(s)}, o, {}, cancel, [&](const rg::SearchEvent&) { return ++emitted, true; });
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->cancelled);
  EXPECT_EQ(emitted, 0u);
  EXPECT_FALSE(res->ignored);  // not every root was finished
  // A budget that has run out: "time", names found so far still emitted.
  cancel = false;
  o.budget = std::chrono::milliseconds(0);
  auto timed = rg::search({root_at(s)}, o, {}, cancel, [](const rg::SearchEvent&) { return true; });
  ASSERT_TRUE(timed);
  EXPECT_TRUE(has(timed->truncated_by, "time"));
  // Running out of time is a truncation, which is reported apart from a cancelled search.
  EXPECT_FALSE(timed->cancelled);
  // An emit that refuses ends the walk as cancelled.
  o.budget = std::chrono::milliseconds(5000);
  auto gone = rg::search({root_at(s)}, o, {}, cancel, [](const rg::SearchEvent&) { return false; });
  ASSERT_TRUE(gone);
  // The flag is still down here; the emit returning false is enough to mark the search as
  // cancelled.
  EXPECT_TRUE(gone->cancelled);
}

// A fault thrown on a walk thread (here by the caller's refusal test) ends
// the search with its sentence; the process goes on, and so does the next
// search.
TEST(RgSearchWalk, AFaultOnAWalkThreadEndsTheSearchNotTheProcess) {
  TempDir tmp;
  rez::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp / "xdg").string()};
  const fs::path s = zz_tree(tmp / "s", 200, 10);
  auto o = rg::default_options("zz", rg::SearchMode::All);
  o.threads = 4;
  std::atomic<bool> cancel{false};
  // Atomic because the refusal test runs on several walk threads. Comparing with exactly 50 makes
  // a single call throw.
  std::atomic<int> asked{0};
  const rg::Refusal throws = [&](const std::string& full) -> bool {
    if (++asked == 50) throw std::runtime_error("the disk went away under " + fs::path(full).filename().string());
    return false;
  };
  auto res = rg::search({root_at(s)}, o, throws, cancel, [](const rg::SearchEvent&) { return true; });
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message.starts_with("the search stopped: the disk went away under ")) << res.error().message;
  // Lets a caller tell a fault during the walk from a root that is not a folder.
  EXPECT_FALSE(res.error().not_a_folder);
  auto again = rg::search({root_at(s)}, o, {}, cancel, [](const rg::SearchEvent&) { return true; });
  ASSERT_TRUE(again) << again.error().message;
  // All 200 files are read again, so the failed search left nothing behind that cuts the next one
  // short.
  EXPECT_EQ(again->searched, 200u);
}

/*
 * Checks how conflict reports are collected from the git folder and read back. The first test
 * fills "rez-pending" with good, damaged and wrongly named files, takes them twice and looks at
 * which files are left. The second turns conflicts into JSON lines and a JSON list and expects
 * equal conflicts back.
 */
#include "sync/conflicts/pending.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testing.hpp"
#include "sync/merge/report.hpp"

namespace rez::sync::conflict_reports {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

merge::Conflict at_pending(std::string path) {
  merge::Conflict c;
  c.kind = merge::ConflictKind::Body;
  c.path = std::move(path);
  c.kept = merge::Side::Theirs;
  // The line feed has to be escaped in the report, or one conflict would spread over two lines.
  c.discarded = "line one\nline two";
  return c;
}

TEST(PendingReports, TakesEveryReportOnceInNameOrder) {
  TempDir git;
  EXPECT_TRUE(take_pending(git.path()).empty());  // no folder

  const auto pending = git / "rez-pending";
  // Written as the merge driver writes them.
  ASSERT_TRUE(conflict_report::append_lines(pending / "2.jsonl", {at_pending("b.md")}));
  // Written after "2.jsonl" but expected first, so the order must come from the names and not from
  // the time of writing.
  ASSERT_TRUE(conflict_report::append_lines(pending / "1.jsonl", {at_pending("a1.md"), at_pending("a2.md")}));
  // Only the first and last lines are conflicts; the broken object, the empty line and the list
  // are passed over, and neither the "\r" nor the missing last line feed may lose one.
  testing::write_file(pending / "3.jsonl",
                      merge::to_json_line(at_pending("c1.md")) + "\r\n{broken\n\n[1]\n" + merge::to_json_line(at_pending("c2.md")));
  // A report that is not UTF-8 gives no conflicts, yet is removed like the others.
  testing::write_file(pending / "4.jsonl", "\xff\xfe" + merge::to_json_line(at_pending("x.md")) + "\n");
  testing::write_file(pending / "5.json", merge::to_json_line(at_pending("json.md")) + "\n");
  testing::write_file(pending / "6.JSONL", merge::to_json_line(at_pending("caps.md")) + "\n");

  std::vector<std::string> paths;
  for (const auto& c : take_pending(git.path())) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a1.md", "a2.md", "b.md", "c1.md", "c2.md"}));
  EXPECT_EQ(take_pending(git.path()).size(), 0u);
  for (const auto* gone : {"1.jsonl", "2.jsonl", "3.jsonl", "4.jsonl"}) EXPECT_FALSE(fs::exists(pending / gone));
  EXPECT_TRUE(fs::exists(pending / "5.json"));
  EXPECT_TRUE(fs::exists(pending / "6.JSONL"));
  EXPECT_EQ(read_report(pending / "gone.jsonl").size(), 0u);
}

TEST(PendingReports, ReadsConflictsBackAsWritten) {
  merge::Conflict full = at_pending("tasks/t1.md");
  full.kind = merge::ConflictKind::Field;
  full.field = "title";
  full.ours_hlc = "1735787044000-0002-aaaaaaaa";
  full.theirs_hlc = "1735787045000-0009-bbbbbbbb";
  full.live = "\"x\"";
  const auto lines = read_lines(merge::to_json_line(full) + "\n" + merge::to_json_line(at_pending("a.md")) + "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], full);
  EXPECT_EQ(lines[1], at_pending("a.md"));

  auto list = read_list("[" + merge::to_json_line(full) + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector<merge::Conflict>{full});
  EXPECT_FALSE(read_list("{}"));
  EXPECT_FALSE(read_list("[{\"kind\":\"Body\",\"path\":\"a\",\"kept\":\"ours\"}]"));
}

}  // namespace
}  // namespace rez::sync::conflict_reports

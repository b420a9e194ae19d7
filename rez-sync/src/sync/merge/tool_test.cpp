/*
 * Tests the side time parser, and the conflict report against real files. The report tests share
 * the ReportPlace fixture, which moves the process into a temporary folder and clears the two
 * variables that write reads. Working directory and environment belong to the whole process, so
 * these tests must not run side by side in threads.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "sync/merge/report.hpp"
#include "sync/merge/tool.hpp"

namespace rez {
namespace {

TEST(MergeTool, SideTimes) {
  // Both ends of the signed 64-bit range are read, and one past the upper end gives none instead
  // of wrapping round.
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"42", 42},
      {"  7\t", 7},
      {"+5", 5},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"+-1", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_tool::parse_time(c.text), c.want) << c.text;
}

merge::Conflict entry(std::string path, std::optional<std::string> field = std::nullopt) {
  merge::Conflict c;
  c.kind = merge::ConflictKind::DeleteEdit;
  c.path = std::move(path);
  c.field = std::move(field);
  c.kept = merge::Side::Theirs;
  // The text is JSON with an escape of its own, so its quotes and its backslash have to be escaped
  // again in the report line.
  c.live = "{\"a\":\"\\u0001\"}";
  return c;
}

class ReportPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    // The default git folder is the relative path .git, so it is looked for in the temporary
    // folder and not where the tests were started.
    std::filesystem::current_path(dir_.path());
    // Values inherited from the calling shell would otherwise send the report elsewhere.
    rez::env::unset_process("REZ_MERGE_REPORT");
    rez::env::unset_process("GIT_DIR");
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the process has left the folder
    // by the time dir_ goes away.
    std::filesystem::current_path(old_cwd_);
    rez::env::unset_process("REZ_MERGE_REPORT");
    rez::env::unset_process("GIT_DIR");
  }
  testing::TempDir dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(ReportPlace, NamedFileCollectsRunsInOrder) {
  // Neither folder exists yet; append_lines has to make both.
  const auto file = dir_ / "deep/er/report.jsonl";
  rez::env::set_process("REZ_MERGE_REPORT", file.c_str());
  ASSERT_TRUE(conflict_report::write({entry("a.json", "x.y"), entry("b.json")}));
  ASSERT_TRUE(conflict_report::write({entry("c.json")}));
  // Three lines from two calls show that the second call appends. An entry without a field leaves
  // that key out.
  EXPECT_EQ(testing::read_file(file),
            "{\"kind\":\"delete-edit\",\"path\":\"a.json\",\"field\":\"x.y\",\"kept\":\"theirs\","
            "\"live\":\"{\\\"a\\\":\\\"\\\\u0001\\\"}\"}\n"
            "{\"kind\":\"delete-edit\",\"path\":\"b.json\",\"kept\":\"theirs\","
            "\"live\":\"{\\\"a\\\":\\\"\\\\u0001\\\"}\"}\n"
            "{\"kind\":\"delete-edit\",\"path\":\"c.json\",\"kept\":\"theirs\","
            "\"live\":\"{\\\"a\\\":\\\"\\\\u0001\\\"}\"}\n");
}

TEST_F(ReportPlace, DefaultPlaceNeedsAGitFolder) {
  // Nothing to report needs no repository at all.
  EXPECT_TRUE(conflict_report::write({}));
  auto r = conflict_report::write({entry("a.json")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no repository to leave the conflict report in");
  // A plain file named .git, such as git puts in a linked worktree, is not a directory and so does
  // not count as the git folder.
  testing::write_file(dir_ / ".git", "gitdir: elsewhere\n");
  rez::env::set_process("GIT_DIR", "");  // the empty text counts as not set
  EXPECT_FALSE(conflict_report::write({entry("a.json")}));

  std::filesystem::create_directories(dir_ / "repo.git");
  rez::env::set_process("GIT_DIR", "repo.git");
  ASSERT_TRUE(conflict_report::write({entry("a.json")}));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "repo.git/rez-pending"))
    files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const auto name = files[0].filename().string();
  EXPECT_TRUE(name.ends_with("-" + std::to_string(::getpid()) + ".jsonl")) << name;
  // report_name writes 0 for a clock before 1970; a later time starts with another digit.
  EXPECT_NE(name.front(), '0');
}

TEST_F(ReportPlace, UnwritableReportNamesTheFile) {
  // A file stands where the report's folder would have to be, so the write fails and the message
  // goes on with the system's reason.
  testing::write_file(dir_ / "plain", "x");
  const auto file = dir_ / "plain/report.jsonl";
  rez::env::set_process("REZ_MERGE_REPORT", file.c_str());
  auto r = conflict_report::write({entry("a.json")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("could not write the conflict report " + file.string() + ": "))
      << r.error().message;
}

}  // namespace
}  // namespace rez

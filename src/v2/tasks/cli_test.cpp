// The task store's rezdev family run as a child process over real project
// folders: listing order, a save that rewrites only the moved task, counter
// ids, and a hand edit restamped with its comment kept.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

using rez::testing::rezdev;

fs::path rezdev_path_tasks_cli() { return rez::testing::bin_dir() / "rezdev"; }

std::vector<std::string> ids_tasks_cli(const rez::testing::Ran& r) { return rez::testing::ids_of(r); }

// Gives a file with front matter only, whose title is the id. An empty rank leaves out the whole
// rank line, which is how the tests get an unranked task.
std::string task(std::string_view id, std::string_view rank) {
  return "---\nid: " + std::string(id) + "\ntitle: " + std::string(id) + "\n" +
         (rank.empty() ? "" : "rank: " + std::string(rank) + "\n") + "createdAt: 2026-01-01T00:00:00Z\n---\n";
}

class TasksCli : public ::testing::Test {
 protected:
  void SetUp() override {
    REZ_NEED(fs::exists(rezdev_path_tasks_cli()), "rezdev", "the build (scripts/build)");
  }
  // The id goes in both as the folder name and inside rez.json, so the two agree when a command is
  // given ROOT and PROJECT.
  void project(const std::string& id) {
    write_file(t.path() / id / "rez.json", "{\"format\":2,\"id\":\"" + id + "\"}");
  }
  rez::testing::TempDir t;
  // Quoted because the path is spliced into a command string, where a space would otherwise split
  // it into two arguments.
  std::string root() const { return "'" + t.path().string() + "'"; }
};

}  // namespace

TEST_F(TasksCli, ListsInRankOrderAndSavesOnlyTheMovedTask) {
  project("p3");
  write_file(t.path() / "p3/tasks/task_a.md", task("task_a", "a1"));
  write_file(t.path() / "p3/tasks/task_b.md", task("task_b", ""));
  write_file(t.path() / "p3/tasks/task_c.md", task("task_c", "a0"));
  // File names would give a, b, c. The expected order has the unranked task_b first, then rank a0,
  // then a1.
  EXPECT_EQ(ids_tasks_cli(rezdev("tasks list " + root() + " p3")), (std::vector<std::string>{"task_b", "task_c", "task_a"}));

  project("p4");
  const fs::path dir = t.path() / "p4/tasks";
  write_file(dir / "t1.md", task("t1", "a0"));
  write_file(dir / "t2.md", task("t2", "a1"));
  write_file(dir / "t3.md", task("t3", "a2"));
  // Whole-file snapshots taken before the save, so that a change to any byte of t1 or t2 shows,
  // not just one to their ranks.
  const std::string t1 = read_file(dir / "t1.md"), t2 = read_file(dir / "t2.md");
  auto l = json::parse(rezdev("tasks list " + root() + " p4").out);
  ASSERT_TRUE(l && l->is_array());
  const auto& a = l->as_array();
  // The listing is t1, t2, t3; indexes 2, 0, 1 make it t3, t1, t2, so one task moves to the front
  // and the other two keep their relative order.
  const std::string list = "[" + json::write(a[2]) + "," + json::write(a[0]) + "," + json::write(a[1]) + "]";
  auto saved = rezdev("tasks save " + root() + " p4", list);
  ASSERT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(read_file(dir / "t1.md"), t1);
  EXPECT_EQ(read_file(dir / "t2.md"), t2);
  const std::string t3 = read_file(dir / "t3.md");
  // In byte order 'Z' (0x5A) comes before 'a' (0x61), so Zz sorts ahead of a0. That lets t3 go
  // first while t1 and t2 keep a0 and a1.
  EXPECT_NE(t3.find("\nrank: Zz\n"), std::string::npos) << t3;
  EXPECT_TRUE(rez::testing::finds(t3, "\nhlc: [0-9]{13}-[0-9a-f]{4}-[0-9a-f]{8}\n")) << t3;
  // The same list again asks for no change, so even the hlc written by the first save must stay as
  // it is.
  ASSERT_EQ(rezdev("tasks save " + root() + " p4", list).code, 0);
  EXPECT_EQ(read_file(dir / "t3.md"), t3);
  EXPECT_EQ(read_file(dir / "t1.md"), t1);

  auto bad = rezdev("tasks save " + root() + " p4", R"([{"id":"Bad"}])");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "'Bad' is not a task id\n");
  auto badp = rezdev("tasks list " + root() + " Bad");
  EXPECT_EQ(badp.code, 1);
  EXPECT_EQ(badp.err, "project id 'Bad' may only contain lowercase letters, digits, '-' and '_'\n");
}

TEST_F(TasksCli, CounterIdsAndRestampedHandEdits) {
  project("p5");
  // The highest numbered id is task_009, so the next is task_010, still three digits wide. task_x
  // has no number and must not disturb the count.
  for (const char* id : {"task_001", "task_009", "task_x"})
    write_file(t.path() / "p5/tasks" / (std::string(id) + ".md"), task(id, ""));
  rez::testing::Ran next;
  // The variable is set as a shell prefix, so it reaches this one child and not the commands run
  // after it.
  next = rez::testing::run_shell("REZ_STORE_IDS=counter '" + rezdev_path_tasks_cli().string() + "' tasks new-id " + root() + " p5");
  EXPECT_EQ(next.out, "\"task_010\"\n") << next.err;

  project("p6");
  const fs::path file = t.path() / "p6/tasks/task_a.md";
  write_file(file, "---\nid: task_a\n# keep me\ntitle: before\nhlc: 1700000000000-0000-aaaaaaaa\n---\nBody\n");
  ASSERT_EQ(rezdev("tasks list " + root() + " p6").code, 0);
  // Only the title differs from the first text. The hlc stays the old one, as it does when
  // somebody edits the file by hand.
  write_file(file, "---\nid: task_a\n# keep me\ntitle: after\nhlc: 1700000000000-0000-aaaaaaaa\n---\nBody\n");
  // The part after '=' is the hlc from before the edit. It equals the one still in the file, and
  // the task is expected to be restamped.
  auto r = rezdev("tasks revalidate " + root() + " p6 task_a=1700000000000-0000-aaaaaaaa");
  ASSERT_EQ(r.code, 0) << r.err;
  auto report = json::parse(r.out);
  ASSERT_TRUE(report) << r.out;
  EXPECT_EQ(json::write(*report->find("restamped")), R"(["task_a"])");
  const std::string now = read_file(file);
  EXPECT_NE(now.find("\n# keep me\n"), std::string::npos) << now;
  EXPECT_NE(now.find("\ntitle: after\n"), std::string::npos) << now;
  EXPECT_EQ(now.find("1700000000000-0000-aaaaaaaa"), std::string::npos) << now;
}

TEST_F(TasksCli, EdgesAndDependencyNotation) {
  project("p3");
  for (const char* id : {"task_a", "task_b"})
    write_file(t.path() / "p3/tasks" / (std::string(id) + ".md"), task(id, ""));
  auto put = rezdev("edges put " + root() + " p3 task_b task_a SS 2");
  ASSERT_EQ(put.code, 0) << put.err;
  auto e = json::parse(put.out);
  ASSERT_TRUE(e) << put.out;
  EXPECT_EQ(e->find("id")->as_string(), "edge_mtz4fks2z1");
  EXPECT_EQ(e->find("depType")->as_string(), "SS");
  EXPECT_EQ(json::write(*e->find("lag")), "2");
  // Starts a new process at each call, so it shows what the last put stored and not a remembered
  // answer.
  auto needs = [&] { return rezdev("tasks needs " + root() + " p3 task_b").out; };
  EXPECT_EQ(needs(), "[\"task_a (SS+2d)\"]\n");
  // Same pair and type with lag 3 in place of 2: the id must come back unchanged and the one need
  // must be updated, not joined by a second.
  auto again = json::parse(rezdev("edges put " + root() + " p3 task_b task_a SS 3").out);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("id")->as_string(), "edge_mtz4fks2z1");
  EXPECT_EQ(needs(), "[\"task_a (SS+3d)\"]\n");

  // Spaces around the number are accepted, but the unit must be a lowercase d, as the next case
  // shows.
  EXPECT_EQ(rezdev("dep-spec parse 'SS+ 2 d'").out, "{\"type\":\"SS\",\"lag\":2}\n");
  auto bad = rezdev("dep-spec parse 'FS+2D'");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "'FS+2D': the lag is a whole number of days, like +2d or -1d\n");
  EXPECT_EQ(rezdev("dep-spec render SS -3").out, "\"SS-3d\"\n");
  // Checks only that an array comes back; the ranks in it are not pinned here.
  EXPECT_EQ(rezdev("order assign", "[\"a1\",\"a0\",\"a2\"]").out.substr(0, 1), "[");
}

// An orchestration node's task references on a real project's task list:
// which tasks they name, and how a run's end moves them.
#include <gtest/gtest.h>

#include "seats/seats/task_link.hpp"
#include "base/testing/testing.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/writes.hpp"
#include "project/project/create.hpp"
#include "project/project_store/project.hpp"
#include "project/collections/task_list_change.hpp"

namespace {

namespace seats = rez::seats;
namespace tasks = rez::tasks;

// A project "p1" in its own temporary directory, filled with the given id and status pairs. Each
// instance starts afresh, so cases cannot see each other's tasks or changelog.
struct TaskRefsProject {
  rez::testing::TempDir dir;
  TaskRefsProject(std::vector<std::pair<std::string, std::string>> rows) {
    // EXPECT and not ASSERT, since gtest's fatal assertions return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(rez::project::create(dir.path(), "p1", "P1", std::nullopt).has_value());
    // The rows are written straight into the task list, so a case can start from whatever status
    // it needs, such as "review", without passing through the moves under test.
    auto wrote = tasks::change_raw(dir.path(), "p1", [&](tasks::TaskList& list) -> rez::Result<bool, std::string> {
      for (const auto& [id, status] : rows) {
        rez::v2_tasks::Task t;
        t.id = id;
        t.title = "T " + id;
        t.status = status;
        t.created_at = "2026-01-01T00:00:00Z";
        list.tasks.push_back(std::move(t));
      }
      return true;
    });
    EXPECT_TRUE(wrote.has_value()) << wrote.error();
  }
  // Failures come back as text in place of a status, so a comparison that fails prints "missing"
  // or the read error beside the expected status.
  std::string status(const std::string& id) const {
    auto list = tasks::load(dir.path(), "p1");
    if (!list) return "unreadable: " + list.error();
    for (const auto& t : list->tasks)
      if (t.id == id) return t.status;
    return "missing";
  }
};

// Covers both forms with stray blanks outside and inside the link, then the inputs that must give
// none: blank text, a link with nothing after "task/", and a link to something other than a task.
TEST(NodeTaskRefs, AReferenceIsABareIdOrATaskLink) {
  struct Case {
    const char* ref;
    std::optional<std::string> id;
  } cases[] = {
      {"t1", "t1"},           {"  t1\t", "t1"},      {"rez://task/t1", "t1"}, {"x://task/ t1 ", "t1"},
      {"", std::nullopt},     {"   ", std::nullopt}, {"rez://task/", std::nullopt},
      {"rez://plan/t1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(seats::task_ref_id(c.ref), c.id) << "'" << c.ref << "'";
}

TEST(NodeTaskRefs, TheReferencesNameTheProjectsTasksInTheirOrderOnceEach) {
  TaskRefsProject p({{"t1", "todo"}, {"t2", "todo"}, {"t3", "done"}});
  // "t3" comes first although the list holds it last, "nope" matches nothing, the link gives "t1",
  // the second "t3" and the bare "t1" are repeats, and " " is blank. What remains is t3, then t1.
  auto found = seats::resolve_task_refs(p.dir.path(), "p1", {"t3", "nope", "rez://task/t1", "t3", " ", "t1"});
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(*found, (std::vector<seats::SeatTask>{{"p1", "t3"}, {"p1", "t1"}}));
  // The unknown reference is passed over, and "t2" wins over "t1" because the order of the
  // references counts, not that of the list.
  EXPECT_EQ(seats::resolve_node_task(p.dir.path(), "p1", {"nope", "t2", "t1"}), (seats::SeatTask{"p1", "t2"}));
  EXPECT_EQ(seats::resolve_node_task(p.dir.path(), "p1", {"nope"}), std::nullopt);
  EXPECT_EQ(seats::resolve_node_task(p.dir.path(), "p1", {}), std::nullopt);
  // A project that is not there, or an id that is not one, names no task.
  EXPECT_EQ(seats::resolve_node_task(p.dir.path(), "p2", {"t1"}), std::nullopt);
  // Here the bad project id must surface as an error, where resolve_node_task would turn it into
  // none.
  EXPECT_FALSE(seats::resolve_task_refs(p.dir.path(), "../p1", {"t1"}).has_value());
}

TEST(NodeTaskRefs, ARunsEndMovesItsTasksByTheEndWord) {
  // `journaled` stands for two things at once: one new changelog entry and one call of the write
  // hook. It is true just where `from` and `to` differ.
  struct Case {
    const char* end_word;
    const char* from;
    const char* to;
    bool journaled;
  } cases[] = {
      {"done", "doing", "done", true},      {"done", "todo", "done", true},
      {"done", "done", "done", false},      {"failed", "doing", "blocked", true},
      {"failed", "blocked", "blocked", false}, {"failed", "done", "done", false},
      {"failed", "todo", "blocked", true},     {"gone", "doing", "doing", false},
      {"released", "doing", "doing", false}, {"closed", "todo", "todo", false},
  };
  // What hears of the task routes' writes hears of every move, and only of moves.
  std::vector<std::string> heard;
  // The hook keeps a reference to `heard`, so it must not outlive this test; the empty hook set at
  // the end takes its place.
  rez::collections::set_task_write_hook(
      {[&](const std::filesystem::path&, std::string_view project, std::string_view id) {
         heard.push_back(std::string(project) + "/" + std::string(id));
         return false;
       },
       nullptr});
  for (const auto& c : cases) {
    TaskRefsProject p({{"t1", c.from}, {"t2", "todo"}});
    // Read after the setup, so entries that creating the project may have written are part of the
    // baseline and only the move itself is counted.
    const auto before = rez::changelog::read_all(p.dir.path(), "p1");
    heard.clear();
    seats::settle_run_tasks(p.dir.path(), {{"p1", "t1"}}, c.end_word);
    EXPECT_EQ(p.status("t1"), c.to) << c.end_word << " from " << c.from;
    EXPECT_EQ(heard, c.journaled ? std::vector<std::string>{"p1/t1"} : std::vector<std::string>{})
        << c.end_word << " from " << c.from;
    EXPECT_EQ(p.status("t2"), "todo") << c.end_word;
    const auto after = rez::changelog::read_all(p.dir.path(), "p1");
    // Both reads must have succeeded before their sizes are taken through the pointers below.
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->size(), before->size() + (c.journaled ? 1 : 0)) << c.end_word << " from " << c.from;
  }
  // The start's move to "doing" takes only a task still to do.
  TaskRefsProject p({{"t1", "todo"}, {"t2", "review"}});
  // Drops what the last case of the loop left, so the final check sees only the two starts.
  heard.clear();
  EXPECT_EQ(seats::mark_task_doing(p.dir.path(), {"p1", "t1"}), "doing");
  EXPECT_EQ(seats::mark_task_doing(p.dir.path(), {"p1", "t2"}), std::nullopt);
  EXPECT_EQ(p.status("t1"), "doing");
  EXPECT_EQ(p.status("t2"), "review");
  // One entry for two calls: the "review" task that stayed was not announced.
  EXPECT_EQ(heard, std::vector<std::string>{"p1/t1"});
  rez::collections::set_task_write_hook({});
}

// A project switched to Asana after its seat started, and not ready for it
// (no workspace yet): no move, start or end, reaches its task list, and
// nothing is journaled.
TEST(NodeTaskRefs, AMoveOnAnAsanaProjectNotReadyForItLeavesTheTask) {
  // One task for each kind of move: "t1" would go to "doing" at a start and "t2" to "done" at an
  // end, so either one slipping past the backend check would show.
  TaskRefsProject p({{"t1", "todo"}, {"t2", "doing"}});
  auto switched = rez::project::edit_maybe(p.dir.path(), "p1", "test", [](rez::project::Project& pr) {
    pr.meta.task_backend = rez::project::TaskBackend::Asana;
    return rez::Result<rez::project::Edit>(rez::project::Edit{rez::json::Value(), true, false});
  });
  // Without the switch the moves below would succeed, so the test stops here if it failed.
  ASSERT_TRUE(switched.has_value()) << switched.error().message;
  const auto before = rez::changelog::read_all(p.dir.path(), "p1");
  EXPECT_EQ(seats::mark_task_doing(p.dir.path(), {"p1", "t1"}), std::nullopt);
  seats::settle_run_tasks(p.dir.path(), {{"p1", "t2"}}, "done");
  EXPECT_EQ(p.status("t1"), "todo");
  EXPECT_EQ(p.status("t2"), "doing");
  const auto after = rez::changelog::read_all(p.dir.path(), "p1");
  ASSERT_TRUE(before && after);
  // An unchanged entry count shows that the refused moves left no trace in the changelog either.
  EXPECT_EQ(after->size(), before->size());
  // The link itself is refused with the backend's sentence.
  auto linked = seats::resolve_seat_task(p.dir.path(), std::string("t1"), std::nullopt, std::string("p1"));
  ASSERT_FALSE(linked.has_value());
  // The task "t1" does exist in "p1", so a 400 and not a 404 or a link shows that the backend was
  // asked first.
  EXPECT_EQ(linked.error().status, 400);
  EXPECT_NE(linked.error().sentence.find("is configured for the asana task backend but has no Asana workspace"),
            std::string::npos)
      << linked.error().sentence;
}

}  // namespace

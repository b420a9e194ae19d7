// A new plan's dependency list written from a file, over a real projects
// folder: carried over to renumbered items, numbered where it has no ids,
// and never written over a plan that holds dependencies or past a lock wait
// that ran out.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/testing/testing.hpp"
#include "planning/plan_io/plan_io.hpp"
#include "planning/plans/write.hpp"
#include "project/collections/load.hpp"
#include "project/locks/locks.hpp"

namespace rez::plan_io {
namespace {

edges::Edge dep(std::string id, std::string from, std::string to) {
  edges::Edge e;
  e.id = std::move(id);
  e.from = std::move(from);
  e.to = std::move(to);
  e.created_at = "2026-01-01T00:00:00Z";
  return e;
}

TEST(PlanFileDependencies, WrittenOnceIntoThePlanJustMade) {
  testing::TempDir dir;
  testing::write_file(dir.path() / ".rez/format", "1\n");  // a plain project keeps the edges' ids
  ASSERT_TRUE(plans::create_plan(dir.path(), plans::CreateBody{"P", "p", std::nullopt, std::nullopt}));
  {
    const auto before = locks::set_wait_limit(std::chrono::milliseconds(50));
    std::promise<void> held, release;
    std::thread holder([&] {
      auto lock = locks::write_lock_waiting(dir.path(), "p", "outline_edges");
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_FALSE(write_dependencies(dir.path(), "p", {dep("", "t1", "t2")}, {}));
    release.set_value();
    holder.join();
    locks::set_wait_limit(before);
  }
  ASSERT_TRUE(collections::load_edges(dir.path(), "p")->doc.edges.empty()) << "nothing written past the wait";
  auto wrote = write_dependencies(dir.path(), "p", {dep("edge_12", "t1", "t2"), dep("", "~row3", "t1")},
                                  {{"~row3", "task_007"}});
  ASSERT_TRUE(wrote) << wrote.error().message;
  const auto edges = collections::load_edges(dir.path(), "p")->doc.edges;
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].id, "edge_12");
  EXPECT_EQ(edges[1].id, "edge_13");
  EXPECT_EQ(edges[1].from, "task_007");
  EXPECT_EQ(edges[1].to, "t1");
  auto again = write_dependencies(dir.path(), "p", {dep("", "t2", "t1")}, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "plan 'p' already holds dependencies: only a plan just made takes a file's");
  EXPECT_EQ(collections::load_edges(dir.path(), "p")->doc.edges.size(), 2u);
}

}  // namespace
}  // namespace rez::plan_io

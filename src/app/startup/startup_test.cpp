/*
 * Exercises both ends of a process's life by direct calls. One case follows the start mark across
 * the store decision and the preparation; the other counts live watch threads before and after the
 * services stop.
 */
#include "app/startup/startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/testing/testing.hpp"
#include "control/state/state.hpp"
#include "kg/kg_watch/watches.hpp"
#include "project/project_store/project.hpp"

using namespace rez;

TEST(Startup, PrepareClearsTheStartMarkAndAStoreOnFilesIsNotBlocked) {
  // The mark belongs to the whole process, so this holds only while nothing run earlier in it has
  // called prepare().
  EXPECT_TRUE(startup::starting());
  auto boot = startup::decide_store("/nowhere");
  EXPECT_FALSE(boot.blocked);
  EXPECT_TRUE(startup::starting());
  startup::prepare("/nowhere", 7421, false);
  EXPECT_FALSE(startup::starting());
}

using rez::testing::threads_named;

TEST(Startup, TheServicesStopEndsEveryRepositoryWatch) {
  rez::testing::TempDir dir;
  state::ControlPlaneState st;
  st.root = dir.path();
  for (const std::string id : {"w1", "w2"}) {
    const auto repo = dir / id / "repo";
    rez::testing::write_file(repo / "src/a.ts", "export const a = 1;\n");
    project::Project p;
    p.meta.id = id;
    p.meta.title = id;
    p.meta.domain = "coding";
    p.meta.difficulty = "beginner";
    p.meta.repo = repo.string();
    // ensure_watch gets only the root and id, so the project naming the repository is saved first.
    ASSERT_TRUE(project::save(st.root, p));
    ASSERT_TRUE(kg_watch::ensure_watch(st.root, id));
  }
  // Two projects give two threads of each name; without these counts the zeros below would prove
  // nothing.
  EXPECT_EQ(threads_named("rez-kg-watch"), 2u);
  EXPECT_EQ(threads_named("rez-kg-reconc"), 2u);
  startup::stop_services(st);
  EXPECT_FALSE(kg_watch::is_watched("w1"));
  EXPECT_FALSE(kg_watch::is_watched("w2"));
  // The threads are joined before the stop goes on.
  EXPECT_EQ(threads_named("rez-kg-watch"), 0u);
  EXPECT_EQ(threads_named("rez-kg-reconc"), 0u);
}

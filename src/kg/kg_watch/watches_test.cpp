// A watched project of a real projects root: a file written under its
// repository becomes one "watch" job of the repository sources in the
// process's job table.
#include "kg/kg_watch/watches.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/testing.hpp"
#include "kg/kg/job_table.hpp"
#include "kg/kg/settings.hpp"
#include "project/project_store/project.hpp"

namespace rez::kg_watch {
namespace {

using namespace std::chrono_literals;

void make_project(const std::filesystem::path& root, const std::string& id, std::optional<std::string> repo,
                  std::optional<bool> watch = std::nullopt) {
  project::Project p;
  p.meta.id = id;
  p.meta.title = id;
  p.meta.domain = "coding";
  p.meta.difficulty = "beginner";
  p.meta.repo = std::move(repo);
  p.meta.kg_watch = watch;
  ASSERT_TRUE(project::save(root, p));
}

TEST(KgWatches, AWriteUnderTheRepositoryStartsOneWatchJob) {
  rez::testing::TempDir dir;
  const auto repo = dir / "w1/repo";
  rez::testing::write_file(repo / "src/config.ts", "x\n");
  make_project(dir.path(), "w1", repo.string());
  make_project(dir.path(), "w2", std::nullopt);
  make_project(dir.path(), "w3", repo.string(), false);
  EXPECT_TRUE(ensure_watch(dir.path(), "w1"));
  EXPECT_TRUE(ensure_watch(dir.path(), "w1"));
  EXPECT_FALSE(ensure_watch(dir.path(), "w2"));
  EXPECT_FALSE(ensure_watch(dir.path(), "w3"));
  EXPECT_TRUE(is_watched("w1"));

  rez::testing::write_file(repo / "node_modules/x/index.js", "ignored");
  rez::testing::write_file(repo / ".hidden/a.md", "ignored");
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(kg::job_table().list_jobs("w1").empty());

  for (int i = 0; i < 50; ++i) rez::testing::write_file(repo / "src/new.ts", std::to_string(i));
  std::vector<jobs::Job> listed;
  for (int i = 0; i < 100 && listed.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    listed = kg::job_table().list_jobs("w1");
  }
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].trigger, "watch");
  EXPECT_EQ(listed[0].mode, jobs::JobMode::Incremental);
  EXPECT_EQ(listed[0].sources, (std::vector<std::string>{"docs", "razud", "code", "git"}));
  EXPECT_EQ(listed[0].changed_paths, std::vector<std::string>{"src/new.ts"});

  stop_watch("w1");
  EXPECT_FALSE(is_watched("w1"));
  auto settings = kg::load_settings(dir.path());
  settings.watch = false;
  ASSERT_TRUE(kg::save_settings(dir.path(), settings));
  EXPECT_FALSE(ensure_watch(dir.path(), "w1"));
  stop_all();
}

}  // namespace
}  // namespace rez::kg_watch

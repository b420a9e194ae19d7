// A watched project of a real projects root: a file written under its
// repository becomes one "watch" job of the repository sources in the
// process's job table.
#include "kg/kg_watch/watches.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/testing.hpp"
#include "kg/kg/job_table.hpp"
#include "kg/kg/settings.hpp"
#include "project/project_store/project.hpp"
#include "service/logs/logs.hpp"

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
  // Opens at once start one watch between them, each told it is watched.
  std::vector<std::thread> opens;
  std::atomic<int> watched{0};
  for (int i = 0; i < 8; ++i)
    opens.emplace_back([&] { watched += ensure_watch(dir.path(), "w1") ? 1 : 0; });
  for (auto& t : opens) t.join();
  EXPECT_EQ(watched.load(), 8);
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

  // A repository whose one folder cannot be registered (a link in its
  // place, which the watcher does not follow) is not watched, says why,
  // and a later open tries again.
  const auto linked = dir / "w4/repo";
  rez::testing::write_file(dir / "w4/real/only-a-file.ts", "x\n");
  std::filesystem::create_directory_symlink(dir / "w4/real", linked);
  make_project(dir.path(), "w4", linked.string());
  logs::clear_ring();
  EXPECT_FALSE(ensure_watch(dir.path(), "w4"));
  EXPECT_FALSE(ensure_watch(dir.path(), "w4"));
  EXPECT_FALSE(is_watched("w4"));
  const std::string line = "watch(w4): none of the paths [" + linked.string() + "] could be watched under " +
                           linked.string() + " \xE2\x80\x94 not watched";
  std::size_t said = 0;
  for (const auto& e : logs::ring_snapshot())
    if (e.message == line && e.scope == "kg" && e.level == logs::Level::Warn) ++said;
  EXPECT_EQ(said, 2u);

  stop_watch("w1");
  EXPECT_FALSE(is_watched("w1"));
  auto settings = kg::load_settings(dir.path());
  settings.watch = false;
  ASSERT_TRUE(kg::save_settings(dir.path(), settings));
  EXPECT_FALSE(ensure_watch(dir.path(), "w1"));
  stop_all();
}

TEST(KgWatches, AtMostFiveProjectsAreWatchedAndASixthStopsTheOldest) {
  rez::testing::TempDir dir;
  const std::size_t before = rez::testing::threads_named("rez-kg-watch");
  std::vector<std::string> ids;
  for (int i = 1; i <= 7; ++i) {
    const std::string id = "b" + std::to_string(i);
    rez::testing::write_file(dir / id / "repo/src/a.ts", "x\n");
    make_project(dir.path(), id, (dir / id / "repo").string());
    ids.push_back(id);
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ensure_watch(dir.path(), ids[i]));
  // Opening a watched one again keeps its place: it is still the oldest.
  ASSERT_TRUE(ensure_watch(dir.path(), ids[0]));
  ASSERT_TRUE(ensure_watch(dir.path(), ids[5]));
  EXPECT_FALSE(is_watched(ids[0]));
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(is_watched(ids[i])) << ids[i];
  EXPECT_EQ(rez::testing::threads_named("rez-kg-watch") - before, 5u);
  // A project stopped by hand leaves room: the next start stops no other.
  stop_watch(ids[3]);
  ASSERT_TRUE(ensure_watch(dir.path(), ids[6]));
  for (int i : {1, 2, 4, 5, 6}) EXPECT_TRUE(is_watched(ids[i])) << ids[i];
  // The evicted one is watched again at its next start, pushing out the
  // oldest of the five.
  ASSERT_TRUE(ensure_watch(dir.path(), ids[0]));
  EXPECT_TRUE(is_watched(ids[0]));
  EXPECT_FALSE(is_watched(ids[1]));
  EXPECT_EQ(rez::testing::threads_named("rez-kg-watch") - before, 5u);
  stop_all();
  EXPECT_EQ(rez::testing::threads_named("rez-kg-watch"), before);
}

}  // namespace
}  // namespace rez::kg_watch

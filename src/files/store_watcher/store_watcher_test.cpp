// Idle projects put to sleep on a real store folder, and the idle switch.
#include "files/store_watcher/store_watcher.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "base/clock/clock.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "store/handle/handle.hpp"
#include "store/watch/store_watch.hpp"

namespace sw = rez::store_watcher;
namespace fs = std::filesystem;

// put_idle_to_sleep takes the current time as an argument, so the test moves ten minutes on by
// adding to one reading instead of waiting. Its return value counts the stores put to sleep by
// that call, so a store already asleep adds nothing.
TEST(StoreWatcherIdle, AnUnusedProjectSleepsOnceAndItsNextUseWakesIt) {
  rez::testing::TempDir t;
  rez::testing::write_file(t.path() / "p/rez.json", "{}");
  rez::testing::write_file(t.path() / "q/rez.json", "{}");
  auto p = rez::store::projects::open_project_at(t.path(), "p");
  ASSERT_TRUE(p && *p);
  // Read after p is opened, so the offsets below are measured from p's last use: 601'000 ms is one
  // second past the 600 s limit.
  const auto now = rez::clock::now_unix_ms();
  // Used just now: awake under the default of 600 s.
  EXPECT_EQ(sw::put_idle_to_sleep(t.path(), {"p", "q"}, 600, now), 0u);
  EXPECT_FALSE((**p)->asleep);
  // Ten minutes on, it sleeps; q has no open store and nothing to let go.
  EXPECT_EQ(sw::put_idle_to_sleep(t.path(), {"p", "q"}, 600, now + 601'000), 1u);
  EXPECT_TRUE((**p)->asleep);
  EXPECT_EQ(sw::put_idle_to_sleep(t.path(), {"p", "q"}, 600, now + 602'000), 0u) << "asleep already";
  // A project that is not among the watched ones is left alone.
  auto q = rez::store::projects::open_project_at(t.path(), "q");
  ASSERT_TRUE(q && *q);
  // p is listed but already asleep, and q is open but not listed, so the count stays 0.
  EXPECT_EQ(sw::put_idle_to_sleep(t.path(), {"p"}, 0, now + 700'000), 0u);
  EXPECT_FALSE((**q)->asleep);
  // The next use of p's store wakes it.
  auto again = rez::store::projects::open_project_at(t.path(), "p");
  ASSERT_TRUE(again && *again);
  EXPECT_FALSE((**again)->asleep);
}

// Blanks around the number and a plus sign are accepted; a negative number or trailing letters
// give the default of 600. 18446744073709551615 still fits 64 unsigned bits and is capped at
// INT64_MAX, while one more no longer fits and falls back to 600.
TEST(StoreWatcherIdle, TheIdleSwitch) {
  const struct {
    const char* value;
    std::int64_t secs;
  } cases[] = {{" 30 ", 30}, {"+30", 30}, {"0", 0}, {"-30", 600}, {"", 600}, {"abc", 600}, {"30s", 600},
               {"18446744073709551615", INT64_MAX}, {"18446744073709551616", 600}, {"9999999999999999999", INT64_MAX}};
  for (const auto& c : cases) {
    // Set anew on each turn, so the function has to read the environment on every call: a 30 kept
    // from the first case would fail at "0".
    rez::testing::ScopedEnv env("REZ_STORE_IDLE_SECS", c.value);
    EXPECT_EQ(sw::idle_sleep_seconds(), c.secs) << "'" << c.value << "'";
  }
}

namespace {
// Builds a change as a batch would hold it, with the kind derived from the path, so a case needs
// to name just project, path and source.
rez::store::store_watch::Change change_of(std::string project, std::string rel, std::string source = "watcher") {
  namespace watch = rez::store::watch;
  auto kind = watch::classify(rel);
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
  // that returns one; value_or below lets the test go on after a failure.
  EXPECT_TRUE(kind) << rel;
  watch::Observation seen;
  seen.kind = watch::Observation::Kind::Changed;
  return {std::move(project), std::move(rel), kind.value_or(watch::PathKind{}), seen, std::move(source), std::nullopt};
}
}  // namespace

// What one batch of hand edits tells the bus, case by case.
TEST(StoreWatcherAnnouncements, OnePerItemAWholeCollectionPastSixtyFourAndTheProjectList) {
  using A = sw::Announcement;
  using Changes = std::vector<rez::store::store_watch::Change>;
  std::vector<std::string> many_paths;
  Changes many;
  // 65 is one past the limit of 64, so p's tasks fold into a single announcement without an id
  // that still carries all 65 paths in order. q's lone change, added after the loop, keeps its
  // own.
  for (int i = 0; i < 65; ++i) {
    many_paths.push_back("tasks/t" + std::to_string(i) + ".md");
    many.push_back(change_of("p", many_paths.back()));
  }
  many.push_back(change_of("q", "tasks/q1.md"));
  const struct {
    const char* what;
    Changes batch;
    std::vector<A> want;
  } cases[] = {
      {"two tasks and a record",
       {change_of("p", "tasks/t1.md"), change_of("p", "tasks/t2.md"), change_of("p", "records/ideas/r1.md")},
       {A{"p", "tasks", "t1", std::nullopt, {"tasks/t1.md"}, "watcher"},
        A{"p", "tasks", "t2", std::nullopt, {"tasks/t2.md"}, "watcher"},
        A{"p", "records", "ideas", "r1", {"records/ideas/r1.md"}, "watcher"}}},
      {"65 tasks of one project, one of another",
       many,
       {A{"p", "tasks", std::nullopt, std::nullopt, many_paths, "watcher"},
        A{"q", "tasks", "q1", std::nullopt, {"tasks/q1.md"}, "watcher"}}},
      {"the project's document with a checkout, and a recipe",
       {change_of("p", "project.json", "git"), change_of("p", "recipe.json", "git"), change_of("p", "rez.json", "git")},
       {A{"p", "project", std::nullopt, std::nullopt, {"project.json", "rez.json"}, "git"},
        A{std::nullopt, "projects", std::nullopt, std::nullopt, {}, "git"}}},
  };
  // Whole lists are compared, so the order and number of announcements count too. In the last case
  // three changes give two announcements: project.json and rez.json share one, recipe.json appears
  // in no path list, and the project list's own names no project and no path.
  for (const auto& c : cases) EXPECT_EQ(sw::announcements(c.batch), c.want) << c.what;
}

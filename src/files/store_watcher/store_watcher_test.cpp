// Idle projects put to sleep on a real store folder, and the idle switch.
#include "files/store_watcher/store_watcher.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "base/clock/clock.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "store/handle/handle.hpp"

namespace sw = rez::store_watcher;
namespace fs = std::filesystem;

TEST(StoreWatcherIdle, AnUnusedProjectSleepsOnceAndItsNextUseWakesIt) {
  rez::testing::TempDir t;
  rez::testing::write_file(t.path() / "p/rez.json", "{}");
  rez::testing::write_file(t.path() / "q/rez.json", "{}");
  auto p = rez::store::projects::open_project_at(t.path(), "p");
  ASSERT_TRUE(p && *p);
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
  EXPECT_EQ(sw::put_idle_to_sleep(t.path(), {"p"}, 0, now + 700'000), 0u);
  EXPECT_FALSE((**q)->asleep);
  // The next use of p's store wakes it.
  auto again = rez::store::projects::open_project_at(t.path(), "p");
  ASSERT_TRUE(again && *again);
  EXPECT_FALSE((**again)->asleep);
}

TEST(StoreWatcherIdle, TheIdleSwitch) {
  const struct {
    const char* value;
    std::int64_t secs;
  } cases[] = {{" 30 ", 30}, {"+30", 30}, {"0", 0}, {"-30", 600}, {"", 600}, {"abc", 600}, {"30s", 600},
               {"18446744073709551615", INT64_MAX}, {"18446744073709551616", 600}, {"9999999999999999999", INT64_MAX}};
  for (const auto& c : cases) {
    rez::testing::ScopedEnv env("REZ_STORE_IDLE_SECS", c.value);
    EXPECT_EQ(sw::idle_sleep_seconds(), c.secs) << "'" << c.value << "'";
  }
}

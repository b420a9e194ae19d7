/*
 * Tests the path rules on their own, then the whole way from a request or an edited file to a
 * finished build. Fake runners stand in for pnpm and vite: they write an index.html and count
 * their calls. State is read through entry_copy in bounded polling loops, because builds and the
 * watch run on other threads.
 */
#include "ui/harness_server/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "ui/harness_server/build.hpp"
#include "ui/harness_server/registry.hpp"
#include "ui/harness_server/runner.hpp"

namespace rez::harness_server {
namespace {

TEST(HarnessWatch, WhichChangesCount) {
  // `distribution` shows that names are compared whole, not by prefix: `dist` is ignored and this
  // is not. `a/storybook-static` shows that an ignored name counts at any depth.
  const std::pair<const char*, bool> cases[] = {
      {"sets/web/Button/Button.tsx", true},  {"node_modules/x/a.js", false}, {"a/storybook-static/i.html", false},
      {".rez/harness/entry.tsx", false},     {"distribution/a.ts", true},   {"x/.git/HEAD", false},
  };
  for (auto [path, want] : cases) EXPECT_EQ(counts_change(path), want) << path;
  EXPECT_TRUE(is_unwatched_folder("coverage"));
  EXPECT_FALSE(is_unwatched_folder("src"));
}

TEST(HarnessWatch, AnEditAsksForABuildOnceTheBurstEnds) {
  testing::TempDir dir;
  // Points the harness cache into the temporary folder, so the build output goes away with it.
  env::set_process("REZ_HARNESS_CACHE", (dir / "cache").string());
  testing::write_file(dir / "lib/package.json", "{}");
  testing::write_file(dir / "lib/sets/web/A.stories.tsx", "export default { title: 'web/A' };\nexport const B = {};\n");
  std::atomic<int> builds{0};
  HarnessRunner fake;
  fake.install = [](const auto&, const auto&) -> Status { return {}; };
  fake.build_library = [&](const auto&, const std::filesystem::path& out, const auto&) -> Status {
    ++builds;
    testing::write_file(out / "index.html", "x");
    return {};
  };
  set_runner(fake);
  const HarnessLocation loc{dir / "lib", dir / "lib", false};
  ASSERT_TRUE(request_build("global", loc).has_value());
  // Ready alone is not enough: the build thread may still be at work, so the entry must also show
  // no thread running. The limit is 100 rounds of 50 ms, about five seconds.
  auto settled = [&] {
    for (int i = 0; i < 100; ++i) {
      auto e = entry_copy("global");
      if (e.state == HarnessState::Ready && !e.thread_running) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(settled());
  // Longer than the 800 ms of quiet in the watch, so a rebuild set off by those writes has begun
  // before the second check and is not mistaken for the effect of the edit.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the build's own writes settle
  ASSERT_TRUE(settled());
  const std::string first = *entry_copy("global").hash;
  EXPECT_TRUE(entry_copy("global").watching);
  testing::write_file(dir / "lib/sets/web/A.tsx", "export const A = 1;\n");
  std::string next = first;
  // Only the hash can show the new build, as the state returns to Ready either way. Five seconds
  // leave room for the quiet spell and the build.
  for (int i = 0; i < 100 && next == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto h = entry_copy("global").hash) next = *h;
  }
  EXPECT_NE(next, first);
  // The fake holds references to locals of this test, so it must leave the slot before they go out
  // of scope.
  set_runner(vite_runner());
  env::unset_process("REZ_HARNESS_CACHE");
}

TEST(HarnessWatch, RequestsDuringABuildGiveExactlyOneMore) {
  testing::TempDir dir;
  env::set_process("REZ_HARNESS_CACHE", (dir / "cache").string());
  testing::write_file(dir / "lib/package.json", "{}");
  std::atomic<int> builds{0};
  // Holds the first build open, so that the two requests below surely arrive while it runs.
  std::atomic<bool> release{false};
  HarnessRunner fake;
  fake.install = [](const auto&, const auto&) -> Status { return {}; };
  fake.build_library = [&](const auto&, const std::filesystem::path& out, const auto&) -> Status {
    ++builds;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    testing::write_file(out / "index.html", "x");
    return {};
  };
  set_runner(fake);
  const HarnessLocation loc{dir / "lib", dir / "lib", false};
  ASSERT_TRUE(request_build("global", loc).has_value());
  for (int i = 0; i < 200 && builds == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(builds, 1);
  EXPECT_EQ(entry_copy("global").state, HarnessState::Building);
  // Two requests during one build set the same flag, so they lead to a single further build, not
  // two.
  ASSERT_TRUE(request_build("global", loc).has_value());
  ASSERT_TRUE(request_build("global", loc).has_value());
  EXPECT_TRUE(entry_copy("global").one_more);
  // A change made during the build gives the one more build a new fingerprint.
  testing::write_file(dir / "lib/new.ts", "x");
  release = true;
  for (int i = 0; i < 300; ++i) {
    auto e = entry_copy("global");
    if (e.state == HarnessState::Ready && !e.thread_running && builds >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Leaves time for a wrong third build to start before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(entry_copy("global").state, HarnessState::Ready);
  // A missing folder is refused by request_build itself, and the reason is also kept in the entry,
  // where a status reader can find it.
  EXPECT_FALSE(request_build("global", HarnessLocation{dir / "gone", dir / "gone", false}).has_value());
  EXPECT_EQ(*entry_copy("global").error, "the library folder " + (dir / "gone").string() + " does not exist");
  set_runner(vite_runner());
  env::unset_process("REZ_HARNESS_CACHE");
}

}  // namespace
}  // namespace rez::harness_server

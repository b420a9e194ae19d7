// The checkpoint loop's quiet time (30 s) and longest deferral (300 s) are
// the monotonic clock's: driven by a test's ManualMonotonic, a project's
// writes are committed once the clock has moved so far, with no real wait.
// A real projects root and git repository, the loop in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/testing/testing.hpp"
#include "data_sync/mod/mod.hpp"
#include "data_sync/mod/state.hpp"
#include "data_sync/sync_loop/sync_loop.hpp"
#include "store/machine/machine.hpp"
#include "sync/git/git.hpp"

namespace rez::data_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether test holds within 10 s of real time: far less than any interval
// of the loop, so a wait on real time instead of the clock's fails it.
bool within_real_seconds(const std::function<bool()>& test) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (test()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return test();
}

std::string head_of_quiet(const fs::path& repo) {
  auto r = sync::git::exec_text(sync::git::GitCall(repo), {"rev-parse", "-q", "--verify", "HEAD"});
  return r ? *r : std::string();
}

int commits_of(const fs::path& repo) {
  auto r = sync::git::exec_text(sync::git::GitCall(repo), {"rev-list", "--count", "HEAD"});
  return r && !r->empty() ? std::stoi(*r) : 0;
}

TEST(DataSyncQuiet, TheQuietTimeAndTheLongestDeferralFollowTheMonotonicClock) {
  clock::ManualMonotonic mono;
  rez::testing::TempDir root;
  rez::testing::write_file(root / "p1/rez.json", R"({"id":"p1","title":"P1"})");
  rez::testing::write_file(root / "p1/tasks/t1.md", "---\nid: t1\ntitle: one\n---\n");
  {
    auto db = store::machine::open_at_root(root.path());
    ASSERT_TRUE(db) << store::store_db::error_display(db.error());
    ASSERT_TRUE(store::store_db::put_setting(**db, "sync.enabled", "1"));
    ASSERT_TRUE(store::store_db::put_setting(**db, "sync.person", "Ann"));
  }
  start(root.path());
  const fs::path p1 = root / "p1";

  // The project found at start waits its 30 s of quiet.
  ASSERT_TRUE(within_real_seconds([] { return pending_projects() == std::vector<std::string>{"p1"}; }));
  mono.advance(30000);
  ASSERT_TRUE(within_real_seconds([&] { return !head_of_quiet(p1).empty() && status("p1").state == "idle"; }))
      << status("p1").state;
  const int first = commits_of(p1);

  // A write every 20 s never leaves 30 s of quiet: the writes go in once
  // the first of them has waited 300 s.
  for (int i = 0; i < 15; ++i) {
    rez::testing::write_file(p1 / ("tasks/w" + std::to_string(i) + ".md"),
                             "---\nid: w" + std::to_string(i) + "\ntitle: w\n---\n");
    note_change("p1");
    mono.advance(20000);
  }
  EXPECT_TRUE(within_real_seconds([&] { return commits_of(p1) > first; })) << "nothing committed after 300 s";
  stop(3s);
}

}  // namespace
}  // namespace rez::data_sync

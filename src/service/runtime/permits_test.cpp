#include "service/runtime/permits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/logs/logs.hpp"

namespace rez::runtime {
namespace {

// Jobs that hold their permits until the test lets go of them: no threads,
// so every count below is exact.
struct Held {
  std::vector<Permits> running;
  std::size_t started = 0;
  // Jobs end: their permits go back, and the waiters they let in are
  // counted as running (never while the list is being cleared).
  void end_all() {
    auto gone = std::move(running);
    running.clear();
    gone.clear();
  }
  void end_first() {
    Permits first = std::move(running.front());
    running.erase(running.begin());
  }
  std::function<void(Permits)> take() {
    return [this](Permits p) {
      ++started;
      running.push_back(std::move(p));
    };
  }
};

std::vector<logs::Entry> pool_rows(std::string_view holding) {
  std::vector<logs::Entry> out;
  for (auto& e : logs::ring_snapshot())
    if (e.scope == "pool" && e.message.find(holding) != std::string::npos) out.push_back(e);
  return out;
}

TEST(Permits, ASiteRunsSixtyFourJobsAndLogsItsFirstFullSpellOnly) {
  const Site a{"demo/a.cpp", 10}, b{"demo/b.cpp", 20};
  Held ha, hb;
  for (int i = 0; i < 65; ++i) run_pooled(a, ha.take());
  EXPECT_EQ(ha.started, 64u);  // the 65th waits
  EXPECT_EQ(site_in_use(a), 64u);
  run_pooled(b, hb.take());
  EXPECT_EQ(hb.started, 1u);  // another site does not wait on a full one

  auto full = map_snapshot();
  ASSERT_TRUE(full.is_array());
  ASSERT_EQ(full.as_array().size(), 1u);
  EXPECT_EQ(full.as_array()[0].as_string(), "demo/a.cpp:10");

  ha.end_first();  // one job ends: the waiter runs
  EXPECT_EQ(ha.started, 65u);
  EXPECT_EQ(site_in_use(a), 64u);

  auto rows = pool_rows("demo/a.cpp:10");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message,
            "64 blocking jobs from demo/a.cpp:10 are still running: later ones wait, the rest of the pool is kept");
  EXPECT_EQ(rows[0].level, logs::Level::Info);
  ASSERT_TRUE(rows[0].detail);
  const auto* threads = rows[0].detail->find("threads");
  ASSERT_TRUE(threads && threads->is_array());
  EXPECT_LE(threads->as_array().size(), 8u);
  EXPECT_FALSE(threads->as_array().empty());  // this test's own thread at least

  // Full again later in the process: no second row.
  run_pooled(a, ha.take());
  ha.end_all();
  hb.end_all();
  EXPECT_EQ(ha.started, 66u);
  ha.end_all();
  EXPECT_EQ(site_in_use(a), 0u);
  EXPECT_EQ(pool_in_use(), 0u);
  EXPECT_EQ(pool_rows("demo/a.cpp:10").size(), 1u);
}

TEST(Permits, ThePoolRunsThreeHundredEightyFourAndLogsOncePerBusySpell) {
  const std::string pool_message =
      "384 blocking jobs are running from all places together: later ones wait, the rest of the pool is kept";
  auto spells = [&] { return pool_rows(pool_message).size(); };
  const std::size_t before = spells();

  // Seven places, none of them full (55 each), fill the pool.
  Held h;
  std::vector<Site> sites;
  for (std::uint32_t i = 0; i < 7; ++i) sites.push_back(Site{"demo/many.cpp", 100 + i});
  for (int i = 0; i < 385; ++i) run_pooled(sites[static_cast<std::size_t>(i % 7)], h.take());
  EXPECT_EQ(h.started, 384u);  // the 385th waits although its site has room
  EXPECT_EQ(pool_in_use(), 384u);
  ASSERT_EQ(spells(), before + 1);
  auto row = pool_rows(pool_message).back();
  ASSERT_TRUE(row.detail);
  const auto* full_sites = row.detail->find("fullSites");
  ASSERT_TRUE(full_sites && full_sites->is_array());
  EXPECT_TRUE(full_sites->as_array().empty());
  ASSERT_TRUE(row.detail->is_object());
  EXPECT_EQ(row.detail->as_object().begin()->first, "threads");

  // Still busy: more waiters write nothing.
  run_pooled(sites[0], h.take());
  EXPECT_EQ(spells(), before + 1);

  // The pool drains; a job that finds it wholly free ends the spell, and
  // the next time it runs full it is logged again.
  h.end_all();  // the two waiters take their turn
  EXPECT_EQ(h.started, 386u);
  h.end_all();
  Held again;
  for (int i = 0; i < 385; ++i) run_pooled(sites[static_cast<std::size_t>(i % 7)], again.take());
  EXPECT_EQ(spells(), before + 2);
  again.end_all();
  again.end_all();
  EXPECT_EQ(pool_in_use(), 0u);
}

TEST(Permits, FullSitesNamesExactlyTheSitesWithNoPermitLeft) {
  Held h;
  const Site full{"demo/full.cpp", 1}, half{"demo/half.cpp", 2};
  for (int i = 0; i < 64; ++i) run_pooled(full, h.take());
  for (int i = 0; i < 63; ++i) run_pooled(half, h.take());
  auto names = map_snapshot();
  ASSERT_EQ(names.as_array().size(), 1u);
  EXPECT_EQ(names.as_array()[0].as_string(), "demo/full.cpp:1");
  // The answer follows each place in and out of its full spells.
  h.end_first();  // one of full's jobs ends: no place is full
  EXPECT_TRUE(map_snapshot().as_array().empty());
  run_pooled(half, h.take());  // half is full now, then full again too
  run_pooled(full, h.take());
  auto both = map_snapshot();
  ASSERT_EQ(both.as_array().size(), 2u);
  EXPECT_EQ(both.as_array()[0].as_string(), "demo/full.cpp:1");
  EXPECT_EQ(both.as_array()[1].as_string(), "demo/half.cpp:2");
  h.end_all();
  EXPECT_TRUE(map_snapshot().as_array().empty());
  EXPECT_EQ(pool_in_use(), 0u);
}

// More threads asking at once than a place has permits, each asking again
// once its last job has started, while jobs end on other threads (which
// let the next waiters in there): the place runs full with few waiting, so
// units come back while askers are on their way into the queue. Every job
// starts exactly once, a place never runs more than its 64 at a time, and
// every permit comes back.
TEST(Permits, AskersOnManyThreadsAtOnceEachRunOnceWithinTheLimits) {
  const Site site{"demo/crowd.cpp", 7};
  constexpr int kAskers = static_cast<int>(kSitePermits) + 8, kEach = 1000;
  std::atomic<int> started{0}, running{0}, most{0};
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Permits> held;
  bool asked_all = false;
  // Jobs end on four threads of their own, oldest first.
  std::vector<std::thread> enders;
  for (int e = 0; e < 4; ++e)
    enders.emplace_back([&] {
      for (;;) {
        Permits p;
        {
          std::unique_lock lk(mu);
          ready.wait(lk, [&] { return !held.empty() || asked_all; });
          if (held.empty()) return;
          p = std::move(held.front());
          held.pop_front();
        }
        running.fetch_sub(1);
      }  // the permits go back here
    });
  std::vector<std::thread> askers;
  for (int a = 0; a < kAskers; ++a)
    askers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto mine = std::make_shared<std::atomic<bool>>(false);
        run_pooled(site, [&, mine](Permits p) {
          const int now = running.fetch_add(1) + 1;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          started.fetch_add(1);
          mine->store(true);
          std::lock_guard lk(mu);
          held.push_back(std::move(p));
          ready.notify_one();
        });
        // A job that never starts ends the asking after 5 s.
        for (int w = 0; !mine->load() && w < 5'000'000; ++w) std::this_thread::yield();
        if (!mine->load()) return;
      }
    });
  for (auto& t : askers) t.join();
  {
    std::lock_guard lk(mu);
    asked_all = true;
    ready.notify_all();
  }
  for (auto& t : enders) t.join();
  EXPECT_EQ(started.load(), kAskers * kEach);
  EXPECT_LE(most.load(), static_cast<int>(kSitePermits));
  EXPECT_EQ(site_in_use(site), 0u);
  EXPECT_EQ(pool_in_use(), 0u);
}

TEST(Permits, SiteHereNamesTheCallingFileFromTheSourceTree) {
  auto s = Site::here();
  EXPECT_EQ(s.file, "src/service/runtime/permits_test.cpp");
  EXPECT_EQ(s.line, static_cast<std::uint32_t>(__LINE__ - 2));
}

TEST(Permits, TreePathsOfNamesWithDotSegmentsOrDoubledSlashesAreNormalised) {
  struct Case {
    const char* file;
    const char* tree;
  };
  const Case cases[] = {
      {"/work/x/src/service/runtime/permits.cpp", "src/service/runtime/permits.cpp"},
      {"/work/x/build/../src/a/b.cpp", "src/a/b.cpp"},
      {"/work/x/build/src/a/unity/m/../../../../../src/a/routes.cpp", "src/a/routes.cpp"},
      {"/work/x/src/a/../../src/b.cpp", "src/b.cpp"},
      {"/work/x/src/a/../../b.cpp", "/work/x/b.cpp"},
      {"/work/x/src/a/b/..", "src/a/"},
      {"/work/x/src/src/a.cpp", "src/a.cpp"},
      {"src/../src/a.cpp", "src/a.cpp"},
      {"/work/x/./src/a/./b.cpp", "src/a/b.cpp"},
      {"/work/x//src//a/b.cpp", "src/a/b.cpp"},
      {"/work/x/src/a/../c/d.cpp", "src/c/d.cpp"},
      {"/work/x/tools/rezdev/main.cpp", "tools/rezdev/main.cpp"},
      {"../lib/a.cpp", "../lib/a.cpp"},
      {"./a.cpp", "a.cpp"},
      {"a.cpp", "a.cpp"},
      {"a/..b/c.cpp", "a/..b/c.cpp"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_path(c.file), c.tree) << c.file;
}

TEST(Permits, TheThreadSummaryCountsEachNameAndStateLargestFirst) {
  struct Case {
    const char* what;
    std::vector<ThreadLook> threads;
    std::size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"wait channel 0 and none are running", {{"rezdev\n", "0"}, {"kivd", ""}}, 8, {"1 kivd running", "1 rezdev running"}},
      {"larger groups first",
       {{"a", "do_epoll_wait"}, {"b", "futex_wait_queue"}, {"b", "futex_wait_queue"}, {"b", "0"}},
       8,
       {"2 b futex_wait_queue", "1 a do_epoll_wait", "1 b running"}},
      {"equal counts in the keys' byte order", {{"z", "0"}, {"Z", "0"}, {"m", "x"}}, 8, {"1 Z running", "1 m x", "1 z running"}},
      {"at most the limit", {{"a", "0"}, {"a", "0"}, {"b", "0"}}, 1, {"2 a running"}},
      {"no limit, no texts", {{"a", "0"}}, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& t : summarise_threads(c.threads, c.limit).as_array()) got.push_back(t.as_string());
    EXPECT_EQ(got, c.want) << c.what;
  }
  // This process's own threads, read from /proc: texts whose counts add up.
  auto snap = snapshot_threads(64);
  ASSERT_FALSE(snap.as_array().empty());
  long long total = 0;
  for (const auto& t : snap.as_array()) {
    ASSERT_TRUE(t.is_string());
    EXPECT_FALSE(t.as_string().ends_with(" 0")) << t.as_string();
    total += std::stoll(t.as_string());
  }
  EXPECT_GE(total, 1);
}

}  // namespace
}  // namespace rez::runtime

// The four database worker threads and the calls that queue work for them:
// when the threads start, how many jobs run at once, what a queued job keeps
// when the database is disconnected, a pool that is gone, and threads that
// end on a failing job. The checks about the threads' start and end run in a
// fresh process each (the workers live for their process).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fault/fault.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace db = rez::db;
using rez::testing::PgCluster;
using Clock = std::chrono::steady_clock;

namespace {

// The names of this process's threads that begin with "db-".
std::multiset<std::string> worker_names() {
  std::multiset<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("db-")) out.insert(name);
  }
  return out;
}

const std::multiset<std::string> kFour{"db-0", "db-1", "db-2", "db-3"};

// A check of a fresh process: the first that fails is said on standard
// error, and the process ends with status 1.
using Check = std::function<void(bool ok, const std::string& what)>;

[[noreturn]] void run_checks(const std::function<void(const Check&)>& body) {
  std::string failed;
  body([&](bool ok, const std::string& what) {
    if (!ok && failed.empty()) failed = what;
  });
  if (!failed.empty()) std::fprintf(stderr, "FAILED: %s\n", failed.c_str());
  std::_Exit(failed.empty() ? 0 : 1);
}

// Runs the checks in a child process that starts this test program afresh.
void in_fresh_process(const std::function<void(const Check&)>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_checks(body), ::testing::ExitedWithCode(0), "");
}

TEST(DbWorkers, StartOnTheFirstQueuedCallOnlyAndAreFourWhateverTheCallers) {
  in_fresh_process([](const Check& check) {
    PgCluster pg;
    check(worker_names().empty(), "threads before any call");
    // A call refused before anything is queued starts nothing.
    auto none = db::pg_rows_by_key("rez.projects", "id", "p");
    check(!none && none.error().message == "no database connected", "the refusal without a database");
    check(worker_names().empty(), "threads after a refused call");
    // Two first calls at once still start four threads, once.
    std::vector<std::thread> callers;
    std::atomic<int> opened{0};
    for (int i = 0; i < 2; ++i)
      callers.emplace_back([&] {
        if (db::open_pool(pg.url())) opened.fetch_add(1);
      });
    for (auto& t : callers) t.join();
    check(opened.load() == 2, "both pools opened");
    check(worker_names() == kFour, "four threads named db-0 to db-3");
  });
}

TEST(DbWorkers, AJobThatFailsEndsItsThreadAndTheLastOneStopsTheQueue) {
  in_fresh_process([](const Check& check) {
    PgCluster pg;
    auto pool = db::open_pool(pg.url());
    check(bool(pool), "the pool");
    auto ask_workers = [&] {
      return db::on_pool<std::string>(*pool, [](db::CachedClient& c) -> rez::Result<std::string> {
        auto row = c.query_one("select 'yes'", {});
        if (!row) return rez::fail(db::error_text(row.error()));
        return row->text(0);
      });
    };
    for (int died = 1; died <= 4; ++died) {
      auto thrown = db::run_on_pool(*pool, [](db::CachedClient&) { throw std::runtime_error("boom"); });
      check(!thrown && thrown.error().message == "a database query did not come back — the worker thread died",
            "the caller of a failing job is told");
      // The thread is not replaced.
      for (int wait = 0; wait < 100 && worker_names().size() != static_cast<std::size_t>(4 - died); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      check(worker_names().size() == static_cast<std::size_t>(4 - died), "one thread fewer");
      auto after = ask_workers();
      if (died < 4) {
        check(after && *after == "yes", "the threads left serve the next call");
      } else {
        check(!after && after.error().message == "the database worker threads have stopped",
              "with every thread gone nothing is queued");
      }
    }
  });
}

// The address space held to just above what the process uses: a thread's
// stack cannot be mapped, as when the user's process limit is reached.
TEST(DbWorkers, AThreadThatCannotStartEndsNothingAndEveryCallIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_checks([](const Check& check) {
                std::ifstream status("/proc/self/status");
                std::string line;
                rlim_t used = 0;
                while (std::getline(status, line))
                  if (line.starts_with("VmSize:")) used = std::stoull(line.substr(7)) * 1024;
                check(used > 0, "the process's size");
                rlimit old{};
                getrlimit(RLIMIT_AS, &old);
                rlimit tight = old;
                tight.rlim_cur = used + (2u << 20);
                setrlimit(RLIMIT_AS, &tight);
                auto refused = db::run_on_pool(db::DbPool{}, [](db::CachedClient&) {});
                setrlimit(RLIMIT_AS, &old);
                check(!refused && refused.error().message == "the database worker threads have stopped",
                      "the call is refused");
                // Room again: the workers stay stopped, nothing is queued.
                auto again = db::run_on_pool(db::DbPool{}, [](db::CachedClient&) {});
                check(!again && again.error().message == "the database worker threads have stopped",
                      "the next call is refused too");
                for (int wait = 0; wait < 100 && !worker_names().empty(); ++wait)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                check(worker_names().empty(), "no worker is left");
                // One line says why, once.
                bool said = false;
                for (const auto& t : rez::fault::tallies())
                  if (t.scope == "database workers")
                    said = t.count == 1 && t.first.starts_with("spawn a database worker thread: ");
                check(said, "the one line");
              }),
              ::testing::ExitedWithCode(0), "");
}

class DbQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::connect(pg.url()));
  }
  void TearDown() override { db::disconnect(); }
  PgCluster pg;
};

// Each job notes when it began on a worker and when its statement came
// back, around a sleep on the server.
struct Started {
  std::mutex mu;
  std::vector<Clock::time_point> at, ended;
};
rez::Result<bool> sleeper(Started& started, double seconds) {
  return db::guarded<bool>([&](db::CachedClient& c) -> rez::Result<bool> {
    {
      std::lock_guard lock(started.mu);
      started.at.push_back(Clock::now());
    }
    auto row = c.query_one("select true from pg_sleep($1::float8)", {db::Param::text(std::to_string(seconds))});
    {
      std::lock_guard lock(started.mu);
      started.ended.push_back(Clock::now());
    }
    if (!row) return rez::fail(db::error_text(row.error()));
    return row->boolean(0);
  });
}

TEST_F(DbQueue, FourJobsRunAtOnceAndTheFifthWaitsForAFreeWorker) {
  Started started;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 5; ++i)
    callers.emplace_back([&] {
      if (auto r = sleeper(started, 0.6); r && *r) ok.fetch_add(1);
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 5);
  ASSERT_EQ(started.at.size(), 5u);
  ASSERT_EQ(started.ended.size(), 5u);
  std::sort(started.at.begin(), started.at.end());
  std::sort(started.ended.begin(), started.ended.end());
  // Four began before any ended; the fifth only once one had.
  EXPECT_LT(started.at[3], started.ended[0]);
  EXPECT_GE(started.at[4], started.ended[0]);
}

TEST_F(DbQueue, AJobQueuedBeforeADisconnectRunsOnThePoolItWasGiven) {
  Started started;
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) busy.emplace_back([&] { (void)sleeper(started, 1.5); });
  while (true) {
    std::lock_guard lock(started.mu);
    if (started.at.size() == 4) break;
  }
  // Every worker is busy: this one waits in the queue while the database is
  // disconnected, and still runs.
  rez::Result<bool> queued = false;
  std::thread waiting([&] { queued = sleeper(started, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  db::disconnect();
  waiting.join();
  for (auto& t : busy) t.join();
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_TRUE(*queued);
  EXPECT_EQ(db::pg_rows_by_key("rez.projects", "id", "p").error().message, "no database connected");
}

TEST_F(DbQueue, APoolThatIsGoneIsAFailureNeverAStop) {
  // A handle without its pool only exists while it is being torn down; a
  // call that still reaches one is answered, and the process goes on.
  auto gone = db::on_pool<int>(db::DbPool(), [](db::CachedClient&) -> rez::Result<int> { return 1; });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "a pool is only None while dropping");
  // The same through the shared connection's slot.
  auto previous = db::swap_pool(db::DbPool(), pg.url());
  ASSERT_TRUE(previous) << previous.error().message;
  auto read = db::pg_rows_by_key("rez.projects", "id", "p");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "a pool is only None while dropping");
  db::restore_pool(std::move(*previous));
  EXPECT_TRUE(db::pg_exists_by_key("rez.projects", "id", "p"));
}

TEST_F(DbQueue, AServerThatCannotBeReachedIsNamedAfterThePoolsWait) {
  pg.stop("immediate");
  auto down = db::pg_exists_by_key("rez.projects", "id", "p");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("database: timed out waiting for connection: "))
      << down.error().message;
  pg.start();
}

}  // namespace

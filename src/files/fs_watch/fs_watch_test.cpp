/*
 * Tests the file watcher on two levels. The scan test calls scan_pass directly and carries the
 * snapshot from one pass to the next, comparing the notices left on the bus. The loop tests start
 * a real loop with shortened naps and a pass function that records the counter of each snapshot it
 * is handed, so both the number of passes and the chain between them can be checked. They depend
 * on real time: waiting for something to happen polls with a deadline, while showing that nothing
 * happens sleeps through several naps.
 */
#include "files/fs_watch/fs_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "service/bus/bus.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::fs_watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rez::testing::write_file;

// Reads from the start of the bus each time, so counts in the tests are running totals. std::get
// throws, failing the test, if the bus answers with anything but a list of notices.
std::vector<bus::ChangeNotice> all_notices(const bus::ChangeBus& b) {
  auto since = b.events_since(0, 1000);
  return std::get<std::vector<bus::ChangeNotice>>(since);
}

// The projects root of the tests: p1 a plain folder, p2 a folder store,
// and what is not a project's.
void make_projects(const fs::path& root) {
  write_file(root / "p1/project.json", "{}");
  write_file(root / "p1/records/tasks/a.json", "{\"a\":1}");
  write_file(root / "p1/.git/HEAD", "ref: refs/heads/main\n");
  write_file(root / "p1/node_modules/x/index.js", "x");
  write_file(root / "p2/rez.json", "{}");
  write_file(root / "p2/x.txt", "x");
  // Neither this folder nor .rez holds project.json or rez.json, so nothing in them may show up in
  // a snapshot.
  write_file(root / "notes/readme.md", "not a project");
  write_file(root / ".rez/format", "2");
}

TEST(FsWatchScan, FirstPassRecordsThenChangesArePublishedPerProject) {
  rez::testing::TempDir t;
  const auto root = t / "projects";
  make_projects(root);
  write_file(t / "outside/secret.txt", "s");
  // The walk must not follow this link: a "p1/linked/secret.txt" among the keys below would mean
  // it did.
  fs::create_directory_symlink(t / "outside", root / "p1/linked");

  auto b = bus::create(64);
  auto snap = scan_pass(root, Snapshot{}, *b);
  EXPECT_EQ(snap.counter, 1u);
  EXPECT_TRUE(all_notices(*b).empty()) << "a fresh snapshot publishes nothing";
  std::vector<std::string> keys;
  for (const auto& [k, _] : snap.files) keys.push_back(k);
  // The map is ordered by key, so the list can be compared directly. It also shows that .git,
  // node_modules and the link were left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"p1/project.json", "p1/records/tasks/a.json", "p2/rez.json",
                                            "p2/x.txt"}));

  // The text grows from 7 to 8 bytes, so the change shows in the size even if the modification
  // time is too coarse to differ.
  write_file(root / "p1/records/tasks/a.json", "{\"a\":12}");
  write_file(root / "p1/new.md", "n");
  // This write and the one under notes must leave no trace in the notices.
  write_file(root / "p1/.git/ORIG_HEAD", "x");
  fs::remove(root / "p2/x.txt");
  write_file(root / "notes/other.md", "x");
  snap = scan_pass(root, std::move(snap), *b);
  EXPECT_EQ(snap.counter, 2u);
  const auto got = all_notices(*b);
  // One changed and one new file in p1 share a single notice; the removal in p2 makes the second.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].project, "p1");
  EXPECT_EQ(got[0].entity, "files");
  EXPECT_EQ(got[0].source, "watcher");
  EXPECT_EQ(got[0].fields, (std::vector<std::string>{"new.md", "records/tasks/a.json"}));
  EXPECT_EQ(got[1].project, "p2");
  EXPECT_EQ(got[1].fields, (std::vector<std::string>{"x.txt"}));

  snap = scan_pass(root, std::move(snap), *b);
  EXPECT_EQ(all_notices(*b).size(), 2u) << "nothing changed, nothing published";

  // A root that is not there is an empty pass, and every file it had is gone.
  snap = scan_pass(t / "gone", std::move(snap), *b);
  EXPECT_TRUE(snap.files.empty());
  // The two earlier notices plus one for each project, p1 and p2, whose remaining files are now
  // all gone.
  EXPECT_EQ(all_notices(*b).size(), 4u);
}

// The passes a loop made: the counter of the snapshot each was handed.
struct Passes {
  // Guards handed, which the pass function fills on another thread while the test reads it.
  std::mutex m;
  std::vector<std::uint64_t> handed;
  std::size_t count() {
    std::lock_guard lk(m);
    return handed.size();
  }
};

// Idle nap, busy nap and pass interval: a pass follows every five busy naps of 50 ms, the same
// proportion as the real rhythm.
constexpr Rhythm kQuick{200ms, 50ms, 250ms};

// throw_on counts passes from 1, so the default 0 never matches and no pass throws.
Watch quick_watch(const fs::path& root, bus::ChangeBus& b, std::shared_ptr<Passes> passes, bool db = false,
                  int throw_on = 0) {
  Watch w;
  w.root = root;
  w.bus = &b;
  w.db_present = [db] { return db; };
  w.rhythm = kQuick;
  w.stop = std::make_shared<runtime::Event>();
  w.pass = [passes, throw_on](const fs::path& r, Snapshot s, bus::ChangeBus& bb) {
    std::size_t n;
    {
      std::lock_guard lk(passes->m);
      // Recorded before the throw below, so a failed pass is counted too.
      passes->handed.push_back(s.counter);
      n = passes->handed.size();
    }
    if (static_cast<int>(n) == throw_on) throw std::runtime_error("pass failed");
    return scan_pass(r, std::move(s), bb);
  };
  return w;
}

// Polls every 20 ms until f holds or the scaled deadline passes, then asks once more, so a
// condition that came true during the last sleep still counts.
template <class F>
bool eventually(F f, std::chrono::milliseconds most = 10s) {
  const auto until = std::chrono::steady_clock::now() + most * rez::testing::kTimeScale;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(FsWatchLoop, ScansOnlyWhileAClientListensAndPublishesWhatChanged) {
  rez::testing::TempDir t;
  make_projects(t.path());
  auto b = bus::create(256);
  auto passes = std::make_shared<Passes>();
  auto w = quick_watch(t.path(), *b, passes);
  // Copied before w is moved into the loop; the test needs it to end the loop.
  auto stop = w.stop;
  spawn_loop(std::move(w));

  // Longer than three idle naps of 200 ms, so the loop has had several chances to scan wrongly.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(passes->count(), 0u) << "nobody listens";
  // The second argument marks this as a listener of the service's own, which must not set off
  // scanning.
  const auto own = b->subscribe([](std::uint64_t) {}, true);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(passes->count(), 0u) << "only the service's own loops listen";

  const auto client = b->subscribe([](std::uint64_t) {});
  ASSERT_TRUE(eventually([&] { return passes->count() >= 1; })) << "a client's first pass";
  write_file(t / "p1/records/tasks/b.json", "{}");
  ASSERT_TRUE(eventually([&] {
    // The fields must match exactly, so a notice that also named other files would not satisfy
    // this.
    for (const auto& n : all_notices(*b))
      if (n.source == "watcher" && n.fields == std::vector<std::string>{"records/tasks/b.json"}) return true;
    return false;
  })) << "the change is published";
  // Passes keep coming while the client stays, each from the one before.
  const auto before = passes->count();
  ASSERT_TRUE(eventually([&] { return passes->count() >= before + 2; }));
  {
    std::lock_guard lk(passes->m);
    // Each pass adds one to the counter and its snapshot goes to the next, so the pass at index i
    // is handed i. A lost snapshot would show as a fall back to 0.
    for (std::size_t i = 0; i < passes->handed.size(); ++i) EXPECT_EQ(passes->handed[i], i);
  }

  b->unsubscribe(client);
  std::this_thread::sleep_for(400ms);  // a pass under way ends
  const auto settled = passes->count();
  // More than three pass intervals of 250 ms, enough for a loop that was still scanning to raise
  // the count.
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(passes->count(), settled) << "the client left";
  b->unsubscribe(own);
  stop->set();
}

TEST(FsWatchLoop, NoPassWhileTheProjectsLiveInPostgres) {
  rez::testing::TempDir t;
  make_projects(t.path());
  auto b = bus::create(16);
  auto passes = std::make_shared<Passes>();
  auto w = quick_watch(t.path(), *b, passes, /*db=*/true);
  auto stop = w.stop;
  // Subscribed before the loop starts, so the database flag alone holds the passes back.
  const auto client = b->subscribe([](std::uint64_t) {});
  spawn_loop(std::move(w));
  // About six idle naps, each of which finds a listener.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(passes->count(), 0u);
  b->unsubscribe(client);
  stop->set();
}

TEST(FsWatchLoop, AFailedPassIsFollowedByOneFromAnEmptySnapshot) {
  rez::testing::TempDir t;
  make_projects(t.path());
  auto b = bus::create(16);
  auto passes = std::make_shared<Passes>();
  auto w = quick_watch(t.path(), *b, passes, false, /*throw_on=*/2);
  auto stop = w.stop;
  const auto client = b->subscribe([](std::uint64_t) {});
  spawn_loop(std::move(w));
  ASSERT_TRUE(eventually([&] { return passes->count() >= 4; }));
  stop->set();
  b->unsubscribe(client);
  std::lock_guard lk(passes->m);
  // The first pass is handed 0 and returns 1; the second is handed 1 and throws, losing it; the
  // third therefore starts from 0 again and the fourth is handed 1.
  EXPECT_EQ(std::vector<std::uint64_t>(passes->handed.begin(), passes->handed.begin() + 4),
            (std::vector<std::uint64_t>{0, 1, 0, 1}));
}

TEST(FsWatchLoop, StartsOncePerProcess) {
  rez::testing::TempDir t;
  // The watcher is one per process, so this holds only while no other test in the same process has
  // called start before.
  EXPECT_TRUE(start(t.path()));
  EXPECT_FALSE(start(t.path()));
  // A different root makes no difference: the first call has already settled it.
  EXPECT_FALSE(start(t / "other"));
}

}  // namespace
}  // namespace rez::fs_watch

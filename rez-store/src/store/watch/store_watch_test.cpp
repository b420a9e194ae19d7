#include "store/watch/store_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "store/atomic/atomic.hpp"

using namespace rez::store;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
struct Collected {
  std::mutex m;
  std::vector<store_watch::Change> changes;
  std::vector<store_watch::Change> take() {
    std::lock_guard lk(m);
    return std::exchange(changes, {});
  }
};

// Waits (at most a few seconds) until a change for rel arrives, of the
// given kind when one is named.
std::optional<store_watch::Change> wait_for(Collected& c, const std::string& rel,
                                            std::optional<watch::Observation::Kind> kind = std::nullopt) {
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(c.m);
      for (auto& ch : c.changes)
        if (ch.rel == rel && (!kind || ch.observation.kind == *kind)) return ch;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}
}  // namespace

TEST(StoreWatcher, ReportsOutsideChangesAndNotTheStoresOwnWrites) {
  rez::testing::TempDir t;
  rez::testing::write_file(t / "p/rez.json", "{}");
  fs::create_directories(t / "p/tasks");
  Collected got;
  std::atomic<bool> stop{false};
  std::promise<void> watching;
  std::jthread th([&] {
    store_watch::run(
        t.path(), [&] { return stop.load(); },
        [&](const std::vector<store_watch::Change>& batch) {
          std::lock_guard lk(got.m);
          got.changes.insert(got.changes.end(), batch.begin(), batch.end());
        },
        {}, [&] { watching.set_value(); });
  });
  struct Stopper {
    std::atomic<bool>& stop;
    ~Stopper() { stop = true; }
  } stopper{stop};
  ASSERT_EQ(watching.get_future().wait_for(10s), std::future_status::ready);

  ASSERT_TRUE(atomic::write_one(t / "p/tasks/own.md", "---\nid: own\n---\n"));
  rez::testing::write_file(t / "p/tasks/outside.md", "---\nid: outside\n---\n");
  auto ch = wait_for(got, "tasks/outside.md");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->project, "p");
  EXPECT_EQ(ch->kind, (watch::PathKind{watch::PathKind::Kind::Task, "outside", ""}));
  EXPECT_EQ(ch->observation.kind, watch::Observation::Kind::Changed);
  // A new folder's files are seen, written before its watch is set or after.
  fs::create_directories(t / "p/records/ideas");
  rez::testing::write_file(t / "p/records/ideas/r1.md", "---\nid: r1\n---\n");
  ASSERT_TRUE(wait_for(got, "records/ideas/r1.md"));
  fs::remove(t / "p/tasks/outside.md");
  EXPECT_TRUE(wait_for(got, "tasks/outside.md", watch::Observation::Kind::Removed));
  stop = true;
  th.join();

  bool removed = false;
  for (auto& c : got.take()) {
    EXPECT_NE(c.rel, "tasks/own.md");
    if (c.rel == "tasks/outside.md" && c.observation.kind == watch::Observation::Kind::Removed) removed = true;
  }
  EXPECT_TRUE(removed);
}

namespace {
// A watcher run on its own thread over root, its changes collected.
struct Running {
  Collected got;
  store_watch::Stats stats;
  std::mutex notes_m;
  std::vector<std::string> notes;
  std::atomic<bool> stop{false};
  std::jthread th;
  Running(const fs::path& root, std::function<void(const std::vector<store_watch::Change>&)> extra = {},
          store_watch::Options options = {}) {
    std::promise<void> watching;
    auto ready = watching.get_future();
    th = std::jthread([this, root, extra, options, w = std::move(watching)]() mutable {
      store_watch::supervise(
          root, [this] { return stop.load(); },
          [this, extra](const std::vector<store_watch::Change>& batch) {
            if (extra) extra(batch);
            std::lock_guard lk(got.m);
            got.changes.insert(got.changes.end(), batch.begin(), batch.end());
          },
          [this](const std::string& line) {
            std::lock_guard lk(notes_m);
            notes.push_back(line);
          },
          [&w] { w.set_value(); }, &stats, options);
    });
    EXPECT_EQ(ready.wait_for(10s), std::future_status::ready);
  }
  ~Running() {
    stop = true;
    th.join();
  }
  bool noted(const std::string& part) {
    std::lock_guard lk(notes_m);
    for (const auto& n : notes)
      if (n.find(part) != std::string::npos) return true;
    return false;
  }
};
}  // namespace

TEST(StoreWatcher, WhatLooksHalfWritten) {
  const struct {
    const char* name;
    std::string content;
    bool half;
  } cases[] = {
      {"t.md", "", true},
      {"t.md", " \n\t\n", true},
      {"t.md", "\xEF\xBB\xBF  ", true},
      {"t.md", "---\nid: t\ntitle: T\n", true},
      {"t.md", "---\nid: t\n---\n", false},
      {"t.md", "---\nid: t\n---", false},
      {"t.md", "plain text without front matter", false},
      {"a.json", R"({"a": [1, 2)", true},
      {"a.json", R"({"a": "unfinished)", true},
      {"a.json", R"({"a": 1})", false},
      {"a.json", R"({"a": 1,,})", false},  // broken, not unfinished: taken and reported as it is
  };
  for (const auto& c : cases)
    EXPECT_EQ(store_watch::looks_half_written(c.name, c.content), c.half) << c.name << ": " << c.content;
}

TEST(StoreWatcher, AHalfWrittenTaskIsWaitedForOnceThenTakenAsItIs) {
  rez::testing::TempDir t;
  rez::testing::write_file(t / "p/rez.json", "{}");
  fs::create_directories(t / "p/tasks");
  Running r(t.path());
  const std::string unclosed = "---\nid: h\ntitle: Still being written\n";
  const auto written = std::chrono::steady_clock::now();
  rez::testing::write_file(t / "p/tasks/h.md", unclosed);
  auto ch = wait_for(r.got, "tasks/h.md");
  ASSERT_TRUE(ch);
  // Held back for the settle time (a whole file is handed on after 60 ms).
  EXPECT_GE(std::chrono::steady_clock::now() - written, 300ms);
  ASSERT_TRUE(ch->observation.content);
  EXPECT_EQ(*ch->observation.content, unclosed);
  std::this_thread::sleep_for(200ms);
  int seen = 0;
  for (const auto& c : r.got.take()) seen += c.rel == "tasks/h.md";
  EXPECT_EQ(seen, 1) << "taken once, not again and again";
}

TEST(StoreWatcher, AFailingSinkRestartsTheWatcherAndTheChangeIsNotLost) {
  rez::testing::TempDir t;
  rez::testing::write_file(t / "p/rez.json", "{}");
  fs::create_directories(t / "p/tasks");
  std::atomic<int> calls{0};
  Running r(t.path(), [&](const std::vector<store_watch::Change>&) {
    if (calls++ == 0) throw std::runtime_error("the first batch fails");
  });
  rez::testing::write_file(t / "p/tasks/x.md", "---\nid: x\n---\n");
  // The first hand-over failed; the run started again and took it in.
  auto ch = wait_for(r.got, "tasks/x.md");
  ASSERT_TRUE(ch);
  EXPECT_EQ(r.stats.restarts.load(), 1u);
  EXPECT_TRUE(r.noted("the file watcher's thread stopped unexpectedly (restart 1); it starts again and compares "
                      "every project with its files"));
  EXPECT_EQ(r.stats.missed.load(), 0u) << "what the restart finds is not a missed change";
  // Watching again after the restart.
  rez::testing::write_file(t / "p/tasks/y.md", "---\nid: y\n---\n");
  EXPECT_TRUE(wait_for(r.got, "tasks/y.md"));
  EXPECT_GT(r.stats.beats.load(), 0u);
}

TEST(StoreWatcher, TheSafetyScanFindsWhatInotifyWasNotTold) {
  rez::testing::TempDir t;
  const fs::path root = t / "root";
  rez::testing::write_file(root / "p/rez.json", "{}");
  rez::testing::write_file(root / "p/tasks/m.md", "---\nid: m\ntitle: Before\n---\n");
  // A second name of the task file outside the watched folders: a write
  // through it reaches the file without a notification for its folder.
  fs::create_hard_link(root / "p/tasks/m.md", t / "other-name.md");
  store_watch::Options options;
  options.safety_scan_every = 400ms;
  Running r(root, {}, options);
  std::this_thread::sleep_for(100ms);
  {
    std::ofstream out(t / "other-name.md", std::ios::binary | std::ios::trunc);
    out << "---\nid: m\ntitle: After, by another name\n---\n";
  }
  auto ch = wait_for(r.got, "tasks/m.md");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(ch->observation.content);
  EXPECT_NE(ch->observation.content->find("After, by another name"), std::string::npos);
  EXPECT_GE(r.stats.safety_scans.load(), 1u);
  EXPECT_EQ(r.stats.missed.load(), 1u);
  EXPECT_TRUE(r.noted("p: the safety scan found 1 change(s) the file watcher had not reported; the project's "
                      "watcher is armed afresh"));
  // Armed afresh, it still sees a plain edit, and that is no missed change.
  rez::testing::write_file(root / "p/tasks/n.md", "---\nid: n\n---\n");
  EXPECT_TRUE(wait_for(r.got, "tasks/n.md"));
  EXPECT_EQ(r.stats.missed.load(), 1u);
}

namespace {
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}
}  // namespace

TEST(StoreWatcher, ProjectsArriveAndLeaveAtTheRoot) {
  rez::testing::TempDir t;
  const fs::path root = t / "root";
  rez::testing::write_file(root / "a/rez.json", "{}");
  fs::create_directories(root / "a/tasks");
  Running r(root);
  EXPECT_EQ(r.stats.projects(), std::vector<std::string>{"a"});
  // A whole project moved in: armed, told, and its edits seen.
  rez::testing::write_file(t / "b/rez.json", "{}");
  fs::create_directories(t / "b/tasks");
  fs::rename(t / "b", root / "b");
  auto came = wait_for(r.got, "rez.json", watch::Observation::Kind::Changed);
  ASSERT_TRUE(came);
  EXPECT_EQ(came->project, "b");
  EXPECT_EQ(sorted(r.stats.projects()), (std::vector<std::string>{"a", "b"}));
  rez::testing::write_file(root / "b/tasks/x.md", "---\nid: x\n---\n");
  ASSERT_TRUE(wait_for(r.got, "tasks/x.md"));
  r.got.take();
  // Removed: let go about 400 ms after the last word of it, and told.
  const auto removed_at = std::chrono::steady_clock::now();
  fs::remove_all(root / "b");
  auto gone = wait_for(r.got, "rez.json", watch::Observation::Kind::Removed);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->project, "b");
  EXPECT_TRUE(eventually([&] { return r.stats.projects() == std::vector<std::string>{"a"}; }));
  EXPECT_GE(std::chrono::steady_clock::now() - removed_at, 350ms);
  // A folder that loses its marker stops being a project too; its marker
  // coming back makes it one again, by the project's next use.
  r.got.take();
  fs::rename(root / "a/rez.json", t / "a-rez.json");
  EXPECT_TRUE(eventually([&] { return r.stats.projects().empty(); }));
  fs::rename(t / "a-rez.json", root / "a/rez.json");
  std::atomic<std::int64_t> last_open{0};
  EXPECT_TRUE(store_watch::note_open(root, "a", last_open));
  EXPECT_TRUE(eventually([&] { return r.stats.projects() == std::vector<std::string>{"a"}; }));
  rez::testing::write_file(root / "a/tasks/y.md", "---\nid: y\n---\n");
  EXPECT_TRUE(wait_for(r.got, "tasks/y.md"));
}

TEST(StoreWatcher, OnlyTheProjectThatGotNoWatchesIsPolled) {
  rez::testing::TempDir t;
  const fs::path root = t / "root";
  rez::testing::write_file(root / "a/rez.json", "{}");
  fs::create_directories(root / "a/tasks");
  // The root, a's folder and its tasks folder take the three watches there are.
  rez::testing::ScopedEnv cap("REZ_STORE_WATCH_MAX_WATCHES", "3");
  store_watch::Options options;
  options.poll_every = 300ms;
  Running r(root, {}, options);
  rez::testing::write_file(t / "b/rez.json", "{}");
  fs::create_directories(t / "b/tasks");
  fs::rename(t / "b", root / "b");
  ASSERT_TRUE(eventually([&] { return r.stats.polling_projects() == std::vector<std::string>{"b"}; }));
  EXPECT_TRUE(r.noted("b: the OS has no more file watches to give (Linux: fs.inotify.max_user_watches); REZ "
                      "compares this project with its files every 0.3 seconds instead."));
  // b's edit is found by its next look, a's is told by inotify; neither was missed.
  rez::testing::write_file(root / "b/tasks/polled.md", "---\nid: polled\n---\n");
  rez::testing::write_file(root / "a/tasks/told.md", "---\nid: told\n---\n");
  EXPECT_TRUE(wait_for(r.got, "tasks/polled.md"));
  EXPECT_TRUE(wait_for(r.got, "tasks/told.md"));
  EXPECT_EQ(r.stats.missed.load(), 0u);
  EXPECT_EQ(r.stats.projects(), (std::vector<std::string>{"a", "b"}));
}

TEST(StoreWatcher, ChangesThatCameWithAGitCheckoutAreGitsOwn) {
  rez::testing::TempDir t;
  rez::testing::write_file(t / "p/rez.json", "{}");
  rez::testing::write_file(t / "q/rez.json", "{}");
  fs::create_directories(t / "p/tasks");
  fs::create_directories(t / "q/tasks");
  fs::create_directories(t / "p/.git");
  Running r(t.path());
  rez::testing::write_file(t / "p/.git/HEAD", "ref: refs/heads/other\n");
  rez::testing::write_file(t / "p/tasks/c.md", "---\nid: c\n---\n");
  rez::testing::write_file(t / "q/tasks/h.md", "---\nid: h\n---\n");
  auto c = wait_for(r.got, "tasks/c.md");
  auto h = wait_for(r.got, "tasks/h.md");
  ASSERT_TRUE(c && h);
  EXPECT_EQ(c->source, "git");
  EXPECT_EQ(h->source, "watcher") << "another project's batch is its own";
  for (const auto& ch : r.got.take()) EXPECT_NE(ch.rel.rfind(".git", 0), 0u) << ch.rel;
  // The next batch of p without git is a hand edit again.
  rez::testing::write_file(t / "p/tasks/d.md", "---\nid: d\n---\n");
  auto d = wait_for(r.got, "tasks/d.md");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->source, "watcher");
}

TEST(StoreWatcher, AFolderMovedAwayTakesItsFilesWithItAtOnce) {
  rez::testing::TempDir t;
  const fs::path root = t / "root";
  rez::testing::write_file(root / "p/rez.json", "{}");
  rez::testing::write_file(root / "p/records/ideas/r1.md", "---\nid: r1\n---\n");
  rez::testing::write_file(root / "p/records/ideas/r2.md", "---\nid: r2\n---\n");
  Running r(root);
  const std::uint64_t rescans = r.stats.rescans.load();
  fs::rename(root / "p/records/ideas", t / "ideas-elsewhere");
  // Told by the batch, not left for the safety scan a minute later.
  EXPECT_TRUE(wait_for(r.got, "records/ideas/r1.md", watch::Observation::Kind::Removed));
  EXPECT_TRUE(wait_for(r.got, "records/ideas/r2.md", watch::Observation::Kind::Removed));
  EXPECT_EQ(r.stats.rescans.load(), rescans + 1);
  EXPECT_EQ(r.stats.safety_scans.load(), 0u);
}

// A folder that comes without its marker is looked at again a few times
// (here every 50 ms, 10 times) and armed once the marker is there; after the
// last try it is left alone until the store uses it, which arms it at once.
// The store tells the watcher of a use at most twice a second per project,
// and only the watcher of that root; a project the store lets go is let go.
TEST(StoreWatcher, AFolderIsArmedWhenItsMarkerComesOrElseByItsNextUse) {
  rez::testing::TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root);
  store_watch::Options options;
  options.arm_retry_every = 50ms;
  options.arm_tries = 10;
  Running r(root, {}, options);
  EXPECT_TRUE(r.stats.projects().empty());
  // The marker within the tries: armed by one of them, and told.
  fs::create_directories(root / "soon/tasks");
  std::this_thread::sleep_for(120ms);
  rez::testing::write_file(root / "soon/rez.json", "{}");
  auto came = wait_for(r.got, "rez.json", watch::Observation::Kind::Changed);
  ASSERT_TRUE(came);
  EXPECT_EQ(came->project, "soon");
  EXPECT_EQ(r.stats.projects(), std::vector<std::string>{"soon"});
  // The marker after the last try: not armed by it.
  r.got.take();
  fs::create_directories(root / "late/tasks");
  std::this_thread::sleep_for(1000ms);
  rez::testing::write_file(root / "late/rez.json", "{}");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(r.stats.projects(), std::vector<std::string>{"soon"});
  // Its first use arms it; a second use within 500 ms sends nothing; the
  // store of another root tells this watcher nothing.
  std::atomic<std::int64_t> last_open{0};
  EXPECT_TRUE(store_watch::note_open(root / "." , "late", last_open));
  EXPECT_FALSE(store_watch::note_open(root, "late", last_open));
  std::atomic<std::int64_t> elsewhere{0};
  EXPECT_FALSE(store_watch::note_open(t / "other", "late", elsewhere));
  EXPECT_TRUE(eventually([&] { return sorted(r.stats.projects()) == std::vector<std::string>{"late", "soon"}; }));
  rez::testing::write_file(root / "late/tasks/x.md", "---\nid: x\n---\n");
  EXPECT_TRUE(wait_for(r.got, "tasks/x.md"));
  std::this_thread::sleep_for(550ms);
  EXPECT_TRUE(store_watch::note_open(root, "late", last_open)) << "a use 500 ms later is told again";
  // The store letting the project go lets the watcher's go too, until its next use.
  store_watch::forget(root, "late");
  EXPECT_TRUE(eventually([&] { return r.stats.projects() == std::vector<std::string>{"soon"}; }));
  std::atomic<std::int64_t> reopened{0};
  EXPECT_TRUE(store_watch::note_open(root, "late", reopened));
  EXPECT_TRUE(eventually([&] { return sorted(r.stats.projects()) == std::vector<std::string>{"late", "soon"}; }));
  // A use of a project that is no folder yet is tried and given up quietly.
  std::atomic<std::int64_t> missing{0};
  EXPECT_TRUE(store_watch::note_open(root, "nowhere", missing));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sorted(r.stats.projects()), (std::vector<std::string>{"late", "soon"}));
  EXPECT_FALSE(r.noted("nowhere"));
}

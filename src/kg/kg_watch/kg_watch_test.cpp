// The watch loop over a channel fed by hand, then the whole watch over a
// real folder with inotify.
#include "kg/kg_watch/kg_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"

namespace rez::kg_watch {
namespace {

using Paths = std::optional<std::vector<std::string>>;

// Leaves error, lost and folder false; tests that need them set them afterwards.
Event ev_kg_watch(EventKind kind, std::vector<fs::path> paths) {
  Event e;
  e.kind = kind;
  e.paths = std::move(paths);
  return e;
}

TEST(KgWatch, PathFilter) {
  const fs::path root = "/r";
  // Takes in app but leaves out app/child, so the cases cover a path inside, one cut out again and
  // one beside the scope.
  auto scope = kg_scope::make({"app"}, {"app/child"});
  struct Case {
    fs::path path;
    bool passes;
  } cases[] = {{"/r/app/a.ts", true},        {"/r/app/child/b.ts", false}, {"/r/lib/c.ts", false},
               {"/r/app/node_modules/x.js", false}, {"/r/app/.hidden/y.md", false}, {"/r/app/.env", false},
               {"/r", false},                {"/elsewhere/app/a.ts", false}};
  // Both functions are asked about the same path, since is_relevant has to agree with whether
  // event_paths returns something.
  for (const auto& c : cases) {
    auto e = ev_kg_watch(EventKind::Modify, {c.path});
    EXPECT_EQ(event_paths(e, root, scope).size(), c.passes ? 1u : 0u) << c.path;
    EXPECT_EQ(is_relevant(e, root, scope), c.passes) << c.path;
  }
  // An event without paths is relevant, while an error without paths is not: the error flag is
  // looked at first.
  EXPECT_TRUE(is_relevant(ev_kg_watch(EventKind::Other, {}), root, scope));
  Event error;
  error.error = true;
  EXPECT_FALSE(is_relevant(error, root, scope));

  // An ignore file of a folder the graph reads changes what is ignored below it.
  struct IgnoreCase {
    fs::path path;
    bool changes;
  } ignores[] = {{"/r/.gitignore", true},          {"/r/app/.ignore", true},
                 {"/r/app/deep/.gitignore", true}, {"/r/app/a.ts", false},
                 {"/r/node_modules/.gitignore", false}, {"/r/.git/.gitignore", false},
                 {"/elsewhere/.gitignore", false},  {"/r/app/.gitignore.bak", false}};
  // The name must match in full, so .gitignore.bak changes nothing, and an ignore file inside
  // node_modules or .git does not count either.
  for (const auto& c : ignores)
    EXPECT_EQ(changes_ignores(ev_kg_watch(EventKind::Modify, {c.path}), root), c.changes) << c.path;
  EXPECT_FALSE(changes_ignores(error, root));
}

// A folder that appears already holding files (moved in whole, or filled
// before its watch was set) names them: they raise no event of their own.
TEST(KgWatch, AFolderMadeOrMovedInNamesTheFilesItHolds) {
  rez::testing::TempDir t;
  const fs::path root = t.path();
  for (const char* f : {"moved/a.ts", "moved/deep/b.md", "moved/node_modules/x.js", "moved/.hidden/y.ts",
                        "moved/.env", "other/c.ts"})
    rez::testing::write_file(root / f, "x\n");
  // The link leads to a folder holding c.ts. Neither the link nor that file may appear in the
  // lists below, which shows that links are not followed.
  fs::create_symlink(root / "other", root / "moved/linked");
  auto paths = [&](EventKind kind, bool folder, const kg_scope::GraphScope& scope) {
    auto e = ev_kg_watch(kind, {root / "moved"});
    e.folder = folder;
    std::vector<std::string> out;
    for (const auto& p : event_paths(e, root, scope)) out.push_back(p.generic_string());
    // Directory order is not fixed, so the list is sorted before it is compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  const auto all = kg_scope::make({}, {});
  // The folder itself comes first, then its files at any depth; the hidden and skipped ones and
  // the link are missing.
  EXPECT_EQ(paths(EventKind::Create, true, all), (V{"moved", "moved/a.ts", "moved/deep/b.md"}));
  EXPECT_EQ(paths(EventKind::Create, true, kg_scope::make({}, {"moved/deep"})), (V{"moved", "moved/a.ts"}));
  // A removal or a plain file names only itself.
  EXPECT_EQ(paths(EventKind::Remove, true, all), (V{"moved"}));
  EXPECT_EQ(paths(EventKind::Create, false, all), (V{"moved"}));
  // A folder of more files than a batch holds fills it past its limit.
  for (std::size_t i = 0; i <= kBatchLimit; ++i) rez::testing::write_file(root / "big" / ("f" + std::to_string(i)), "");
  // The folder holds 2,001 files, and with its own path the event names 2,002, past the limit of
  // 2,000.
  auto e = ev_kg_watch(EventKind::Create, {root / "big"});
  e.folder = true;
  ChangeBatch b;
  b.merge(event_paths(e, root, all));
  EXPECT_TRUE(b.everything);
}

TEST(KgWatch, BatchKeepsDistinctPathsUpToTheLimit) {
  ChangeBatch b;
  // These three spellings all normalise to src/a.ts.
  b.merge({"src/a.ts", "src//a.ts", "src/./a.ts"});
  EXPECT_EQ(b.paths.size(), 1u);
  std::vector<fs::path> many;
  // 1,999 new names and the one already held make exactly 2,000, which still fits; the next path
  // tips the batch over.
  for (std::size_t i = 0; i < kBatchLimit - 1; ++i) many.push_back("f" + std::to_string(i));
  b.merge(many);
  EXPECT_FALSE(b.everything);
  EXPECT_EQ(b.paths.size(), kBatchLimit);
  b.merge({"one-more"});
  EXPECT_TRUE(b.everything);
}

// Runs the loop on a thread of its own; its requests are collected.
struct LoopRun {
  Channel channel;
  // Guards requests, which the loop's thread fills while the test reads it.
  std::mutex mu;
  std::vector<Paths> requests;
  std::thread thread;
  explicit LoopRun(const kg_scope::GraphScope& scope = {}) {
    thread = std::thread([this, scope] {
      // Without a WatchSet the loop does no inotify work, so /r need not exist. The quiet time is
      // 150 ms to keep the tests short.
      run_loop(channel, "/r", scope, nullptr, [this](Paths p) {
        std::lock_guard lock(mu);
        requests.push_back(std::move(p));
      }, {}, std::chrono::milliseconds(150));
    });
  }
  ~LoopRun() {
    // The close must come before the join: the loop waits in pop without a deadline between
    // batches and would not return otherwise.
    channel.close();
    thread.join();
  }
  // Returns a copy, so the caller can look at it while the loop goes on adding.
  std::vector<Paths> got() {
    std::lock_guard lock(mu);
    return requests;
  }
};

TEST(KgWatch, QuietPeriodsMakeOneRequestEach) {
  LoopRun run;
  // The 30 ms pauses are shorter than the 150 ms of quiet, so each pair of events moves the
  // deadline on and all ten fall into one batch.
  for (int i = 0; i < 5; ++i) {
    run.channel.push(ev_kg_watch(EventKind::Modify, {"/r/src/a.ts"}));
    run.channel.push(ev_kg_watch(EventKind::Create, {"/r/src/b.ts"}));
    std::this_thread::sleep_for(30ms);
  }
  // An access event adds no path: src/c.ts is missing from the list expected below.
  run.channel.push(ev_kg_watch(EventKind::Access, {"/r/src/c.ts"}));
  std::this_thread::sleep_for(400ms);
  auto got = run.got();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]);
  // Each path appears once and in sorted order, because the batch keeps them in a set.
  EXPECT_EQ(*got[0], (std::vector<std::string>{"src/a.ts", "src/b.ts"}));

  // Access events alone, and changes in skipped folders alone, ask nothing.
  run.channel.push(ev_kg_watch(EventKind::Access, {"/r/src/a.ts"}));
  run.channel.push(ev_kg_watch(EventKind::Modify, {"/r/node_modules/x.js"}));
  run.channel.push(ev_kg_watch(EventKind::Modify, {"/r/.hidden/y.md"}));
  // Well over the 150 ms of quiet, so a request would have arrived by now; the count staying at
  // one shows that none was made.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(run.got().size(), 1u);
  // An event without paths asks with an empty list.
  run.channel.push(ev_kg_watch(EventKind::Other, {}));
  std::this_thread::sleep_for(400ms);
  got = run.got();
  ASSERT_EQ(got.size(), 2u);
  // An empty list is not the same as no list, which would ask for everything.
  EXPECT_EQ(got[1], std::vector<std::string>{});
  // Closing during a quiet period asks nothing.
  run.channel.push(ev_kg_watch(EventKind::Modify, {"/r/src/z.ts"}));
}

TEST(KgWatch, LostEventsRegisterTheFoldersAgainAndAskForEverything) {
  rez::testing::TempDir dir;
  fs::create_directories(dir / "a/b");
  fs::create_directories(dir / "node_modules/x");
  WatchSet set(dir.path());
  ASSERT_TRUE(set.ok());
  // node_modules and its subfolder are left out of the count.
  EXPECT_EQ(set.register_tree(dir.path()), 3u);  // the root, a, a/b
  Channel channel;
  std::vector<Paths> requests;
  std::vector<std::string> notes;
  std::thread loop([&] {
    // These vectors have no lock: the loop's thread writes them, and the test reads them after the
    // join.
    run_loop(channel, dir.path(), {}, &set, [&](Paths p) { requests.push_back(std::move(p)); },
             [&](const std::string& line) { notes.push_back(line); }, 50ms);
  });
  Event lost;
  lost.error = true;
  lost.lost = true;
  channel.push(lost);
  std::this_thread::sleep_for(300ms);
  // A plain watcher error re-registers too, but asks for nothing.
  Event error;
  error.error = true;
  channel.push(error);
  std::this_thread::sleep_for(300ms);
  channel.close();
  loop.join();
  ASSERT_EQ(requests.size(), 1u);
  // No list at all means everything.
  EXPECT_FALSE(requests[0]);
  // Both errors led to a new registration, though just the lost events led to a request.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "watch: events were lost under " + dir.path().string() + "; 3 directories registered again");
  // Still three after two more registrations: the folders are replaced in the map, not added
  // twice.
  EXPECT_EQ(set.registered(), 3u);
}

class RealWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_ / "repo";
    rez::testing::write_file(repo_ / "src/config.ts", "x\n");
    fs::create_directories(repo_ / "node_modules/pkg");
    fs::create_directories(repo_ / ".hidden");
  }
  // Returns as soon as n requests are there, or with whatever has come when the time is up, so the
  // caller must check the size itself.
  std::vector<Paths> wait_for(std::size_t n, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        if (requests_.size() >= n) return requests_;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The callback runs on the watch's thread and uses this fixture's members, hence the lock; a
  // watch must be stopped before the fixture goes away.
  Result<std::unique_ptr<Watch>> watch_of(const fs::path& repo) {
    return start(dir_.path(), "watched", repo, {}, [this](Paths p) {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(p));
    }, 200ms);
  }
  std::unique_ptr<Watch> watch() {
    auto w = watch_of(repo_);
    EXPECT_TRUE(w) << w.error().message;
    // After a failed start the test gets an empty Watch instead of a null pointer, so its later
    // call to stop still works.
    return w ? std::move(*w) : std::make_unique<Watch>();
  }
  rez::testing::TempDir dir_;
  fs::path repo_;
  std::mutex mu_;
  std::vector<Paths> requests_;
};

TEST(KgWatch, AWalkPastTheBudgetStopsAndWarnsOnce) {
  rez::testing::TempDir dir;
  for (const char* f : {"a/b", "a/c", "d", "e/f"}) fs::create_directories(dir / f);
  // Empties the log ring so that lines from earlier tests are not counted.
  logs::clear_ring();
  // The tree has seven folders: the root, a, a/b, a/c, d, e and e/f. A budget of three runs out on
  // the fourth.
  WatchSet set(dir.path(), 3);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.register_tree(dir.path()), 3u);
  EXPECT_EQ(set.registered(), 3u);
  const std::string line = "watch: " + dir.path().string() +
                           " has more than 3 directories to watch \xE2\x80\x94 the rest are left to the reconcile pass";
  std::size_t warned = 0;
  for (const auto& e : logs::ring_snapshot())
    if (e.message == line && e.scope == "kg" && e.level == logs::Level::Warn) ++warned;
  EXPECT_EQ(warned, 1u);
  // Within the budget nothing is said.
  logs::clear_ring();
  // A budget of exactly seven is spent to the last folder, but no further one asks for more, so
  // there is no warning.
  WatchSet roomy(dir.path(), 7);
  EXPECT_EQ(roomy.register_tree(dir.path()), 7u);
  for (const auto& e : logs::ring_snapshot()) EXPECT_EQ(e.message.find("directories to watch"), std::string::npos);
}

TEST_F(RealWatch, AStartThatCannotRegisterAFolderWatchesNothing) {
  rez::testing::write_file(dir_ / "plain-file", "not a folder");
  // The first path exists but is no folder, the second does not exist; both end with zero
  // registered folders and the same message.
  for (const fs::path& repo : {dir_ / "plain-file", dir_ / "missing"}) {
    auto w = watch_of(repo);
    ASSERT_FALSE(w) << repo;
    EXPECT_EQ(w.error().message,
              "none of the paths [" + repo.string() + "] could be watched under " + repo.string());
  }
}

TEST_F(RealWatch, FileChangesBecomeOneRequestWithTheirPaths) {
  auto w = watch();
  rez::testing::write_file(repo_ / "node_modules/pkg/index.js", "ignored");
  rez::testing::write_file(repo_ / ".hidden/a.md", "ignored");
  // Three times the 200 ms of quiet, long enough for a wrongly made request to show up.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(wait_for(1, 10ms).empty());
  // Fifty quick writes to one file must not turn into fifty requests; the set of paths keeps a
  // single entry for it.
  for (int i = 0; i < 50; ++i) rez::testing::write_file(repo_ / "src/new.ts", "v" + std::to_string(i));
  // A folder made after the start is watched too.
  fs::create_directories(repo_ / "lib/deep");
  // Gives the watch time to register the new folders, so that the next write is seen as an event
  // of its own.
  std::this_thread::sleep_for(100ms);
  rez::testing::write_file(repo_ / "lib/deep/late.ts", "late");
  auto got = wait_for(1, 5000ms);
  ASSERT_GE(got.size(), 1u);
  std::set<std::string> all;
  // The changes may be split over several requests, so their paths are gathered before the check.
  // Each request must carry a list, as nothing here calls for everything.
  for (const auto& r : got) {
    ASSERT_TRUE(r);
    all.insert(r->begin(), r->end());
  }
  EXPECT_TRUE(all.contains("src/new.ts"));
  EXPECT_TRUE(all.contains("lib/deep/late.ts"));
  for (const auto& p : all) EXPECT_FALSE(p.starts_with("node_modules") || p.starts_with(".hidden")) << p;
  // Ends the threads while the fixture's mutex and request list still exist.
  w->stop();
}

}  // namespace
}  // namespace rez::kg_watch

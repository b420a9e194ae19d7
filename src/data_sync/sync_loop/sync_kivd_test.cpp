// The data-sync loop in the real program: every write through the service
// becomes a commit of the project's data repository after the quiet time,
// one commit per writer, never while a sync holds the project's sync lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/flock_holder.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "store/machine/machine.hpp"
#include "sync/git/git.hpp"
#include "base/json/write.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using namespace kivd_fixture;
using namespace std::chrono_literals;

// Sync switched on (and the person named) in the root's machine database
// before the program starts.
void seed_settings(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& settings) {
  fs::create_directories(root);
  auto db = store::machine::open_at_root(root);
  ASSERT_TRUE(db) << store::store_db::error_display(db.error());
  for (const auto& [k, v] : settings) ASSERT_TRUE(store::store_db::put_setting(**db, k, v));
}

std::string git_text_sync(const fs::path& repo, const std::vector<std::string>& args) {
  auto r = sync::git::exec_text(sync::git::GitCall(repo), args);
  return r ? *r : std::string();
}

std::string head_of_sync(const fs::path& repo) { return git_text_sync(repo, {"rev-parse", "-q", "--verify", "HEAD"}); }

// A repository with commits and nothing left to record.
bool recorded_sync(const fs::path& repo) {
  if (head_of_sync(repo).empty()) return false;
  auto st = sync::git::exec_text(sync::git::GitCall(repo), {"status", "--porcelain"});
  return st && st->empty();
}

// Waits up to `limit` for HEAD to move off `from`; the new head or "".
std::string wait_new_head(const fs::path& repo, const std::string& from, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto h = head_of_sync(repo);
    if (!h.empty() && h != from) return h;
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

struct Program {
  Home home;
  std::unique_ptr<Child> k;
  std::uint16_t port = 0;

  void start(std::map<std::string, std::string> extra = {}) {
    const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(),
                                           "--port", "0"};
    extra["MACHINE_TOKEN"] = kToken;
    extra.emplace("REZ_SYNC_DEBOUNCE_MS", "500");
    fs::remove(home.data() / "kivd.json");
    k = std::make_unique<Child>(home, args, extra);
    auto info = wait_info(home.data());
    ASSERT_TRUE(info) << k->err();
    port = port_of(*info);
    ASSERT_TRUE(wait_healthy(port)) << k->err();
  }
  // The service's log lines under "sync", for failure messages.
  std::string sync_log() const {
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home.dir / "logs", ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::istringstream in(rez::testing::read_file(it->path()));
      for (std::string line; std::getline(in, line);)
        if (line.find("\"sync\"") != std::string::npos) out += line + "\n";
    }
    return out;
  }
  Answer as(const std::string& client, const std::string& method, const std::string& target,
            const std::string& body = "") const {
    auto a = call(port, method, target, body, client);
    return a ? *a : Answer{};
  }
};

TEST(DataSyncKivd, EachWriterGetsItsOwnCommitAfterTheQuietTime) {
  Program a;
  seed_settings(a.home.root(), {{"sync.enabled", "1"}, {"sync.person", "Ann"}});
  a.start();
  auto made = a.as("ui", "POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  const fs::path p1 = a.home.root() / "p1";
  ASSERT_TRUE(fs::exists(p1 / "rez.json"));

  // The project's creation is committed first, then each write by its writer.
  std::string head = wait_new_head(p1, "", 10s);
  ASSERT_FALSE(head.empty()) << a.k->err();

  struct Case {
    const char* client;
    const char* author;
    const char* actor;
  };
  const Case cases[] = {
      {"ui", R"(^Ann \([0-9a-f]{8}\)$)", "REZ-Actor: person"},
      {"mcp", R"(^agent:mcp \([0-9a-f]{8}\)$)", "REZ-Actor: agent:mcp"},
  };
  for (const auto& c : cases) {
    // Whatever was still waiting from before is committed by now.
    std::this_thread::sleep_for(1500ms);
    head = head_of_sync(p1);
    auto w = a.as(c.client, "POST", "/api/projects/p1/c/tasks", R"({"title":"hello"})");
    ASSERT_EQ(w.status, 200u) << w.body;
    const std::string next = wait_new_head(p1, head, 5s);
    ASSERT_FALSE(next.empty()) << c.client << "\n" << a.k->err();
    // Every commit since the write is the writer's.
    const std::string authors = git_text_sync(p1, {"log", "--format=%an", head + ".." + next});
    std::istringstream lines(authors);
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(rez::testing::finds(line, c.author)) << c.client << ": " << line;
    EXPECT_NE(git_text_sync(p1, {"log", "-1", "--format=%B", next}).find(c.actor), std::string::npos) << c.client;
    head = next;
  }
  EXPECT_TRUE(recorded_sync(p1));
}

TEST(DataSyncKivd, AHeldSyncLockHoldsCheckpointsOffUntilItGoes) {
  Program a;
  seed_settings(a.home.root(), {{"sync.enabled", "1"}, {"sync.person", "Ann"}});
  a.start();
  const auto made_at = std::chrono::steady_clock::now();
  ASSERT_EQ(a.as("ui", "POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})").status, 200u);
  const fs::path p1 = a.home.root() / "p1";
  ASSERT_FALSE(wait_new_head(p1, "", 10s).empty()) << a.k->err();
  // The floor of this machine now: a write to its commit, the quiet time
  // included. After the release a commit takes the 2 s retry and one more.
  const auto floor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made_at);
  const auto after_release = std::max<std::chrono::milliseconds>(4s, 2s + 2 * floor);
  std::this_thread::sleep_for(1500ms);

  // flock(1) holds the lock as another syncing process would: it says when
  // it holds it and lets go when told, however slowly a loaded machine runs
  // it.
  testing::FlockHolder holder(p1 / ".local/sync.lock", a.home.dir / "lock-held");
  ASSERT_TRUE(holder.held()) << "flock did not take the lock";
  // A checkpoint still at work when flock asked finished before it got the
  // lock: the head is read once nothing can move it.
  const std::string before = head_of_sync(p1);
  ASSERT_EQ(a.as("ui", "POST", "/api/projects/p1/c/tasks", R"({"title":"held"})").status, 200u);
  const auto written = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_new_head(p1, before, 5s), "") << "committed while the sync lock was held";
  ASSERT_TRUE(holder.release()) << "flock did not run";
  const auto released = std::chrono::steady_clock::now();
  EXPECT_GE(released - written, 5s);
  EXPECT_FALSE(wait_new_head(p1, before, after_release).empty())
      << "no commit within " << after_release.count() << " ms of the release (a write's commit took "
      << floor.count() << " ms)\n"
      << a.k->err();
}

// git's own index lock, as another git at work in the repository holds it:
// the checkpoint steps back and tries again, so the write is committed once
// the lock goes, with no further write to wake it; a lock that git left
// behind when it was killed is removed.
TEST(DataSyncKivd, AGitIndexLockDelaysTheCheckpointAndALeftOneGoes) {
  Program a;
  seed_settings(a.home.root(), {{"sync.enabled", "1"}, {"sync.person", "Ann"}});
  a.start();
  ASSERT_EQ(a.as("ui", "POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})").status, 200u);
  const fs::path p1 = a.home.root() / "p1";
  ASSERT_FALSE(wait_new_head(p1, "", 10s).empty()) << a.k->err();
  std::this_thread::sleep_for(1500ms);
  const std::string before = head_of_sync(p1);
  rez::testing::write_file(p1 / ".git/index.lock", "");
  ASSERT_EQ(a.as("ui", "POST", "/api/projects/p1/c/tasks", R"({"title":"locked"})").status, 200u);
  EXPECT_EQ(wait_new_head(p1, before, 3s), "") << "committed past git's index lock";
  fs::remove(p1 / ".git/index.lock");
  const std::string next = wait_new_head(p1, before, 6s);
  EXPECT_FALSE(next.empty()) << "the write waits for another write\n" << a.sync_log();
  EXPECT_TRUE(recorded_sync(p1)) << git_text_sync(p1, {"status", "--porcelain"});

  // A lock an hour old is left alone while a process holds it open (a
  // child standing in for a git at work); once none does, it is what a
  // killed git left: it goes, and the waiting write is committed.
  const fs::path lock = p1 / ".git/index.lock";
  rez::testing::write_file(lock, "");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    if (::open(lock.c_str(), O_RDONLY) < 0) _exit(126);
    execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(a.as("ui", "POST", "/api/projects/p1/c/tasks", R"({"title":"left"})").status, 200u);
  EXPECT_EQ(wait_new_head(p1, next, 3s), "") << "committed past a lock a process holds";
  EXPECT_TRUE(fs::exists(lock));
  ::kill(holder, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(holder, &st, 0), holder);
  EXPECT_FALSE(wait_new_head(p1, next, 6s).empty()) << a.sync_log();
  EXPECT_FALSE(fs::exists(lock));
}

bool wait_for_sync(const std::function<bool()>& test, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (test()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return test();
}

// Two machines share a folder target, set up and driven through the sync
// routes as the window does: what A syncs reaches the target, B's sync
// brings the project in as a new folder with A's history, and a project
// B's person removed is not brought back.
TEST(DataSyncKivd, TwoMachinesShareAFolderTarget) {
  rez::testing::TempDir shared;
  const fs::path usb = shared / "usb";
  const std::string target =
      R"({"kind":"folder","name":"usb","location":")" + usb.string() + R"(","create":true})";

  Program a, b;
  a.start();
  b.start();
  for (Program* m : {&a, &b}) {
    const std::string person = m == &a ? "Ann" : "Bo";
    auto on = m->as("ui", "POST", "/api/sync/enable", R"({"enabled":true,"person":")" + person + R"("})");
    ASSERT_EQ(on.status, 200u) << on.body;
    auto added = m->as("ui", "POST", "/api/sync/targets", target);
    ASSERT_EQ(added.status, 200u) << added.body;
  }
  ASSERT_EQ(a.as("ui", "POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})").status, 200u);
  ASSERT_EQ(a.as("ui", "POST", "/api/projects/p1/c/tasks", R"({"title":"hello"})").status, 200u);
  const fs::path pa = a.home.root() / "p1";
  ASSERT_TRUE(wait_for_sync([&] { return recorded_sync(pa); }, 10s)) << a.sync_log();

  auto now = a.as("ui", "POST", "/api/projects/p1/sync/now");
  ASSERT_EQ(now.status, 200u) << now.body;
  const json::Value answer = now.json();
  const json::Value* results = answer.find("results");
  ASSERT_TRUE(results && results->is_array() && !results->as_array().empty()) << now.body;
  const json::Value& first = results->as_array()[0];
  EXPECT_EQ(first.find("state") ? *first.find("state") : json::Value(), json::Value("ok")) << now.body;
  EXPECT_EQ(first.find("pushed") ? *first.find("pushed") : json::Value(), json::Value(true)) << now.body;

  ASSERT_EQ(b.as("ui", "POST", "/api/sync/now").status, 200u);
  const fs::path pb = b.home.root() / "p1";
  // Brought in as a data repository of this machine, with A's history.
  ASSERT_TRUE(wait_for_sync(
      [&] { return fs::exists(pb / "rez.json") && git_text_sync(pb, {"config", "--local", "rez.kind"}) == "data"; }, 20s))
      << b.k->err() << b.sync_log();
  EXPECT_EQ(git_text_sync(pb, {"log", "-1", "--format=%an"}), git_text_sync(pa, {"log", "-1", "--format=%an"}));

  const json::Value status = a.as("ui", "GET", "/api/sync/status").json();
  const json::Value* summary = status.find("summary");
  const json::Value* targets = summary ? summary->find("targets") : nullptr;
  ASSERT_TRUE(targets && targets->is_array() && !targets->as_array().empty()) << json::write(status);
  const json::Value& usb_state = targets->as_array()[0];
  EXPECT_EQ(*usb_state.find("state"), json::Value("ok")) << json::write(status);
  EXPECT_TRUE(usb_state.find("lastOkAt") && usb_state.find("lastOkAt")->is_string()) << json::write(status);

  // Removed here on purpose: later syncs leave it removed.
  std::this_thread::sleep_for(1s);
  fs::remove_all(pb);
  ASSERT_EQ(b.as("ui", "POST", "/api/sync/now").status, 200u);
  std::this_thread::sleep_for(10s);
  EXPECT_FALSE(fs::exists(pb)) << b.k->err();
}

// A folder target is data: a hook planted in its repository never runs, and
// the sync says why it does not use the target.
TEST(DataSyncKivd, AHookPlantedInAFolderTargetNeverRuns) {
  rez::testing::TempDir shared;
  const fs::path usb = shared / "usb";
  Program a;
  a.start();
  ASSERT_EQ(a.as("ui", "POST", "/api/sync/enable", R"({"enabled":true,"person":"Ann"})").status, 200u);
  ASSERT_EQ(a.as("ui", "POST", "/api/sync/targets",
                 R"({"kind":"folder","name":"usb","location":")" + usb.string() + R"(","create":true})")
                .status,
            200u);
  ASSERT_EQ(a.as("ui", "POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})").status, 200u);
  const fs::path pa = a.home.root() / "p1";
  ASSERT_TRUE(wait_for_sync([&] { return recorded_sync(pa); }, 10s)) << a.sync_log();
  auto first = a.as("ui", "POST", "/api/projects/p1/sync/now");
  ASSERT_EQ(first.status, 200u) << first.body;
  ASSERT_NE(first.body.find(R"("state":"ok")"), std::string::npos) << first.body;

  const fs::path marker = shared / "hook-ran";
  const fs::path hook = usb / "repos/p1.git/hooks/post-receive";
  fs::create_directories(hook.parent_path());
  rez::testing::write_file(hook, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(hook, fs::perms::owner_all);
  const std::string before = git_text_sync(usb / "repos/p1.git", {"rev-parse", "main"});

  ASSERT_EQ(a.as("ui", "POST", "/api/projects/p1/c/tasks", R"({"title":"after the hook"})").status, 200u);
  ASSERT_TRUE(wait_for_sync([&] { return recorded_sync(pa) && head_of_sync(pa) != before; }, 10s)) << a.sync_log();
  auto now = a.as("ui", "POST", "/api/projects/p1/sync/now");
  ASSERT_EQ(now.status, 200u) << now.body;
  const json::Value answer = now.json();
  const json::Value* results = answer.find("results");
  ASSERT_TRUE(results && results->is_array() && !results->as_array().empty()) << now.body;
  const json::Value& r = results->as_array()[0];
  EXPECT_NE(r.find("state") ? *r.find("state") : json::Value(), json::Value("ok")) << now.body;
  const json::Value* message = r.find("summary");
  ASSERT_TRUE(message && message->is_string()) << now.body;
  EXPECT_TRUE(message->as_string().starts_with(
      "the sync target usb is not used: there is a program hooks/post-receive in " + (usb / "repos/p1.git").string()))
      << now.body;
  std::this_thread::sleep_for(1s);  // the loop's own turn, too
  EXPECT_FALSE(fs::exists(marker)) << "the planted hook ran";
  EXPECT_EQ(git_text_sync(usb / "repos/p1.git", {"rev-parse", "main"}), before) << "nothing was pushed there";
}

// Ctrl-C with writes waiting: the close checkpoints leave nothing unrecorded.
TEST(DataSyncKivd, StoppingRecordsWhatWaits) {
  Program a;
  seed_settings(a.home.root(), {{"sync.enabled", "1"}, {"sync.person", "Ann"}});
  a.start({{"REZ_SYNC_DEBOUNCE_MS", "60000"}});
  ASSERT_EQ(a.as("ui", "POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})").status, 200u);
  ASSERT_EQ(a.as("mcp", "POST", "/api/projects/p1/c/tasks", R"({"title":"late"})").status, 200u);
  a.k->signal(SIGINT);
  EXPECT_EQ(a.k->wait(20s), 0) << a.k->err() << a.sync_log();
  const fs::path p1 = a.home.root() / "p1";
  EXPECT_TRUE(recorded_sync(p1)) << git_text_sync(p1, {"status", "--porcelain"}) << a.sync_log();
  EXPECT_NE(git_text_sync(p1, {"log", "--format=%an"}).find("agent:mcp ("), std::string::npos) << a.sync_log();
}

// Killed while writes arrive and checkpoints run, then started again, a
// few rounds: every repository stays sound, no lock is left behind that
// stops later checkpoints, and every write the service acknowledged before
// the kill is committed after the restart.
TEST(DataSyncKivd, KilledWhileWritingLosesNothingItAcknowledged) {
  Program a;
  seed_settings(a.home.root(), {{"sync.enabled", "1"}, {"sync.person", "Ann"}});
  const std::map<std::string, std::string> quick = {{"REZ_SYNC_DEBOUNCE_MS", "150"}, {"REZ_SYNC_MAX_DEFER_MS", "400"}};
  a.start(quick);
  ASSERT_EQ(a.as("ui", "POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"general"})").status, 200u);
  const fs::path p1 = a.home.root() / "p1";
  std::vector<std::string> acknowledged;
  std::mt19937 rng(21);
  for (int round = 0; round < 4; ++round) {
    std::atomic<bool> stop = false;
    std::mutex mu;
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&, w] {
        std::mt19937 pace(static_cast<unsigned>(round * 2 + w));
        for (int i = 0; !stop; ++i) {
          auto r = a.as(w == 0 ? "ui" : "mcp", "POST", "/api/projects/p1/c/tasks",
                        R"({"title":"r)" + std::to_string(round) + "-" + std::to_string(w) + "-" +
                            std::to_string(i) + R"("})");
          if (r.status == 0) return;  // the service is gone
          const json::Value v = r.json();
          const json::Value* rec = v.find("record");
          const json::Value* id = rec ? rec->find("id") : nullptr;
          if (r.status == 200 && id && id->is_string()) {
            std::lock_guard lk(mu);
            acknowledged.push_back(id->as_string());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(pace() % 40));
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 900));
    a.k->signal(SIGKILL);
    a.k->wait(5s);
    stop = true;
    for (auto& t : writers) t.join();
    a.start(quick);
    ASSERT_TRUE(wait_for_sync([&] { return recorded_sync(p1); }, 15s))
        << "round " << round << ": still unrecorded\n"
        << git_text_sync(p1, {"status", "--porcelain"}) << a.k->err() << a.sync_log();
    EXPECT_TRUE(sync::git::exec_ok(sync::git::GitCall(p1), {"fsck", "--no-progress"})) << "round " << round;
    const std::string tree = git_text_sync(p1, {"ls-tree", "-r", "--name-only", "HEAD"});
    for (const auto& id : acknowledged) EXPECT_NE(tree.find(id), std::string::npos) << "round " << round << ": " << id;
  }
  EXPECT_GT(acknowledged.size(), 4u);
}


// Two machines share a folder target; A is killed (SIGKILL) again and again
// while writes arrive and its checkpoints and syncs run. Each time A is back,
// B (which never writes) comes to A's heads: A, the target and B hold the
// same sound history with every write A acknowledged before the kill.
TEST(DataSyncKivd, TheOtherMachineCatchesUpWithOneKilledWhileSyncing) {
  rez::testing::TempDir shared;
  const fs::path usb = shared / "usb";
  const std::string target =
      R"({"kind":"folder","name":"usb","location":")" + usb.string() + R"(","create":true})";
  const std::map<std::string, std::string> quick = {
      {"REZ_SYNC_DEBOUNCE_MS", "150"}, {"REZ_SYNC_MAX_DEFER_MS", "400"}, {"REZ_SYNC_COALESCE_MS", "200"}};
  Program a, b;
  a.start(quick);
  b.start(quick);
  for (Program* m : {&a, &b}) {
    const std::string person = m == &a ? "Ann" : "Bo";
    auto on = m->as("ui", "POST", "/api/sync/enable", R"({"enabled":true,"person":")" + person + R"("})");
    ASSERT_EQ(on.status, 200u) << on.body;
    auto added = m->as("ui", "POST", "/api/sync/targets", target);
    ASSERT_EQ(added.status, 200u) << added.body;
  }
  const std::vector<std::string> projects = {"p1", "p2"};
  for (const auto& p : projects)
    ASSERT_EQ(a.as("ui", "POST", "/api/projects", R"({"id":")" + p + R"(","title":")" + p + R"(","typeId":"general"})")
                  .status,
              200u);

  std::map<std::string, std::vector<std::string>> acknowledged;  // per project
  // Heads of A, B and the target once they agree, else what they are.
  auto heads_text = [&] {
    std::string out;
    for (const auto& p : projects)
      out += p + ": A " + head_of_sync(a.home.root() / p) + ", target " +
             git_text_sync(usb / "repos" / (p + ".git"), {"rev-parse", "-q", "--verify", "main"}) + ", B " +
             head_of_sync(b.home.root() / p) + "\n";
    return out;
  };
  auto agree = [&] {
    for (const auto& p : projects) {
      const std::string h = head_of_sync(a.home.root() / p);
      if (h.empty() || !recorded_sync(a.home.root() / p) || head_of_sync(b.home.root() / p) != h ||
          git_text_sync(usb / "repos" / (p + ".git"), {"rev-parse", "-q", "--verify", "main"}) != h)
        return false;
    }
    return true;
  };
  std::mt19937 rng(2121);
  for (int round = 0; round < 4; ++round) {
    std::atomic<bool> stop = false;
    std::mutex mu;
    std::vector<std::thread> drivers;
    for (int w = 0; w < 2; ++w)
      drivers.emplace_back([&, w] {
        std::mt19937 pace(static_cast<unsigned>(round * 2 + w));
        for (int i = 0; !stop; ++i) {
          const std::string& p = projects[(i + w) % projects.size()];
          auto r = a.as(w == 0 ? "ui" : "mcp", "POST", "/api/projects/" + p + "/c/tasks",
                        R"({"title":"r)" + std::to_string(round) + "-" + std::to_string(w) + "-" +
                            std::to_string(i) + R"("})");
          if (r.status == 0) return;  // the service is gone
          const json::Value v = r.json();
          const json::Value* rec = v.find("record");
          const json::Value* id = rec ? rec->find("id") : nullptr;
          if (r.status == 200 && id && id->is_string()) {
            std::lock_guard lk(mu);
            acknowledged[p].push_back(id->as_string());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(pace() % 40));
        }
      });
    // Syncs asked for while the writes arrive, so that kills fall into them too.
    drivers.emplace_back([&] {
      while (!stop && a.as("ui", "POST", "/api/sync/now").status != 0) std::this_thread::sleep_for(150ms);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 1500));
    a.k->signal(SIGKILL);
    a.k->wait(5s);
    stop = true;
    for (auto& t : drivers) t.join();
    a.start(quick);

    // A records what it acknowledged, then both sync until they agree.
    const bool met = wait_for_sync(
        [&] {
          if (agree()) return true;
          (void)a.as("ui", "POST", "/api/sync/now");
          std::this_thread::sleep_for(400ms);
          (void)b.as("ui", "POST", "/api/sync/now");
          std::this_thread::sleep_for(600ms);
          return agree();
        },
        60s);
    ASSERT_TRUE(met) << "round " << round << ": the machines do not agree\n"
                     << heads_text() << "A:\n" << a.sync_log() << "B:\n" << b.sync_log();
    for (const auto& p : projects) {
      for (const fs::path& repo : {a.home.root() / p, b.home.root() / p, usb / "repos" / (p + ".git")})
        EXPECT_TRUE(sync::git::exec_ok(sync::git::GitCall(repo), {"fsck", "--no-progress"}))
            << "round " << round << ": " << repo;
      const std::string tree = git_text_sync(b.home.root() / p, {"ls-tree", "-r", "--name-only", "HEAD"});
      for (const auto& id : acknowledged[p])
        EXPECT_NE(tree.find(id), std::string::npos) << "round " << round << ": " << p << " lacks " << id;
    }
  }
  EXPECT_GT(acknowledged["p1"].size() + acknowledged["p2"].size(), 8u);
}

}  // namespace
}  // namespace rez

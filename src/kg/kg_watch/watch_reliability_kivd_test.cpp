// The repository watch of the real program under a writer that creates,
// renames and deletes 5,000 files in bursts for a minute, with the program
// stopped once (SIGSTOP) while the writer floods the kernel's event queue
// past its limit, and a folder moved in whole: the project's jobs never
// overlap, the watch registers its folders again after the lost events, and
// once the writer is quiet the graph the watch jobs left holds exactly the
// nodes a clean full reindex gives. Then kivd killed during a job: the next
// open indexes again, with a "boot" job only when the store is empty.
#include <csignal>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using namespace std::chrono_literals;

struct Program {
  kf::Home& home;
  std::unique_ptr<kf::Child> k;
  std::uint16_t port = 0;

  // kivd on port 0 over the home; whether it came up healthy.
  bool start() {
    fs::remove(home.data() / "kivd.json");
    k = std::make_unique<kf::Child>(
        home,
        std::vector<std::string>{"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
        std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}, {"DOZ_IRODAZ", "off"}});
    auto info = kf::wait_info(home.data());
    if (!info) return false;
    port = kf::port_of(*info);
    return kf::wait_healthy(port).has_value();
  }
  kf::Answer call(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::call(port, method, target, body);
    return a ? *a : kf::Answer{};
  }
  std::vector<rez::json::Value> jobs(const std::string& project) const {
    auto v = call("GET", "/api/projects/" + project + "/kg/jobs").json();
    std::vector<rez::json::Value> out;
    if (v.is_array())
      for (const auto& j : v.as_array()) out.push_back(j);
    return out;
  }
  // The status a job ends with.
  std::string wait_job(const std::string& project, const std::string& id, std::chrono::seconds limit = 120s) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto st = kf::str(call("GET", "/api/projects/" + project + "/kg/jobs/" + id).json(), "status");
      if (st != "queued" && st != "running") return st;
      std::this_thread::sleep_for(50ms);
    }
    return "never ended";
  }
  // A full reindex of the project, waited for; its end status.
  std::string reindex(const std::string& project) const {
    auto started = call("POST", "/api/projects/" + project + "/kg/reindex", "{}");
    if (started.status != 202u) return "refused: " + started.body;
    return wait_job(project, kf::str(started.json(), "id"));
  }
  // A project on the repository, made without a job of its own.
  void project(const std::string& id, const fs::path& repo) const {
    ASSERT_EQ(call("POST", "/api/projects", R"({"id":")" + id + R"(","title":"P","repo":false})").status, 200u);
    ASSERT_EQ(call("POST", "/api/projects/" + id + "/meta", R"({"repo":")" + repo.string() + R"("})").status, 200u);
  }
};

bool active(const rez::json::Value& job) {
  const auto st = kf::str(job, "status");
  return st == "queued" || st == "running";
}

// The node ids of a project's graph on disk.
std::set<std::string> node_ids_watch_reliability(const fs::path& kg) {
  std::set<std::string> ids;
  std::istringstream in(rez::testing::read_file(kg / "nodes.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (auto v = rez::json::parse(line); v) ids.insert(kf::str(*v, "id"));
  return ids;
}

// Whether a file under the folder holds the text.
bool any_file_holds(const fs::path& dir, const std::string& text) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && rez::testing::read_file(it->path()).find(text) != std::string::npos) return true;
  return false;
}

void commit_repo(const fs::path& repo) {
  const std::string r = "'" + repo.string() + "'";
  auto made = rez::testing::run_shell("git -C " + r + " init -q -b main && git -C " + r + " add -A && git -C " + r +
                                      " -c user.name=Ann -c user.email=ann@x -c commit.gpgsign=false commit -qm base");
  ASSERT_EQ(made.code, 0) << made.err;
}

TEST(WatchReliability, AMinuteOfBurstsLeavesTheGraphACleanReindexGives) {
  kf::Home home;
  const fs::path repo = home.dir / "repo";
  for (int i = 0; i < 40; ++i)
    rez::testing::write_file(repo / "src/base" / ("b" + std::to_string(i) + ".ts"),
                             "export function base" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n");
  rez::testing::write_file(repo / "docs/guide.md", "# Guide\n\nSee src/base/b1.ts and base1.\n");
  commit_repo(repo);
  Program kivd{home};
  ASSERT_TRUE(kivd.start()) << kivd.k->err();
  ASSERT_EQ(kivd.call("PUT", "/api/kg/settings", R"({"autoIndex":false,"watch":true})").status, 200u);
  kivd.project("p1", repo);
  ASSERT_EQ(kivd.reindex("p1"), "done");
  std::this_thread::sleep_for(500ms);

  // Every 50 ms the project's jobs: never two active at once.
  std::atomic<bool> done{false}, paused{false};
  std::atomic<int> most_active{0};
  std::thread watcher([&] {
    while (!done.load()) {
      if (!paused.load()) {
        int n = 0;
        for (const auto& j : kivd.jobs("p1")) n += active(j);
        most_active.store(std::max(most_active.load(), n));
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  // 20 bursts of 200 new files, one every 3 s (the watch waits for 2 s of
  // quiet), each burst in a folder of its own, renaming and deleting files
  // of the bursts before; half-way the program is stopped while 1,000 files
  // are made and renamed seven times each (17,000 events, over the kernel's
  // 16,384).
  const auto began = std::chrono::steady_clock::now();
  int created = 0;
  for (int burst = 0; burst < 20; ++burst) {
    const fs::path dir = repo / "src/gen" / ("g" + std::to_string(burst));
    for (int i = 0; i < 200; ++i, ++created)
      rez::testing::write_file(dir / ("f" + std::to_string(i) + ".ts"),
                               "export const v" + std::to_string(burst) + "_" + std::to_string(i) + " = 1;\n");
    if (burst >= 1) {
      const fs::path prev = repo / "src/gen" / ("g" + std::to_string(burst - 1));
      for (int i = 0; i < 40; ++i) fs::rename(prev / ("f" + std::to_string(i) + ".ts"), prev / ("r" + std::to_string(i) + ".ts"));
    }
    if (burst >= 2) {
      const fs::path older = repo / "src/gen" / ("g" + std::to_string(burst - 2));
      for (int i = 40; i < 80; ++i) fs::remove(older / ("f" + std::to_string(i) + ".ts"));
    }
    if (burst == 10) {
      // The flood's folder is watched before the program stops.
      const fs::path flood = repo / "src/flood";
      fs::create_directories(flood);
      std::this_thread::sleep_for(500ms);
      paused.store(true);
      kivd.k->signal(SIGSTOP);
      for (int i = 0; i < 1000; ++i, ++created) {
        fs::path at = flood / ("x" + std::to_string(i) + ".ts");
        rez::testing::write_file(at, "export const x" + std::to_string(i) + " = 1;\n");
        for (int r = 0; r < 7; ++r) {
          fs::path to = flood / ("x" + std::to_string(i) + "_" + std::to_string(r) + ".ts");
          fs::rename(at, to);
          at = to;
        }
      }
      kivd.k->signal(SIGCONT);
      paused.store(false);
    }
    if (burst == 15) {
      // A folder moved in whole, its files made outside the repository.
      const fs::path outside = home.dir / "outside";
      for (int i = 0; i < 30; ++i)
        rez::testing::write_file(outside / "inner" / ("m" + std::to_string(i) + ".ts"),
                                 "export const m" + std::to_string(i) + " = 1;\n");
      fs::rename(outside, repo / "src/moved");
    }
    std::this_thread::sleep_until(began + (burst + 1) * 3000ms);
  }
  EXPECT_EQ(created, 5000);

  // Quiet: no job active and none new for 6 s (three times the watch's wait).
  std::size_t seen = 0;
  auto still = std::chrono::steady_clock::now();
  for (auto end = still + 240s; std::chrono::steady_clock::now() < end;) {
    auto js = kivd.jobs("p1");
    const bool busy = std::any_of(js.begin(), js.end(), active);
    if (busy || js.size() != seen) {
      seen = js.size();
      still = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still > 6s) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  done.store(true);
  watcher.join();
  EXPECT_LE(most_active.load(), 1);
  auto js = kivd.jobs("p1");
  EXPECT_GE(js.size(), 6u);
  // Ended jobs in start order: each ended before the next began.
  std::vector<std::pair<std::string, std::string>> spans;
  for (const auto& j : js) {
    EXPECT_EQ(kf::str(j, "status"), "done") << rez::json::write(j);
    spans.emplace_back(kf::str(j, "startedAt"), kf::str(j, "finishedAt"));
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << i;
  // The lost events made the watch register its folders again.
  EXPECT_TRUE(any_file_holds(home.dir / "logs", "watch: events were lost under") ||
              kivd.k->err().find("watch: events were lost under") != std::string::npos);

  // A second project on the same repository, indexed once from clean.
  const auto watched = node_ids_watch_reliability(home.root() / "p1/kg");
  kivd.project("p2", repo);
  ASSERT_EQ(kivd.reindex("p2"), "done");
  auto left = watched, clean = node_ids_watch_reliability(home.root() / "p2/kg");
  EXPECT_EQ(left.erase("project:p1"), 1u);
  EXPECT_EQ(clean.erase("project:p2"), 1u);
  EXPECT_TRUE(clean.contains("file:src/gen/g19/f199.ts"));
  EXPECT_TRUE(clean.contains("file:src/flood/x999_6.ts"));
  EXPECT_TRUE(clean.contains("file:src/moved/inner/m29.ts"));
  EXPECT_GT(clean.size(), 4000u);
  std::vector<std::string> only_left, only_clean;
  std::set_difference(left.begin(), left.end(), clean.begin(), clean.end(), std::back_inserter(only_left));
  std::set_difference(clean.begin(), clean.end(), left.begin(), left.end(), std::back_inserter(only_clean));
  EXPECT_TRUE(only_left.empty()) << only_left.size() << " stale, first " << (only_left.empty() ? "" : only_left.front());
  EXPECT_TRUE(only_clean.empty()) << only_clean.size() << " missing, first "
                                  << (only_clean.empty() ? "" : only_clean.front());
  kivd.k->signal(SIGINT);
  EXPECT_EQ(kivd.k->wait(60s), 0) << kivd.k->err();
}

TEST(WatchReliability, KilledDuringAJobTheNextOpenIndexesAgain) {
  kf::Home home;
  const fs::path repo = home.dir / "repo";
  // Enough files that a job runs well past the kill below on a fast
  // machine (1,500 were once indexed whole in the 100 ms it waited).
  for (int i = 0; i < 3000; ++i)
    rez::testing::write_file(repo / ("src/m" + std::to_string(i % 30)) / ("f" + std::to_string(i) + ".ts"),
                             "export function f" + std::to_string(i) + "(x: number) { return x + " + std::to_string(i) +
                                 "; }\n");
  commit_repo(repo);
  Program kivd{home};
  ASSERT_TRUE(kivd.start()) << kivd.k->err();
  ASSERT_EQ(kivd.call("PUT", "/api/kg/settings", R"({"autoIndex":false,"watch":false})").status, 200u);
  kivd.project("p1", repo);
  ASSERT_EQ(kivd.call("PUT", "/api/kg/settings", R"({"autoIndex":true})").status, 200u);

  // Killed while its first job runs: the store stays empty, so the next
  // open asks for a "boot" job; then killed during a second job: the store
  // holds the boot job's graph, so the next open asks for none.
  std::set<std::string> built;
  for (const bool store_empty : {true, false}) {
    SCOPED_TRACE(store_empty ? "empty store" : "built store");
    auto started = kivd.call("POST", "/api/projects/p1/kg/reindex", "{}");
    ASSERT_EQ(started.status, 202u) << started.body;
    const std::string id = kf::str(started.json(), "id");
    for (int i = 0; i < 400 && kf::str(kivd.call("GET", "/api/projects/p1/kg/jobs/" + id).json(), "status") != "running";
         ++i)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
    kivd.k->signal(SIGKILL);
    EXPECT_EQ(kivd.k->wait(), 128 + SIGKILL);
    ASSERT_TRUE(kivd.start()) << kivd.k->err();
    EXPECT_EQ(node_ids_watch_reliability(home.root() / "p1/kg"), built);
    ASSERT_EQ(kivd.call("GET", "/api/projects/p1/kg/status").status, 200u);
    std::this_thread::sleep_for(1500ms);
    auto js = kivd.jobs("p1");
    if (store_empty) {
      ASSERT_EQ(js.size(), 1u);
      EXPECT_EQ(kf::str(js[0], "trigger"), "boot");
      EXPECT_EQ(kivd.wait_job("p1", kf::str(js[0], "id")), "done");
      built = node_ids_watch_reliability(home.root() / "p1/kg");
      EXPECT_TRUE(built.contains("file:src/m0/f0.ts"));
      EXPECT_GT(built.size(), 3000u);
    } else {
      EXPECT_TRUE(js.empty()) << kf::str(js.front(), "trigger");
      // A reindex asked for now runs to its end over the kept graph.
      EXPECT_EQ(kivd.reindex("p1"), "done");
      EXPECT_EQ(node_ids_watch_reliability(home.root() / "p1/kg"), built);
    }
  }
  kivd.k->signal(SIGINT);
  EXPECT_EQ(kivd.k->wait(60s), 0) << kivd.k->err();
}

}  // namespace

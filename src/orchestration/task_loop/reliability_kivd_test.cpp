// Task loops while kivd is killed: clients start, finish, stop and read
// eight tasks' loops; kivd gets SIGKILL at random moments. The store always
// parses, every loop stays a whole loop, and a leftover temporary file never
// blocks the next save.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez::task_loop {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

std::string reliability_task_task_loop_reliability(const std::string& id) {
  return "---\nid: " + id + "\ntitle: T " + id + "\nstatus: todo\ncreatedAt: 2026-01-01T00:00:00Z\n---\n";
}

// A missing file passes, since a kill can come before the first save. The ASSERT lines leave only
// this function, not the calling test. `seen_keys` is added to and never cleared, so it gathers
// the loops of every round.
void check_store(const fs::path& file, std::set<std::string>& seen_keys) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  auto doc = json::parse(rez::testing::read_file(file));
  ASSERT_TRUE(doc) << rez::testing::read_file(file);
  const json::Value* loops = doc->find("loops");
  ASSERT_TRUE(loops && loops->is_object());
  for (const auto& [key, loop] : loops->as_object()) {
    seen_keys.insert(key);
    const std::string status = kf::str(loop, "status");
    EXPECT_TRUE(status == "running" || status == "stopped" || status == "done") << key << " " << status;
    EXPECT_EQ(kf::member(loop, "stages").as_array().size(), 6u) << json::write(loop);
    // A loop that is running or stopped must still say which stage it is at; a done one need not.
    if (status != "done") EXPECT_TRUE(loop.find("current")) << json::write(loop);
  }
}

// Four rounds run on one home directory, so each new service starts from the store the previous
// kill left. A fifth service then has to save over it.
TEST(TaskLoopReliabilityKivd, KilledServiceLeavesAWholeStore) {
  kf::Home home;
  const fs::path file = home.root() / "p1/.rez/task-loops.json";
  std::set<std::string> keys;
  // The fixed seed repeats the same kill delays on each run; how the threads interleave still
  // varies.
  std::mt19937 rng(57);
  for (int round = 0; round < 4; ++round) {
    fs::remove(home.data() / "kivd.json");  // a killed service's record
    kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
                {{"MACHINE_TOKEN", kf::kToken}});
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port)) << k.err();
    // The project and the eight task files are made once, and later rounds find them on disk.
    if (round == 0) {
      ASSERT_EQ(kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})", "ui")->status, 200u);
      for (int i = 0; i < 8; ++i) rez::testing::write_file(home.root() / "p1/tasks" / ("t" + std::to_string(i) + ".md"), reliability_task_task_loop_reliability("t" + std::to_string(i)));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::jthread> clients;
    for (int c = 0; c < 16; ++c)
      clients.emplace_back([&, c] {
        // Each client and round gets its own seed, because round stays below 31: client 2 in round
        // 1 has 2 * 31 + 1 = 63.
        std::mt19937 local(static_cast<unsigned>(c * 31 + round));
        while (!stop) {
          const std::string t = "t" + std::to_string(local() % 8);
          const std::string base = "/api/projects/p1/tasks/" + t + "/loop";
          std::optional<kf::Answer> a;
          switch (local() % 4) {
            case 0: a = kf::call(port, "POST", base + "/start", R"({"spawn":false})", "ui"); break;
            // This often reaches a loop that is at another stage or not running at all. Such a
            // refusal is fine here, as only statuses of 500 and above count as failures.
            case 1: a = kf::call(port, "POST", base + "/done", R"({"stage":"research","note":"n","spawn":false})", "ui"); break;
            case 2: a = kf::call(port, "POST", base + "/stop", "", "ui"); break;
            default: a = kf::call(port, "GET", base, "", "ui"); break;
          }
          if (!a) break;  // the service is gone
          if (a->status == 200) ++answered;
          EXPECT_LT(a->status, 500u) << a->body;
        }
      });
    // The wait is 400 to 1199 ms, so the kill lands at a different point of the traffic in each
    // round.
    std::this_thread::sleep_for(std::chrono::milliseconds(400 + rng() % 800));
    // SIGKILL cannot be caught, so the service gets no chance to finish a save or tidy up.
    k.signal(SIGKILL);
    // The process must be gone before the store is read, or it could still be writing while
    // `check_store` parses.
    k.wait();
    stop = true;
    // Destroying the jthreads joins them, so `answered` is final when it is read below.
    clients.clear();
    // Without one successful answer the round would prove nothing about saving under load.
    EXPECT_GT(answered.load(), 0) << round;
    check_store(file, keys);
  }
  EXPECT_FALSE(keys.empty());
  // A last service saves over whatever a killed one left beside the file.
  fs::remove(home.data() / "kivd.json");
  kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
              {{"MACHINE_TOKEN", kf::kToken}});
  auto info = kf::wait_info(home.data());
  ASSERT_TRUE(info);
  const auto port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port));
  // Plants a broken `task-loops.json.tmp` by hand, so the case is covered even if no kill happened
  // to leave one.
  rez::testing::write_file(fs::path(file.string() + ".tmp"), "left by a killed writer");
  // `keys` may hold loops that are already stopped or done; stopping those must answer 200 as
  // well.
  for (const auto& key : keys) {
    auto a = kf::call(port, "POST", "/api/projects/p1/tasks/" + key + "/loop/stop", "", "ui");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u) << key << " " << a->body;
  }
  check_store(file, keys);
  k.signal(SIGINT);
  k.wait();
}

}  // namespace
}  // namespace rez::task_loop

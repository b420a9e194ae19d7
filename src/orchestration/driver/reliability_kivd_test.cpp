// The driver while clients report stages done, stop and start loops in ten
// (and, for two minutes, fifty) projects and the service is killed twice:
// the stores stay whole, every check stage left running is carried on by
// the next service and ends, no check child outlives the service that
// started it, no two steps overlap (the step log), and the health route
// answers within 100 ms throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "project/project_store/project.hpp"

namespace rez::driver {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

struct LoadRun {
  int projects = 10;
  int round_ms = 3000, round_jitter_ms = 2000;  // how long clients run before each kill
};

std::string reliability_task_driver_reliability(const std::string& id) {
  return "---\nid: " + id + "\ntitle: " + id + "\nstatus: todo\ncreatedAt: 2026-01-01T00:00:00Z\n---\n";
}

const char* kTemplate = R"({"label":"Ck","stages":[
  {"id":"a","label":"A","kind":"seat","role":"worker","instructions":"do","next":"t"},
  {"id":"t","label":"T","kind":"check","on":{"fail":"a","exhausted":"@stop"},"maxRounds":2,"next":"@end"}]})";

// The check children of this test's projects that are still running.
std::size_t reliability_children(const fs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string cwd = fs::read_symlink(it->path() / "cwd", ec).string();
    if (!ec && cwd.starts_with(root.string())) ++n;
    ec.clear();
  }
  return n;
}

// The step log's lines ("<project> <begin> <end>"), in order of their begins.
std::vector<std::pair<std::int64_t, std::int64_t>> reliability_steps(const fs::path& log) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  std::istringstream in(rez::testing::read_file(log));
  std::string project;
  std::int64_t b = 0, e = 0;
  while (in >> project >> b >> e) out.emplace_back(b, e);
  std::sort(out.begin(), out.end());
  return out;
}

void run_reliability(const LoadRun& run) {
  const int kProjects = run.projects;
  kf::Home home;
  const fs::path R = home.root();
  const fs::path step_log = home.dir / "steps.log";
  const std::vector<std::string> args{"--data-dir", home.data().string(), "--root", R.string(), "--port", "0"};
  const std::map<std::string, std::string> env{{"MACHINE_TOKEN", kf::kToken}, {"REZ_DRIVER_STEP_LOG", step_log.string()}};
  std::mt19937 rng(58);
  std::atomic<std::int64_t> slowest_health{0}, slowest_bare{0};
  // A kivd with nothing to do beside it, asked at the same moments, shows
  // what the machine alone costs a health answer.
  kf::Served bare;
  ASSERT_TRUE(bare.healthy) << bare.k.err();
  const auto keep_slowest = [](std::atomic<std::int64_t>& slowest, std::int64_t ms) {
    std::int64_t was = slowest.load();
    while (ms > was && !slowest.compare_exchange_weak(was, ms)) {
    }
  };
  for (int round = 0; round < 2; ++round) {
    fs::remove(home.data() / "kivd.json");
    kf::Child k(home, args, env);
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port)) << k.err();
    if (round == 0)
      for (int p = 0; p < kProjects; ++p) {
        const std::string id = "p" + std::to_string(p);
        ASSERT_EQ(kf::call(port, "POST", "/api/projects", R"({"id":")" + id + R"(","title":"P"})", "ui")->status, 200u);
        for (const char* t : {"t1", "t2"}) rez::testing::write_file(R / id / "tasks" / (std::string(t) + ".md"), reliability_task_driver_reliability(t));
        rez::testing::write_file(R / id / "repo/.rez/loops/ck.json", kTemplate);
        rez::testing::write_file(R / id / "repo/check.sh", "sleep 1\n");
        ASSERT_TRUE(project::edit(R, id, "test", [](project::Project& pr) -> Result<json::Value> {
          pr.process = project::ProcessSpec{};
          pr.process->checks["unit"] = project::CheckSpec{"target:app:test", std::string("test"), true};
          return json::Value();
        }));
        ASSERT_EQ(kf::call(port, "PATCH", "/api/projects/" + id + "/targets",
                           R"({"app":"app","folder":".","command":"test","ref":{"command":"sh check.sh"}})", "ui")->status,
                  200u);
      }
    std::atomic<bool> stop{false};
    std::vector<std::jthread> clients;
    for (int c = 0; c < 8; ++c)
      clients.emplace_back([&, c] {
        std::mt19937 local(static_cast<unsigned>(c * 7 + round));
        while (!stop) {
          const std::string base = "/api/projects/p" + std::to_string(local() % kProjects) + "/tasks/t" +
                                   std::to_string(1 + local() % 2) + "/loop";
          std::optional<kf::Answer> a;
          switch (local() % 4) {
            case 0: a = kf::call(port, "POST", base + "/start", R"({"templateId":"ck","spawn":false})", "ui"); break;
            case 1:
            case 2: a = kf::call(port, "POST", base + "/done", R"({"stage":"a","note":"n","spawn":false})", "ui"); break;
            default: a = kf::call(port, "POST", base + "/stop", "", "ui"); break;
          }
          if (!a) break;
          EXPECT_LT(a->status, 500u) << a->body;
        }
      });
    // The health route, four times a second, timed.
    clients.emplace_back([&] {
      while (!stop) {
        const auto t0 = std::chrono::steady_clock::now();
        auto h = kf::call(port, "GET", "/api/health", "", "ui");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (!h) break;
        EXPECT_EQ(h->status, 200u);
        keep_slowest(slowest_health, ms);
        const auto b0 = std::chrono::steady_clock::now();
        if (bare.call("GET", "/api/health").status == 200)
          keep_slowest(slowest_bare, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - b0)
                                         .count());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(run.round_ms + rng() % run.round_jitter_ms));
    k.signal(SIGKILL);
    k.wait();
    stop = true;
    clients.clear();
    // The killed service's check children went with it.
    std::size_t left = 0;
    for (int i = 0; i < 40 && (left = reliability_children(R)) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(left, 0u) << "check children outlived their service";
  }
  // The last service: every loop left running at its check ends there.
  fs::remove(home.data() / "kivd.json");
  kf::Child k(home, args, env);
  auto info = kf::wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  ASSERT_TRUE(kf::wait_healthy(kf::port_of(*info)));
  std::string waiting;
  auto at_check = [&] {
    std::size_t n = 0;
    waiting.clear();
    for (int p = 0; p < kProjects; ++p) {
      const fs::path file = R / ("p" + std::to_string(p)) / ".rez/task-loops.json";
      if (!fs::exists(file)) continue;
      auto doc = json::parse(rez::testing::read_file(file));
      EXPECT_TRUE(doc) << file << " is not whole";
      if (!doc) continue;
      for (const auto& [key, loop] : kf::member(*doc, "loops").as_object())
        if (kf::str(loop, "status") == "running" && kf::str(loop, "current") == "t") {
          ++n;
          waiting += json::write(loop) + "\n";
        }
    }
    return n;
  };
  std::size_t left = at_check();
  // A loop that found its project's check busy tries again 30 s later.
  for (int i = 0; i < 750 && left > 0; ++i, left = at_check()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (left > 0) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home.dir / "logs", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file())
        for (const auto& line : [&] {
               std::vector<std::string> v;
               std::istringstream in(rez::testing::read_file(it->path()));
               for (std::string l; std::getline(in, l);)
                 if (l.find("task-loops") != std::string::npos || l.find("panic") != std::string::npos) v.push_back(l);
               return v;
             }())
          waiting += line.substr(0, 400) + "\n";
    waiting += rez::testing::read_file(R / "p0/checks.json").substr(0, 3000);
  }
  EXPECT_EQ(left, 0u) << "loops still wait at their check:\n" << waiting;
  auto health = kf::call(kf::port_of(*info), "GET", "/api/health", "", "ui");
  EXPECT_EQ(health ? health->status : 0u, 200u);
  k.signal(SIGINT);
  k.wait();
  // Within 100 ms, or three times the bare service's slowest where the
  // machine alone is that slow.
  EXPECT_LE(slowest_health.load(), std::max<std::int64_t>(100, 3 * slowest_bare.load()) * rez::testing::kTimeScale)
      << "the health route's slowest answer, in ms (the bare service's: " << slowest_bare.load() << ")";
  // One step at a time, in every service: each begins after the one before ended.
  const auto steps = reliability_steps(step_log);
  EXPECT_GT(steps.size(), static_cast<std::size_t>(kProjects)) << "the driver stepped the projects";
  std::size_t overlaps = 0;
  for (std::size_t i = 1; i < steps.size(); ++i) overlaps += steps[i].first < steps[i - 1].second;
  EXPECT_EQ(overlaps, 0u) << "steps overlapped";
}

TEST(DriverReliabilityKivd, KilledServicesCarryEveryLoopOn) { run_reliability(LoadRun{}); }

// Fifty projects, eight clients for two minutes, two kills.
TEST(DriverReliabilityLongKivd, FiftyProjectsForTwoMinutesCarryEveryLoopOn) { run_reliability(LoadRun{50, 58000, 4000}); }

}  // namespace
}  // namespace rez::driver

// rez_bench_driver: three figures, each beside its floor in the same run.
//  - one driver pass (a step of every active project) over 200 projects
//    with 5 running loops each, all at seat stages (nothing to do), against
//    loading the same 200 task-loops.json files. Aim: at most 1.5 times.
//  - run_pooled of 50,000 trivial jobs (each job started with its permits)
//    against posting them straight to the blocking pool. Aim: at most 1.2
//    times.
//  - the same 50,000 jobs asked for by 500 callers at once, as a rate,
//    against one caller's rate. Aim: at least 0.8.
// Exits 1 when an aim is missed.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/driver/driver.hpp"
#include "planning/loop_templates/loop_templates.hpp"
#include "orchestration/task_loop/task_loop.hpp"
#include "aim.hpp"
#include "control/state/state.hpp"
#include "rounds.hpp"
#include "service/runtime/blocking.hpp"
#include "service/runtime/permits.hpp"

namespace fs = std::filesystem;
namespace tl = rez::task_loop;
namespace rt = rez::runtime;

namespace {

// Counts finished jobs; wait() returns once `n` have finished since reset.
struct Done {
  std::mutex m;
  std::condition_variable cv;
  std::size_t count = 0;
  void one() {
    std::lock_guard lk(m);
    if (++count % 1000 == 0) cv.notify_all();
  }
  void wait(std::size_t n) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return count >= n; });
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int projects = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  constexpr int kLoopsEach = 5;
  constexpr std::size_t kJobs = 50'000;
  constexpr int kCallers = 500;
  rez::bench::Aims aims;
  const fs::path root = fs::temp_directory_path() / ("rez-bench-driver-" + std::to_string(::getpid()));

  // 200 projects, each with five loops on the task template waiting at its
  // implement stage (a seat's stage: the pass has nothing to do there).
  const auto tpl = *rez::loop_templates::builtin(std::string("task"));
  std::vector<std::string> ids;
  bool ok = true;
  for (int p = 0; p < projects; ++p) {
    const std::string id = "p" + std::to_string(p);
    fs::create_directories(root / id / ".rez");
    std::ofstream(root / id / "project.json") << "{}";
    tl::Loops loops;
    for (int i = 0; i < kLoopsEach; ++i) {
      tl::Loop l;
      l.task_id = "task_" + std::to_string(i);
      l.template_id = "task";
      l.started_at = l.updated_at = "2026-12-28T09:00:00.000000Z";
      l.current = "implement";
      for (const auto& s : tpl->stages) {
        tl::StageRun r = tl::StageRun::fresh(s.id);
        if (s.id == "research") {
          r.status = "done";
          r.started_at = r.done_at = "2026-12-28T09:00:00.000000Z";
          r.note = "what has to change";
        }
        l.stages.push_back(std::move(r));
      }
      loops.emplace(l.task_id, std::move(l));
    }
    ok = ok && tl::save_loops(root, id, loops).has_value();
    ids.push_back(id);
  }
  if (!aims.holds("the loop files were written", ok)) return aims.exit_code();
  const auto st = rez::state::make(root);
  aims.holds("the start-up scan finds every project", rez::driver::startup_scan(root) == static_cast<std::size_t>(projects));

  std::size_t sink = 0;
  auto floor_load = [&] {
    for (const auto& id : ids) {
      auto got = tl::load_loops(root, id);
      if (!got) ok = false;
      else sink += got->size();
    }
  };
  auto pass = [&] {
    for (const auto& id : rez::driver::active_projects()) rez::driver::step_project(st, id);
  };
  double floor_ms = 1e300, pass_ms = 1e300;
  for (int r = 0; r < 5; ++r) {
    floor_ms = std::min(floor_ms, rez::bench::best_ms(floor_load, [] {}, 1));
    pass_ms = std::min(pass_ms, rez::bench::best_ms(pass, [] {}, 1));
  }
  aims.holds("every loop file was read", ok);
  aims.holds("the pass leaves every project active", rez::driver::active_projects().size() == ids.size());
  const double pass_ratio = pass_ms / floor_ms;
  std::printf("driver pass over %d projects x %d loops at seat stages: %.2f ms, loading the files %.2f ms: %.2fx\n",
              projects, kLoopsEach, pass_ms, floor_ms, pass_ratio);
  aims.at_most("driver pass / loading the loop files", pass_ratio, 1.5);

  // The blocking pool: straight, then through the permits.
  Done done;
  const rt::Site site = rt::Site::here();
  auto straight = [&] {
    for (std::size_t i = 0; i < kJobs; ++i) rt::spawn_blocking([&] { done.one(); });
  };
  auto pooled = [&] {
    for (std::size_t i = 0; i < kJobs; ++i)
      rt::run_pooled(site, [&](rt::Permits p) {
        auto held = std::make_shared<rt::Permits>(std::move(p));
        rt::spawn_blocking([&, held] { done.one(); });
      });
  };
  auto timed = [&](const std::function<void()>& submit) {
    return rez::bench::best_ms(
        [&] {
          submit();
          done.wait(kJobs);
        },
        [&] {
          std::lock_guard lk(done.m);
          done.count = 0;
        },
        1);
  };
  // A first round warms the pool's threads.
  (void)timed(straight);
  double straight_ms = 1e300, pooled_ms = 1e300, contended_ms = 1e300;
  // The 500 callers are started first and wait at a gate: the time runs
  // from the gate's opening until the last job ends.
  auto contended_round = [&] {
    {
      std::lock_guard lk(done.m);
      done.count = 0;
    }
    std::atomic<bool> open{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    callers.reserve(kCallers);
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&] {
        ++ready;
        while (!open.load(std::memory_order_acquire)) std::this_thread::yield();
        for (std::size_t i = 0; i < kJobs / kCallers; ++i)
          rt::run_pooled(site, [&](rt::Permits p) {
            auto held = std::make_shared<rt::Permits>(std::move(p));
            rt::spawn_blocking([&, held] { done.one(); });
          });
      });
    while (ready.load() < kCallers) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    open.store(true, std::memory_order_release);
    done.wait(kJobs);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    for (auto& t : callers) t.join();
    return ms;
  };
  for (int r = 0; r < 5; ++r) {
    straight_ms = std::min(straight_ms, timed(straight));
    pooled_ms = std::min(pooled_ms, timed(pooled));
    contended_ms = std::min(contended_ms, contended_round());
  }
  // The last jobs give their permits back as they end.
  for (int i = 0; i < 1000 && (rt::pool_in_use() != 0 || rt::site_in_use(site) != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  aims.holds("no permit is left taken", rt::pool_in_use() == 0 && rt::site_in_use(site) == 0);
  const double pooled_ratio = pooled_ms / straight_ms;
  std::printf("run_pooled of %zu jobs: %.2f ms, straight to the pool %.2f ms: %.2fx\n", kJobs, pooled_ms, straight_ms,
              pooled_ratio);
  aims.at_most("run_pooled / straight to the pool", pooled_ratio, 1.2);
  const double rate_ratio = pooled_ms / contended_ms;
  std::printf("run_pooled from %d callers at once: %.2f ms, one caller %.2f ms: %.2f of its rate\n", kCallers,
              contended_ms, pooled_ms, rate_ratio);
  aims.at_least("the rate of 500 callers / one caller's", rate_ratio, 0.8);

  std::error_code ec;
  fs::remove_all(root, ec);
  if (sink == 0) std::printf("(nothing read)\n");
  return aims.exit_code();
}

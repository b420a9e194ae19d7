// Recording a row from 8 threads at once: logs::write_entry (redaction, the
// repeat table, the ring and the hand-off to the writer thread) beside a
// bare push of the same row into a std::deque under a std::mutex, trimmed
// to the ring's 2,000 rows. Every row has its own message, so none folds.
// The log folder is a temporary one; the writer thread keeps writing while
// the producers run, and a producer never waits for it (rows it cannot take
// are counted and kept in the ring only).
//
// Prints rows per second for both, their ratio (aim: at least 0.5) and the
// slowest single call of each; exits 1 when the aim is missed.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "service/logs/logs.hpp"

#include "aim.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 8;
constexpr int kRowsPerThread = 50'000;

struct Run {
  double rows_per_sec = 0;
  double slowest_us = 0;
};

// Runs call(thread, row) kRowsPerThread times on each of kThreads threads,
// started together.
template <class Call>
Run run(Call call) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> slowest(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      double worst = 0;
      for (int i = 0; i < kRowsPerThread; ++i) {
        auto t0 = Clock::now();
        call(t, i);
        worst = std::max(worst, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      slowest[t] = worst;
    });
  while (ready.load() < kThreads) std::this_thread::yield();
  auto start = Clock::now();
  go = true;
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return {kThreads * kRowsPerThread / secs, *std::max_element(slowest.begin(), slowest.end())};
}

std::string message_of(int t, int i) {
  return "request to /api/projects/p" + std::to_string(t) + "/tasks failed: connection reset (row " +
         std::to_string(i) + ")";
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-logs-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  rez::env::set_process("REZ_LOG_DIR", dir);

  // The floor: the same row built and pushed into a bounded deque.
  std::mutex mu;
  std::deque<rez::logs::Entry> bare;
  auto floor = [&](int t, int i) {
    rez::logs::Entry e;
    e.id = "1798718400000-000000";
    e.ts = "2026-12-31T12:00:00.000Z";
    e.level = rez::logs::Level::Error;
    e.source = "service";
    e.scope = "http";
    e.message = message_of(t, i);
    std::lock_guard lk(mu);
    bare.push_back(std::move(e));
    if (bare.size() > rez::logs::kRingRows) bare.pop_front();
  };
  int round = 0;
  auto ours = [&round](int t, int i) {
    rez::logs::write_entry(rez::logs::Level::Error, "service", "http",
                           message_of(t, i) + " round " + std::to_string(round));
  };

  Run best_floor, best_ours;
  for (round = 0; round < 3; ++round) {
    Run f = run(floor), o = run(ours);
    if (f.rows_per_sec > best_floor.rows_per_sec) best_floor = f;
    if (o.rows_per_sec > best_ours.rows_per_sec) best_ours = o;
  }
  rez::logs::flush(std::chrono::seconds(30));
  std::printf("logs::write_entry, %d threads x %d rows, best of 3 rounds\n", kThreads, kRowsPerThread);
  std::printf("  bare mutex+deque push: %10.0f rows/s, slowest call %8.1f us\n", best_floor.rows_per_sec,
              best_floor.slowest_us);
  std::printf("  logs::write_entry:     %10.0f rows/s, slowest call %8.1f us\n", best_ours.rows_per_sec,
              best_ours.slowest_us);
  std::printf("  ratio (ours / bare):   %10.2f   (aim: at least 0.50)\n",
              best_ours.rows_per_sec / best_floor.rows_per_sec);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  rez::bench::Aims aims;
  aims.at_least("write_entry / bare push, rows per second", best_ours.rows_per_sec / best_floor.rows_per_sec, 0.5);
  return aims.exit_code();
}

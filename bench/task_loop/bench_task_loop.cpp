// rez_bench_task_loop: two ratios, each beside its floor in the same run, and the
// stall watch under many seats at once.
//  - load_loops + save_loops of a project with 1,000 loops of 10 stages,
//    each stage with 10 past runs, against parsing the same file, writing
//    it pretty and renaming it into place. Aim: at most 2 times.
//  - stall_watch::record_hook over 100,000 hook payloads of 64 seats against
//    parsing those payloads. Aim: at most 2.5 times.
//  - hook payloads of 200 seats recorded from 8 threads at once: at most 128
//    seats kept, and the slowest single recording (the lock included) within
//    100 ms.
// Exits 1 when an aim is missed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "orchestration/loopguard/observe.hpp"
#include "orchestration/stall_watch/stall_watch.hpp"
#include "orchestration/task_loop/task_loop.hpp"
#include "aim.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace tl = rez::task_loop;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int loops_n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  rez::bench::Aims aims;
  const fs::path root = fs::temp_directory_path() / ("rez-bench-task-loop-" + std::to_string(::getpid()));
  fs::create_directories(root / "p1/.rez");
  std::ofstream(root / "p1/project.json") << "{}";

  // 1,000 loops on the feature template (10 stages), every stage with ten
  // earlier runs.
  tl::Loops loops;
  const auto tpl = *rez::loop_templates::builtin(std::string("feature"));
  for (int i = 0; i < loops_n; ++i) {
    tl::Loop l;
    l.task_id = "task_" + std::to_string(i);
    l.template_id = "feature";
    l.started_at = l.updated_at = "2026-12-28T09:00:00.000000Z";
    l.current = "review";
    for (const auto& s : tpl->stages) {
      tl::StageRun r = tl::StageRun::fresh(s.id);
      r.status = "done";
      r.started_at = r.done_at = "2026-12-28T09:00:00.000000Z";
      r.note = "the note of the stage " + s.id;
      for (int h = 0; h < 10; ++h)
        r.history.push_back(tl::PastRun{"done", r.started_at, r.done_at, "an earlier note " + std::to_string(h),
                                        {rez::json::Value(rez::json::Object{{"kind", "note"}, {"ref", "loop:" + s.id}, {"note", "n"}})},
                                        "loop-task-" + s.id});
      l.stages.push_back(std::move(r));
    }
    loops.emplace(l.task_id, std::move(l));
  }
  if (!tl::save_loops(root, "p1", loops)) return 2;
  const fs::path file = root / "p1/.rez/task-loops.json";
  std::size_t sink = 0;
  bool ok = true;
  auto floor_store = [&] {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto v = rez::json::parse(text);
    if (!v) return void(ok = false);
    const fs::path tmp = root / "p1/.rez/floor.json";
    std::ofstream(tmp, std::ios::binary) << rez::json::write_pretty(*v);
    fs::rename(tmp, root / "p1/.rez/floor-done.json");
    sink += text.size();
  };
  auto store = [&] {
    auto got = tl::load_loops(root, "p1");
    if (!got || !tl::save_loops(root, "p1", *got)) return void(ok = false);
    sink += got->size();
  };
  double floor_ms = 1e300, store_ms = 1e300;
  for (int r = 0; r < 5; ++r) {
    floor_ms = std::min(floor_ms, rez::bench::best_ms(floor_store, [] {}, 1));
    store_ms = std::min(store_ms, rez::bench::best_ms(store, [] {}, 1));
  }
  aims.holds("the store loads and saves", ok);
  const double store_ratio = floor_ms > 0 ? store_ms / floor_ms : 0;
  std::printf("task loops: %d loops x 10 stages x 10 past runs (%ju bytes), best of 5 (sink %zu)\n", loops_n,
              static_cast<std::uintmax_t>(fs::file_size(file)), sink);
  std::printf("  parse, write pretty, rename  %9.3f ms\n", floor_ms);
  std::printf("  load_loops + save_loops      %9.3f ms\n", store_ms);
  std::printf("  ratio                        %9.3f (aim: at most 2)\n", store_ratio);
  aims.at_most("load and save of the loop store / parse, write and rename", store_ratio, 2.0);

  // 100,000 payloads of 64 seats: reads, edits and shell commands.
  std::vector<std::string> texts;
  for (int i = 0; i < 256; ++i) {
    const std::string head = R"({"session_id":"s)" + std::to_string(i % 64) + R"(","cwd":"/w","hook_event_name":"PostToolUse",)";
    if (i % 3 == 0)
      texts.push_back(head + R"("tool_name":"Read","tool_input":{"file_path":"src/f)" + std::to_string(i) + R"(.cpp"}})");
    else if (i % 3 == 1)
      texts.push_back(head + R"("tool_name":"Edit","tool_input":{"file_path":"src/f)" + std::to_string(i) +
                      R"(.cpp","old_string":"a","new_string":"b"}})");
    else
      texts.push_back(head + R"("tool_name":"Bash","tool_input":{"command":"npm test -- )" + std::to_string(i) +
                      R"("},"tool_response":{"exitCode":)" + std::to_string(i % 5 == 0 ? 1 : 0) + R"(,"stderr":"boom"}})");
  }
  std::vector<std::string> seats;
  for (int s = 0; s < 64; ++s) seats.push_back("seat-" + std::to_string(s));
  const int payloads = 100'000;
  auto parse_only = [&] {
    for (int i = 0; i < payloads; ++i) {
      auto v = rez::json::parse(texts[i % texts.size()]);
      sink += v && v->is_object();
    }
  };
  auto recorded = [&] {
    for (int i = 0; i < payloads; ++i) {
      auto v = rez::json::parse(texts[i % texts.size()]);
      if (v) rez::stall_watch::record_hook(*v, seats[i % seats.size()]);
    }
  };
  // A second figure, not aimed at: the loop guard's reading of each payload
  // alone, which recording builds on.
  auto read_events = [&] {
    for (int i = 0; i < payloads; ++i) {
      auto v = rez::json::parse(texts[i % texts.size()]);
      if (!v) continue;
      auto e = rez::loopguard::parse_hook_event(*v);
      sink += e ? e->what.size() : 1;
    }
  };
  // The parse and the recording take turns over 15 rounds, the ratio taken
  // within each round: a spell of load falls on both of a round's runs.
  const rez::bench::Turns hook = rez::bench::turns(15, parse_only, recorded);
  const double read_ms = rez::bench::best_ms(read_events, [] {}, 3);
  const double hook_ratio = hook.ratio();
  std::printf("stall watch: %d payloads of 64 seats, 15 rounds in turn (medians)\n", payloads);
  std::printf("  parse the payloads           %9.3f ms\n", hook.floor_median());
  std::printf("  parse and read the event     %9.3f ms (best of 3)\n", read_ms);
  std::printf("  parse and record_hook        %9.3f ms\n", hook.code_median());
  std::printf("  ratio                        %9.3f (median of the rounds; aim: at most 2.5); best times %.3f\n",
              hook_ratio, hook.best_ratio());
  aims.at_most("record_hook per payload / parsing it", hook_ratio, 2.5);

  // 200 seats from 8 threads: each thread records its seats' payloads in
  // turn, every call timed on its own, so a call held behind the registry's
  // lock or an eviction shows.
  std::vector<rez::json::Value> parsed;
  for (const auto& t : texts) parsed.push_back(*rez::json::parse(t));
  std::atomic<std::int64_t> worst_ns{0};
  std::atomic<std::size_t> most_seats{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        std::int64_t worst = 0;
        std::size_t seen = 0;
        for (int round = 0; round < 50; ++round)
          for (int i = t; i < 200; i += 8) {
            const std::string seat = "many-" + std::to_string(i);
            const auto t0 = std::chrono::steady_clock::now();
            rez::stall_watch::record_hook(parsed[(round * 200 + i) % parsed.size()], seat);
            worst = std::max<std::int64_t>(worst, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::steady_clock::now() - t0)
                                                      .count());
            seen = std::max(seen, rez::stall_watch::seat_count());
          }
        for (std::int64_t w = worst_ns.load(); w < worst && !worst_ns.compare_exchange_weak(w, worst);) {
        }
        for (std::size_t m = most_seats.load(); m < seen && !most_seats.compare_exchange_weak(m, seen);) {
        }
      });
  }
  const double worst_ms = static_cast<double>(worst_ns.load()) / 1e6;
  std::printf("stall watch: 200 seats from 8 threads, 50 payloads a seat\n");
  std::printf("  seats kept at most           %9zu (aim: at most 128)\n", most_seats.load());
  std::printf("  slowest record_hook          %9.3f ms (aim: at most 100)\n", worst_ms);
  aims.holds("at most 128 seats are kept while 200 report", most_seats.load() <= rez::stall_watch::kSeatsKept);
  aims.at_most("slowest record_hook of 200 seats from 8 threads, ms", worst_ms, 100.0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return aims.exit_code();
}

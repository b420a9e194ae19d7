// The task store's reads of a project with 5,000 task files (a temporary
// folder):
// - a cold load_all (a freshly opened store, the record index already in
//   line with the files; closing the store before is not timed) beside the
//   floor of reading and parsing every file on one thread (aim: under 0.5x
//   on 8 cores);
// - get_many of 1,000 ids on a loaded store (aim: under 1 ms).
// Prints the best of 10 rounds of each (100 for get_many); exits 1 when an
// aim is missed.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "store/atomic/atomic.hpp"
#include "store/handle/handle.hpp"
#include "v2/tasks/task_file.hpp"
#include "v2/tasks/tasks.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace {

using rez::bench::best_ms;

namespace fs = std::filesystem;
constexpr int kTasks = 5'000;
constexpr int kRounds = 10;

std::string id_of(int i) { return "task_" + std::to_string(10000 + i); }

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-tasks-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const fs::path root = dir;
  fs::create_directories(root / "p/tasks");
  std::ofstream(root / "p/rez.json") << "{\"format\":2,\"id\":\"p\"}\n";
  for (int i = 0; i < kTasks; ++i) {
    std::ofstream(root / "p/tasks" / (id_of(i) + ".md"))
        << "---\nid: " << id_of(i) << "\ntitle: Task number " << i << "\nstatus: todo\nlabels: [a, b]\nrank: a"
        << i % 10 << "\nneeds: [" << id_of((i + 1) % kTasks) << " (SS+1d)]\ncreatedAt: 2026-01-01T00:00:00Z\n"
        << "hlc: 1700000000000-0000-aaaaaaaa\n---\n"
        << std::string(600, 'b') << "\n";
  }
  // Files of the last two seconds are always read again by the index check;
  // a project's files are older than that.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::directory_iterator(root / "p/tasks")) fs::last_write_time(e.path(), old);
  auto open = [&] { return *rez::store::projects::open_store(root, "p"); };
  {
    auto h = open();
    if (!rez::v2_tasks::load_all(*rez::v2_tasks::store_of(*h))) return 1;  // brings the index in line
    rez::store::forget_project(h->registry, "p");
  }
  std::size_t seen = 0;
  const double floor = best_ms([&] {
    for (int i = 0; i < kTasks; ++i) {
      const std::string id = id_of(i);
      auto text = rez::store::read_with_retry(root / "p/tasks" / (id + ".md"), {});
      if (!text) continue;
      auto t = rez::task_file::parse(id, *text, "2026-01-01T00:00:00Z");
      seen += t ? 1 : 0;
    }
  });
  // Cold: a store opened afresh; closing the one before is not part of it.
  rez::store::HandlePtr loaded;
  auto close_loaded = [&] {
    if (loaded) rez::store::forget_project(loaded->registry, "p");
    loaded.reset();
  };
  const double ours = best_ms(
      [&] {
        loaded = open();
        auto s = rez::v2_tasks::store_of(*loaded);
        seen += rez::v2_tasks::load_all(*s) ? 1 : 0;
      },
      close_loaded);
  const double index_check = best_ms(
      [&] {
        loaded = open();
        seen += rez::v2_tasks::ensure_index(*rez::v2_tasks::store_of(*loaded)) ? 1 : 0;
      },
      close_loaded);
  const double opening = best_ms([&] { loaded = open(); }, close_loaded);
  loaded = open();
  seen += rez::v2_tasks::load_all(*rez::v2_tasks::store_of(*loaded)) ? 1 : 0;
  auto s = rez::v2_tasks::store_of(*loaded);
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(id_of(i * 5));
  // A short call on a shared machine: more rounds to find its best.
  const double many = best_ms(
      [&] {
        auto r = rez::v2_tasks::get_many(*s, ids);
        seen += r ? r->size() : 0;
      },
      [] {}, 100);
  std::printf("%d task files, %u hardware threads, best of %d rounds\n", kTasks, std::thread::hardware_concurrency(),
              kRounds);
  std::printf("  read + parse, one thread: %8.2f ms\n", floor);
  std::printf("  cold load_all:            %8.2f ms\n", ours);
  std::printf("    of which the index check: %5.2f ms\n", index_check);
  std::printf("    of which the opening:     %5.2f ms\n", opening);
  std::printf("  ratio (ours/floor):       %8.2f   (aim: under 0.50 on 8 cores)\n", ours / floor);
  std::printf("  loaded get_many of 1,000: %8.3f ms (aim: under 1 ms)\n", many);
  loaded.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  rez::bench::Aims aims;
  // The parallel load's aim holds for 8 cores; a smaller machine is told, not failed.
  if (std::thread::hardware_concurrency() >= 8) aims.at_most("cold load_all / one-thread read and parse", ours / floor, 0.5);
  aims.at_most("loaded get_many of 1,000, ms", many, 1.0);
  aims.holds("the loads and reads saw the tasks", seen != 0);
  return aims.exit_code();
}

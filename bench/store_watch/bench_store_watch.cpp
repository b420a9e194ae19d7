// 10,000 task files moved into a watched project's tasks folder at once (as
// a checkout brings them): the time from the first move until the watcher
// has counted every change, less what the same moves take into a folder
// nobody watches (the writer's own time), beside reading each file whole
// and parsing its front matter with the store's own parser (aim: at most
// 3x). Exits 1 when the aim is missed.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "store/text/record.hpp"
#include "store/watch/store_watch.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace sw = rez::store::store_watch;

namespace {

constexpr int kFiles = 10'000;

std::string task_text(int i, int round) {
  return "---\nid: t" + std::to_string(i) + "\ntitle: Task " + std::to_string(i) + " of round " +
         std::to_string(round) + "\nstatus: todo\nlabels: [a, b]\ncreatedAt: 2026-01-01T00:00:00Z\n---\n" +
         "Some words about task " + std::to_string(i) + ".\n";
}

void write_all(const fs::path& dir, int round) {
  fs::create_directories(dir);
  for (int i = 0; i < kFiles; ++i) std::ofstream(dir / ("t" + std::to_string(i) + ".md")) << task_text(i, round);
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("rez-bench-store-watch-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "p/tasks");
  std::ofstream(root / "p/rez.json") << "{\"format\":2,\"id\":\"p\"}\n";

  // The moves alone, into a folder no watcher looks at.
  double move_cost = 1e18;
  for (int round = 0; round < 3; ++round) {
    write_all(root / "plain-from", round);
    fs::create_directories(root / "plain-to");
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "t" + std::to_string(i) + ".md";
      fs::rename(root / "plain-from" / name, root / "plain-to" / name);
    }
    move_cost =
        std::min(move_cost, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    fs::remove_all(root / "plain-from");
    fs::remove_all(root / "plain-to");
  }

  sw::Stats stats;
  std::atomic<bool> stop{false}, watching{false};
  std::thread watcher([&] {
    sw::run(
        root, [&] { return stop.load(); }, [](const std::vector<sw::Change>&) {}, {}, [&] { watching = true; },
        &stats);
  });
  while (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  double ours = 1e18, floor = 1e18, moved = 1e18;
  bool all_counted = true;
  for (int round = 0; round < 3; ++round) {
    const fs::path staged = root / ("staged" + std::to_string(round));
    write_all(staged, round);
    // The intake: every file moved in, until each change is counted.
    const std::uint64_t before = stats.changes.load();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "t" + std::to_string(i) + ".md";
      fs::rename(staged / name, root / "p/tasks" / name);
    }
    moved = std::min(moved, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    const auto deadline = t0 + std::chrono::seconds(60);
    while (stats.changes.load() < before + kFiles && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    all_counted = all_counted && stats.changes.load() >= before + kFiles;
    ours = std::min(ours, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // The floor: each file read whole and its front matter parsed.
    floor = std::min(floor, rez::bench::best_ms(
                                [&] {
                                  for (int i = 0; i < kFiles; ++i) {
                                    std::ifstream in(root / "p/tasks" / ("t" + std::to_string(i) + ".md"),
                                                     std::ios::binary);
                                    std::ostringstream ss;
                                    ss << in.rdbuf();
                                    auto parsed = rez::store::record::parse(ss.str());
                                    if (!parsed) std::fprintf(stderr, "t%d does not parse\n", i);
                                  }
                                },
                                [] {}, 1));
    fs::remove_all(staged);
  }
  stop = true;
  watcher.join();
  fs::remove_all(root);
  const double intake = std::max(0.0, ours - move_cost);
  std::printf("watcher intake of %d changed task files: %.1f ms from the first move (the moves %.1f ms watched, "
              "%.1f ms unwatched), %.1f ms the watcher's own; reading and parsing each: %.1f ms; ratio %.2f "
              "(aim <= 3)\n",
              kFiles, ours, moved, move_cost, intake, floor, intake / floor);
  rez::bench::Aims aims;
  aims.at_most("watcher intake / read and parse", intake / floor, 3.0);
  aims.holds("every change counted", all_counted);
  return aims.exit_code();
}

// Two measures of the data-sync loop beside their floors, as ratios:
// - the store-write hook (record_write) from 8 threads, beside a bare
//   mutex-and-map insert of the same paths (aim: within 2x; it never waits
//   on git);
// - a checkpoint of 1,000 changed files of a project, beside
//   `git add -A && git commit` of the same tree, the data repository's
//   .gitattributes and .gitignore included (aim: within 1.5x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "data_sync/mod/state.hpp"

#include "aim.hpp"

namespace fs = std::filesystem;
using rez::data_sync::DataSync;

namespace {

constexpr int kThreads = 8;
constexpr int kWritesPerThread = 50'000;
constexpr int kFiles = 1000;
constexpr int kRuns = 5;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each round's ratio, so that both sides of a round share the machine's
// load of that moment; their median and range.
double print_ratios(const std::vector<double>& ours, const std::vector<double>& floor, const char* aim) {
  std::vector<double> r;
  for (std::size_t i = 0; i < ours.size(); ++i) r.push_back(ours[i] / floor[i]);
  const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
  std::printf("ratio (aim: at most %s):                   %8.2f   (rounds %.2f to %.2f)\n", aim, median(r), *lo, *hi);
  return median(r);
}

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

bool sh(const fs::path& dir, const std::string& command) {
  const std::string line = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// Each thread writes its own 500 paths over and over, as busy handlers do.
std::vector<std::vector<fs::path>> paths_for(const fs::path& root) {
  std::vector<std::vector<fs::path>> per(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < 500; ++i)
      per[t].push_back(root / ("p" + std::to_string(t)) / "tasks" / ("t" + std::to_string(i) + ".md"));
  return per;
}

template <class F>
double run_threads(F&& one) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) ts.emplace_back([&, t] { one(t); });
  for (auto& t : ts) t.join();
  return ms_since(t0);
}

void task_files(const fs::path& folder, int round) {
  for (int k = 0; k < kFiles; ++k)
    write(folder / "tasks" / ("t" + std::to_string(k) + ".md"),
          "---\nid: t" + std::to_string(k) + "\ntitle: task " + std::to_string(k) + "\nround: " +
              std::to_string(round) + "\n---\nNotes of task " + std::to_string(k) + ".\n");
}

}  // namespace

int main() {
  const fs::path base = fs::temp_directory_path() / ("rez-bench-data-sync-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);

  // ---- the store-write hook ----
  const auto per = paths_for(base / "root");
  std::vector<double> hook, floor;
  for (int r = 0; r < kRuns; ++r) {
    DataSync state(base / "root", std::chrono::seconds(30), std::chrono::seconds(300));
    state.enabled = true;
    hook.push_back(run_threads([&](int t) {
      const auto& mine = per[t];
      for (int i = 0; i < kWritesPerThread; ++i) rez::data_sync::record_write(state, mine[i % mine.size()]);
    }));
    std::mutex m;
    std::map<std::string, std::uint64_t> map;
    std::uint64_t seq = 0;
    floor.push_back(run_threads([&](int t) {
      const auto& mine = per[t];
      for (int i = 0; i < kWritesPerThread; ++i) {
        std::string key = mine[i % mine.size()].string();
        std::lock_guard lk(m);
        map[std::move(key)] = ++seq;
      }
    }));
  }
  const double h = median(hook), f = median(floor);
  std::printf("record_write, %d threads x %d writes:      %8.1f ms\n", kThreads, kWritesPerThread, h);
  std::printf("mutex-and-map insert, the same writes:    %8.1f ms\n", f);
  rez::bench::Aims aims;
  aims.at_most("record_write / mutex-and-map insert", print_ratios(hook, floor, "2"), 2.0);

  // ---- a checkpoint of 1,000 changed files ----
  const fs::path root = base / "projects";
  const fs::path plain = base / "plain";
  write(root / "p1" / "rez.json", "{\"id\":\"p1\",\"title\":\"P1\"}\n");
  DataSync state(root, std::chrono::seconds(30), std::chrono::seconds(300));
  state.enabled = true;
  if (auto first = rez::data_sync::checkpoint(state, "p1", "idle"); !first) {
    std::printf("could not make the data repository: %s\n", first.error().c_str());
    return 1;
  }
  // The same tree: the project's own files, and the git rules the data
  // repository carries (its attributes make git look into every file it
  // stages for its line ends).
  write(plain / "rez.json", "{\"id\":\"p1\",\"title\":\"P1\"}\n");
  std::error_code copied;
  for (const char* rules : {".gitattributes", ".gitignore"})
    if (!copied) fs::copy_file(root / "p1" / rules, plain / rules, copied);
  if (copied || !sh(plain, "git init -q --initial-branch=main && git config user.name A && git config user.email a@x && "
                           "git add -A && git commit -qm first")) {
    std::printf("could not set the plain repository up\n");
    return 1;
  }
  std::vector<double> ours, git;
  for (int r = 1; r <= kRuns; ++r) {
    task_files(root / "p1", r);
    auto t0 = std::chrono::steady_clock::now();
    auto done = rez::data_sync::checkpoint(state, "p1", "idle");
    ours.push_back(ms_since(t0));
    if (!done || done->commits.empty()) {
      std::printf("the checkpoint committed nothing\n");
      return 1;
    }
    task_files(plain, r);
    t0 = std::chrono::steady_clock::now();
    const bool ok = sh(plain, "git add -A && git commit -qm round");
    git.push_back(ms_since(t0));
    if (!ok) {
      std::printf("git commit failed\n");
      return 1;
    }
  }
  const double c = median(ours), g = median(git);
  std::printf("checkpoint, %d changed files:            %8.1f ms\n", kFiles, c);
  std::printf("git add -A && git commit, the same tree:  %8.1f ms\n", g);
  aims.at_most("checkpoint / git add and commit", print_ratios(ours, git, "1.5"), 1.5);
  fs::remove_all(base);
  return aims.exit_code();
}

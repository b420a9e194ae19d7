// The program search and the quick agent statuses beside their floors:
//  - find_program of a missing name over a 40-folder PATH and the per-user
//    tool folders, beside a bare stat(2) of the same candidate paths
//    (aim: at most 1.5 times the floor);
//  - quick_statuses of the six agents, beside the six searches alone
//    (aim: at most 2 times; it runs no program).
// The home folder is a temporary one holding an nvm tree. Prints the times
// per call and the ratios; exits 1 when an aim is missed.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env/env.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "files/agent_cli/status.hpp"

#include "aim.hpp"

namespace {

namespace fs = std::filesystem;
namespace ac = rez::agent_cli;
using Clock = std::chrono::steady_clock;

template <class F>
double per_call_us(int n, F f) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-agents-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root(tmpl), home = root / "home";
  std::string path_value;
  for (int i = 0; i < 40; ++i) {
    fs::create_directories(root / ("p" + std::to_string(i)));
    path_value += (i ? ":" : "") + (root / ("p" + std::to_string(i))).string();
  }
  for (const char* v : {"v18.20.1", "v20.11.0", "v22.19.0"}) fs::create_directories(home / ".nvm/versions/node" / v / "bin");
  rez::env::set_process("PATH", path_value.c_str());
  rez::env::set_process("HOME", home.c_str());
  rez::env::unset_process("NVM_DIR");

  // A real version manager's folders were made long ago.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::recursive_directory_iterator(home)) fs::last_write_time(e.path(), old);
  fs::last_write_time(home, old);

  const auto env = ac::current_search_env();
  // The floor: stat of every candidate path the search looks at.
  const auto probe_all = ac::find_program("rez-missing-program", env);
  std::vector<std::string> candidates;
  for (const auto& d : probe_all.searched) candidates.push_back(d + "/rez-missing-program");
  volatile int sink = 0;
  // The two alternate in short rounds so that a change of the machine's load
  // falls on both; the median round's ratio is the answer.
  const int rounds = 21, n = 200;
  std::vector<double> ratios, floors, searches;
  for (int r = 0; r < rounds; ++r) {
    const double floor_us = per_call_us(n, [&] {
      struct stat st {};
      for (const auto& c : candidates) sink = sink + (::stat(c.c_str(), &st) == 0);
    });
    const double search_us =
        per_call_us(n, [&] { sink = sink + ac::find_program("rez-missing-program", env).searched.size(); });
    floors.push_back(floor_us);
    searches.push_back(search_us);
    ratios.push_back(search_us / floor_us);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("find_program (missing, %zu folders): %.1f us; bare stat: %.1f us; ratio %.2f (median of %d rounds; "
              "aim <= 1.5)\n",
              candidates.size(), median(searches), median(floors), median(ratios), rounds);

  const int m = 200;
  const double six_us = per_call_us(m, [&] {
    for (const auto& d : ac::descriptors()) sink = sink + ac::find_program(d.program).searched.size();
  });
  const double quick_us = per_call_us(m, [&] { sink = sink + ac::quick_statuses().size(); });
  std::printf("quick_statuses: %.1f us; six searches: %.1f us; ratio %.2f (aim <= 2)\n", quick_us, six_us,
              quick_us / six_us);
  rez::bench::Aims aims;
  aims.at_most("find_program / bare stat", median(ratios), 1.5);
  aims.at_most("quick_statuses / six searches", quick_us / six_us, 2.0);
  fs::remove_all(root);
  return aims.exit_code();
}

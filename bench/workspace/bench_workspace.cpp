// A cache hit of the workspace loader: config::load_workspace on a store
// whose files have not changed since the last read, beside the floor of
// stat on the six files of the split form and one copy of the document, in
// the same run. The projects root is a temporary one.
//
// Prints the time of each (best of 20 rounds of 10,000 calls) and their
// ratio (aim: within 3x); exits 1 when it is missed.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/env/env.hpp"
#include "project/config/store.hpp"

#include "aim.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 10'000;
constexpr int kRounds = 20;

template <class F>
double best_us(F f) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    for (int n = 0; n < kCalls; ++n) f();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kCalls);
  }
  return best;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-workspace-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  rez::env::unset_process("REZ_STORE_FORMAT");
  rez::config::WorkspaceStore store{std::filesystem::path(dir)};
  auto first = rez::config::load_workspace(store);  // writes the defaults
  if (!first || !rez::config::load_workspace(store) || !store.cached) return 1;
  const std::vector<std::filesystem::path> files = rez::config::workspace_file_list(store.root);
  if (files.size() != 6) return 1;

  std::size_t seen = 0;
  const double floor = best_us([&] {
    struct stat sb;
    for (const auto& f : files)
      if (::stat(f.c_str(), &sb) == 0) seen += static_cast<std::size_t>(sb.st_size);
    rez::config::Workspace copy = *store.cached->second;
    seen += copy.project_types.size();
  });
  const double ours = best_us([&] {
    auto w = rez::config::load_workspace(store);
    seen += w ? w->project_types.size() : 0;
  });
  std::printf("cache-hit workspace load, best of %d rounds of %d calls\n", kRounds, kCalls);
  std::printf("  6 x stat + one copy:  %8.2f us\n", floor);
  std::printf("  config::load_workspace: %6.2f us\n", ours);
  std::printf("  ratio (ours/floor):   %8.2f   (aim: within 3.00)\n", ours / floor);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  rez::bench::Aims aims;
  aims.at_most("config::load_workspace / 6 stats and a copy", ours / floor, 3.0);
  aims.holds("the loads gave the workspace", seen != 0);
  return aims.exit_code();
}

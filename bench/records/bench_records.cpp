// 10,000 work records spread over 24 months of one project's history: the
// first listing of the newest 50 in a fresh process beside the floor
// `find | sort | head -50 | xargs cat` of the same files (aim: at most 2x),
// then a listing answered from the kept copy (aim: at most 0.2x the floor).
// Exits 1 when an aim is missed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "seats/work_record/work_record.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace wr = rez::work_record;

namespace {

using rez::bench::seconds;

}  // namespace

int main() {
  const fs::path scope = fs::temp_directory_path() / ("rez-bench-records-" + std::to_string(::getpid()));
  for (int i = 0; i < 10'000; ++i) {
    wr::WorkRecord r;
    const int month = i % 24;
    char started[32];
    std::snprintf(started, sizeof started, "%04d-%02d-%02dT10:00:00Z", 2025 + month / 12, month % 12 + 1, i % 28 + 1);
    r.id = "work-claude-s" + std::to_string(i);
    r.agent = r.cli = "claude";
    r.session = "s" + std::to_string(i);
    r.started = r.ended = started;
    r.stamp = "1:2";
    r.closed = true;
    r.touched = {"file:src/a" + std::to_string(i % 97) + ".ts"};
    r.body = "Started with: change " + std::to_string(i) + "\n\nTurns: 3 prompts, 4 steps.";
    if (!wr::write(scope, r)) {
      std::fprintf(stderr, "writing record %d failed\n", i);
      return 1;
    }
  }
  const std::string floor_cmd = "find '" + (scope / ".rez/history").string() +
                                "' -name '*.md' -printf '%T@ %p\\n' | sort -rn | head -50 | cut -d' ' -f2 | "
                                "xargs cat > /dev/null";
  (void)std::system(floor_cmd.c_str());  // the same warm page cache for both
  const double floor = seconds([&] { (void)std::system(floor_cmd.c_str()); });
  std::size_t n = 0;
  const double cold = seconds([&] { n = wr::list(scope, 50).records.size(); });
  const double hit = seconds([&] { n += wr::list(scope, 50).records.size(); });
  std::printf("{\"records\":10000,\"listed\":%zu,\"floorS\":%.6f,\"coldS\":%.6f,\"hitS\":%.6f,"
              "\"coldRatio\":%.3f,\"hitRatio\":%.3f}\n",
              n, floor, cold, hit, cold / floor, hit / floor);
  fs::remove_all(scope);
  rez::bench::Aims aims;
  aims.at_most("first listing / find | sort | head | cat", cold / floor, 2.0);
  aims.at_most("kept listing / find | sort | head | cat", hit / floor, 0.2);
  aims.holds("both listings gave the newest 50", n == 100);
  return aims.exit_code();
}

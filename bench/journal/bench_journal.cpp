// The terminal journal's periodic round when nothing changed: 500 terminals
// (10 in each of 50 project checkouts) already written, collected into
// groups again and handed to the writer, beside the floor `stat` of the 50
// journal files in the same run (aim: at most 5x). The terminals are
// records only (no programs run), so their screens are not read; the
// writer still asks for each pane's screen as a live round does. Exits 1
// when the aim is missed or a quiet round wrote a file.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "seats/session_journal/groups.hpp"
#include "terminals/pty/pty.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace sj = rez::session_journal;

namespace {

using rez::bench::seconds;

// The best of `n` runs: the machine is shared.
double best(int n, const std::function<void()>& f) {
  double b = 1e9;
  for (int i = 0; i < n; ++i) b = std::min(b, seconds(f));
  return b;
}

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / ("rez-bench-journal-" + std::to_string(::getpid()));
  std::vector<rez::pty::TerminalInfo> terminals;
  for (int p = 0; p < 50; ++p)
    for (int t = 0; t < 10; ++t) {
      rez::pty::TerminalInfo info;
      info.id = "bench-" + std::to_string(p) + "-" + std::to_string(t);
      info.started_at = p * 100 + t;
      info.project_id = "project-" + std::to_string(p);
      info.profile = t == 0 ? "claude" : "shell";
      info.cwd = "/work/project-" + std::to_string(p);
      if (t == 0) info.seat = sj::SeatMeta{.name = "w" + std::to_string(p)};
      terminals.push_back(std::move(info));
    }
  sj::WriteCache cache;
  auto first = sj::write_all(folder, cache, sj::collect_groups(terminals), sj::Histories::Keep);
  if (first.files != 50 || first.written != 50 || first.panes != 500) {
    std::fprintf(stderr, "the first round wrote %llu of %llu files\n", static_cast<unsigned long long>(first.written),
                 static_cast<unsigned long long>(first.files));
    return 1;
  }
  std::string stat_cmd = "stat";
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".json") stat_cmd += " '" + e.path().string() + "'";
  stat_cmd += " > /dev/null";
  (void)std::system(stat_cmd.c_str());  // the same warm caches for both
  const double floor = best(5, [&] { (void)std::system(stat_cmd.c_str()); });
  std::uint64_t written = 0;
  const double round = best(5, [&] {
    written += sj::write_all(folder, cache, sj::collect_groups(terminals), sj::Histories::Keep).written;
  });
  std::printf("{\"terminals\":500,\"files\":50,\"written\":%llu,\"floorS\":%.6f,\"roundS\":%.6f,\"ratio\":%.3f}\n",
              static_cast<unsigned long long>(written), floor, round, round / floor);
  fs::remove_all(folder);
  rez::bench::Aims aims;
  aims.at_most("quiet journal round / stat of its files", round / floor, 5.0);
  aims.holds("a round with nothing changed writes nothing", written == 0);
  return aims.exit_code();
}

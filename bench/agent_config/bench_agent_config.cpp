// rez_bench_agent_config [rounds]: three figures of the agents' configuration,
// each beside its floor in the same run, the best rounds counted.
//  - recall over 5,000 note files against reading and parsing the same files
//    once (aim: at most 1.5 times);
//  - the first catalogue scan of a HOME with 200 skills against listing the
//    skill folders and reading each SKILL.md's head (aim: at most 2 times);
//  - a cached GET /api/catalog on a real kivd against GET /api/health on the
//    same service (aim: at most 3 times).
// Exits 1 when an aim is missed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "seats/catalog/scan.hpp"
#include "memory/memory/store.hpp"
#include "aim.hpp"
#include "base/env/env.hpp"
#include "http_once.hpp"
#include "kivd_child.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace memory = rez::memory;
namespace catalog = rez::catalog;

namespace {

// Goes into the environment as MACHINE_TOKEN before kivd is spawned and into the x-rez-token
// header of the requests, so both uses must keep the same string.
constexpr const char* kTokenBench = "5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ff";

// A file that can't be opened gives an empty string, not an error, so the parser that gets the
// result has to cope with empty text.
std::string read_all_bench(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the notes, then times recall and its floor over the same folder and returns best recall
// time over best floor time.
double recall_ratio(const fs::path& dir, int rounds, rez::bench::Aims& aims) {
  memory::MemoryStore store{dir / "memory"};
  const char* kinds[] = {"fact", "decision", "gotcha", "preference", "howto"};
  for (int i = 0; i < 5000; ++i) {
    memory::Note n;
    n.id = "note-" + std::to_string(i);
    // Every seventh title says "router", 715 of the 5,000 notes, while every body mentions the
    // store. The query "router store" therefore has far more candidates than the 8 it asks for,
    // and some match better than others.
    n.title = "Note " + std::to_string(i) + " about the " + (i % 7 == 0 ? "router" : "store") + " layer";
    n.kind = *memory::parse_kind(kinds[i % 5]);
    // Mixes global notes with ten project scopes, so the timed query for p1 has notes to leave
    // out: note-1 and note-11 are in p1, note-3 and note-21 are global, note-2 is in p2.
    n.scope = i % 3 == 0 ? "global" : "p" + std::to_string(i % 10);
    n.tags = {"t" + std::to_string(i % 13), "area"};
    n.created = n.updated = "2026-01-01T00:00:00Z";
    // Links each note to the one at half its number, so the target is in the store once all are
    // written: note-9 points to note-4, and note-0 to itself.
    n.body = "The body of note " + std::to_string(i) + " says what was learnt, [[note-" + std::to_string(i / 2) +
             "]], with a few more words about the store and its files.";
    if (!memory::save_note_file(store, n)) return 0;
  }
  // Collects something from every timed call and is printed at the end, so the optimiser can't
  // drop the work as unused.
  std::size_t sink = 0;
  auto floor = [&] {
    for (const auto& e : fs::directory_iterator(store.dir))
      if (auto n = memory::parse_note(e.path().stem().string(), read_all_bench(e.path()))) sink += n->body.size();
  };
  auto recall = [&] { sink += memory::recall(store, {.q = "router store", .scope = std::string("p1"), .limit = 8}).size(); };
  // One call before the clock starts, so anything recall does only the first time stays out of the
  // figures.
  recall();
  double floor_ms = 1e300, recall_ms = 1e300;
  // Floor and recall take turns within a round, so a slow spell of the machine touches both; the
  // smallest time of each is kept, and the huge starting values give way to the first measurement.
  for (int r = 0; r < rounds; ++r) {
    floor_ms = std::min(floor_ms, rez::bench::best_ms(floor, [] {}, 1));
    recall_ms = std::min(recall_ms, rez::bench::best_ms(recall, [] {}, 1));
  }
  // This query sets no limit, so the 8 expected here is recall's own default, unlike the explicit
  // limit in the timed query.
  aims.holds("recall finds notes", memory::recall(store, {.q = "router"}).size() == 8);
  std::printf("memory recall over 5000 notes (sink %zu)\n  read and parse the files %9.3f ms\n  recall %9.3f ms\n",
              sink, floor_ms, recall_ms);
  return floor_ms > 0 ? recall_ms / floor_ms : 0;
}

// Builds a HOME under the temporary folder with every agent path inside it, so the scan is pointed
// at the 200 generated skills and not at the user's own configuration.
double scan_ratio(const fs::path& dir, int rounds, rez::bench::Aims& aims) {
  catalog::CatalogEnv env;
  env.home = dir / "home";
  env.claude_dir = env.home / ".claude";
  env.claude_json = env.home / ".claude.json";
  env.codex_dir = env.home / ".codex";
  env.gemini_dir = env.home / ".gemini";
  for (int i = 0; i < 200; ++i) {
    const fs::path d = env.claude_dir / "skills" / ("skill-" + std::to_string(i));
    fs::create_directories(d);
    // The front matter comes first and is far shorter than 512 bytes, so the floor's single read
    // covers it; the 3,000 filler bytes make the file larger than that read.
    std::ofstream(d / "SKILL.md") << "---\nname: skill-" << i << "\ndescription: What skill " << i
                                  << " does and when to use it.\n---\n\n" << std::string(3000, 'x') << "\n";
  }
  std::size_t sink = 0;
  // The floor: find(1) over the same folders, then each SKILL.md's head.
  auto floor = [&] {
    // The quotes keep a temporary path with spaces as one argument for the shell.
    const std::string cmd = "find '" + (env.claude_dir / "skills").string() + "' -name SKILL.md";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return;
    std::vector<std::string> found;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
      std::string f(line);
      // fgets keeps the newline, and open would look for a file whose name ends in it.
      if (!f.empty() && f.back() == '\n') f.pop_back();
      found.push_back(std::move(f));
    }
    ::pclose(p);
    for (const auto& f : found) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char head[512];
      // read returns -1 on failure; without the clamp to 0 that would turn into a huge unsigned
      // number in the sum.
      sink += static_cast<std::size_t>(std::max<ssize_t>(0, ::read(fd, head, sizeof head)));
      ::close(fd);
    }
  };
  auto first_scan = [&] { sink += catalog::scan(env, {})->items.size(); };
  double floor_ms = 1e300, scan_ms = 1e300;
  for (int r = 0; r < rounds; ++r) {
    floor_ms = std::min(floor_ms, rez::bench::best_ms(floor, [] {}, 1));
    scan_ms = std::min(scan_ms, rez::bench::best_ms(first_scan, [] {}, 1));
  }
  // At least 200 rather than exactly 200, since the check is only that the generated skills are
  // there, not that the scan lists nothing else.
  aims.holds("the scan lists the 200 skills", catalog::scan(env, {})->items.size() >= 200);
  std::printf("catalogue first scan of 200 skills (sink %zu)\n  find, then read each SKILL.md head %9.3f ms\n  scan %9.3f ms\n",
              sink, floor_ms, scan_ms);
  return floor_ms > 0 ? scan_ms / floor_ms : 0;
}

// Starts a kivd, waits for its port and health, warms the catalogue, then times both routes with
// the same headers and connection handling, leaving the route's own work as the difference.
double cached_catalog_ratio(const fs::path& dir, int rounds, rez::bench::Aims& aims) {
  rez::env::set_process("MACHINE_TOKEN", kTokenBench);
  // Resolves the link to the running binary, so kivd has to be built into the same folder as this
  // benchmark.
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  rez::bench::KivdChild kivd = rez::bench::spawn_kivd(exe, dir / "kivd");
  if (!aims.holds("kivd starts", kivd.pid > 0)) return 0;
  const int port = rez::bench::wait_kivd_port(kivd);
  const std::string headers = std::string("x-rez-token: ") + kTokenBench + "\r\n";
  (void)rez::bench::wait_healthy(port);
  // This untimed request checks the route and also has the catalogue built before the loop, so the
  // timed ones meet a filled cache.
  const bool ok = aims.holds("the catalogue answers", rez::bench::request_once(port, "GET", "/api/catalog", headers, "") == 200);
  double health_ms = 1e300, catalog_ms = 1e300;
  // When the catalogue didn't answer 200 the loop is skipped instead of returning early, so
  // control still reaches stop_kivd below.
  for (int r = 0; ok && r < rounds; ++r) {
    health_ms = std::min(health_ms, rez::bench::best_ms([&] { (void)rez::bench::request_once(port, "GET", "/api/health", headers, ""); }, [] {}, 5));
    catalog_ms = std::min(catalog_ms, rez::bench::best_ms([&] { (void)rez::bench::request_once(port, "GET", "/api/catalog", headers, ""); }, [] {}, 5));
  }
  rez::bench::stop_kivd(kivd);
  std::printf("cached GET /api/catalog\n  GET /api/health %9.3f ms\n  GET /api/catalog %9.3f ms\n", health_ms, catalog_ms);
  return health_ms > 0 && ok ? catalog_ms / health_ms : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Ten rounds by default and never fewer than three; text that isn't a number reads as 0 and so
  // becomes 3.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  rez::bench::Aims aims;
  // The process id keeps two runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-agent-config-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const double recall = recall_ratio(dir, rounds, aims);
  const double scan = scan_ratio(dir, rounds, aims);
  const double cached = cached_catalog_ratio(dir, rounds, aims);
  std::printf("ratios: recall %.2f (aim 1.5), first scan %.2f (aim 2), cached catalogue %.2f (aim 3)\n", recall, scan,
              cached);
  aims.at_most("recall against reading the notes", recall, 1.5);
  aims.at_most("first scan against listing and reading heads", scan, 2.0);
  aims.at_most("cached catalogue against health", cached, 3.0);
  // With an error code the removal doesn't throw, so a leftover folder can't replace the exit code
  // the aims decide.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}

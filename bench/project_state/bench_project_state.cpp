// The state cache of a layout v2 project (a temporary folder: rez.json, a
// state.json with a guide's worth of ticks, verdicts, feedback and prompts,
// and .local/machine.json), in the same run, in rounds of the code and its
// floor taken in turn:
// - a hit, beside the fstatat of each file the fingerprint lists
//   (state.json and .local/machine.json; aim: at most 3x);
// - a miss (the project's write count raised before each read, in both),
//   beside those fstatat calls and reading and parsing both files (aim: at
//   most 1.3x).
// Prints the medians and the rounds' median ratios; exits 1 when an aim is
// missed.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/json/parse.hpp"
#include "project/project_cache/caches.hpp"
#include "project/project_cache/project_cache.hpp"
#include "project/project_state/state_doc.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace {

namespace fs = std::filesystem;
namespace ps = rez::project_state;
namespace pc = rez::project_cache;

constexpr int kHits = 20'000;
constexpr int kMisses = 2'000;
constexpr int kRounds = 15;

ps::ProjectState a_guide() {
  ps::ProjectState s;
  s.current_step = 4;
  for (int i = 0; i < 60; ++i) s.checks["blk_" + std::to_string(i) + ":0"] = i % 2 == 0;
  for (int i = 0; i < 20; ++i) s.verdicts["blk_" + std::to_string(i)] = i % 3 ? "pass" : "fail";
  for (int i = 0; i < 10; ++i)
    s.feedback.push_back({"fb_" + std::to_string(i), "human", std::string(120, 'f'), "stp_1", std::nullopt,
                          "2026-01-01T00:00:00Z"});
  for (int i = 0; i < 5; ++i)
    s.prompts.push_back({"pr_" + std::to_string(i), "Which one?", {"A", "B"}, "stp_2", std::nullopt,
                         "2026-01-01T00:00:00Z", std::nullopt});
  s.stages_done = {"build", "plan"};
  s.trust_commands = true;
  return s;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-project-state-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const fs::path root = dir;
  rez::bench::write_file(root / "p1/rez.json", "{}");
  rez::bench::Aims aims;
  aims.holds("the state saves", static_cast<bool>(ps::save(root, "p1", a_guide())));
  const fs::path files[] = {root / "p1/state.json", root / "p1/.local/machine.json"};
  std::size_t sink = 0;

  auto stat_both = [&] {
    struct stat sb;
    for (const auto& f : files) sink += ::fstatat(AT_FDCWD, f.c_str(), &sb, 0) == 0 ? sb.st_size & 1 : 0;
  };
  auto read = [&] {
    auto s = pc::state(root, "p1");
    sink += s ? (*s)->current_step : 0;
  };
  const auto first = pc::state(root, "p1");
  aims.holds("the cache reads the state and this machine's trust", first && (*first)->trust_commands &&
                                                                        (*first)->checks.size() == 60);

  const auto hits = rez::bench::turns(
      kRounds,
      [&] {
        for (int i = 0; i < kHits; ++i) stat_both();
      },
      [&] {
        for (int i = 0; i < kHits; ++i) read();
      });
  const std::uint64_t loads_before = pc::state_loads();
  const auto misses = rez::bench::turns(
      kRounds,
      [&] {
        for (int i = 0; i < kMisses; ++i) {
          pc::bump_write(root, "p1");
          stat_both();
          for (const auto& f : files) {
            auto v = rez::json::parse(rez::bench::read_file(f));
            sink += v ? v->is_object() : 0;
          }
        }
      },
      [&] {
        for (int i = 0; i < kMisses; ++i) {
          pc::bump_write(root, "p1");
          read();
        }
      });
  aims.holds("every raised write count loads again",
             pc::state_loads() - loads_before == static_cast<std::uint64_t>(kRounds) * kMisses);

  std::printf("state cache hit:  %.3f us  against fstatat of state.json and .local/machine.json %.3f us  (%.2fx; aim <= 3x)\n",
              hits.code_median() * 1000 / kHits, hits.floor_median() * 1000 / kHits, hits.ratio());
  std::printf("state cache miss: %.3f us  against those fstatat calls, reading and parsing both files %.3f us  (%.2fx; aim <= 1.3x)\n",
              misses.code_median() * 1000 / kMisses, misses.floor_median() * 1000 / kMisses, misses.ratio());
  std::fprintf(stderr, "%zu\n", sink);
  fs::remove_all(root);
  aims.at_most("state cache hit / fstatat of the fingerprinted files", hits.ratio(), 3.0);
  aims.at_most("state cache miss / fstatat, read and parse of the two files", misses.ratio(), 1.3);
  return aims.exit_code();
}

// One project of 200 record files synced once to a folder target; then a
// quick-check turn with nothing to do, many times, beside the floor of the
// same question asked by hand (`git status --porcelain` and `git rev-parse
// HEAD`). Prints the time per turn of each and the ratio (aim: at most 1.5);
// exits 1 when it is missed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "sync/folder/folder.hpp"
#include "sync/git/git.hpp"
#include "sync/integrate/store_hooks.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/runner/turn.hpp"

#include "aim.hpp"

namespace fs = std::filesystem;
namespace rs = rez::sync;

namespace {

// Both timed loops run this many rounds and per_round_ms divides by it, so a new value changes the
// turn and its floor alike.
constexpr int kRounds = 60;

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// The duration must span exactly kRounds rounds: a loop that took 120 ms in total gives 120 / 60 =
// 2.0 ms.
double per_round_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count() / kRounds;
}

}  // namespace

int main() {
  // The process id keeps two runs at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("rez-bench-quick-" + std::to_string(::getpid()));
  const fs::path project = root / "ra/p";
  write(project / "rez.json", "{\"id\":\"p\"}\n");
  for (int i = 0; i < 200; ++i)
    write(project / "tasks" / ("t" + std::to_string(i) + ".md"),
          "---\nid: t" + std::to_string(i) + "\ntitle: Task " + std::to_string(i) + "\n---\nSome notes.\n");
  const rs::SyncIdentity id{"aaaaaaaa", "Bench", "p"};
  // The merge driver is looked up beside the running binary, so the working directory does not
  // matter; canonical throws if the link cannot be resolved.
  const fs::path driver = fs::canonical("/proc/self/exe").parent_path() / "rez-merge";
  if (auto a = rs::repo::adopt(project, "p", id, driver); !a) {
    std::fprintf(stderr, "adopt: %s\n", a.error().text().c_str());
    return 1;
  }
  auto usb = rs::folder::prepare(root / "usb", "USB", "aaaaaaaa", true);
  if (!usb) {
    std::fprintf(stderr, "%s\n", usb.error().message.c_str());
    return 1;
  }
  rs::runner::TargetSyncRequest req;
  req.project = "p";
  req.folder = project;
  req.target_id = "tgt_0123456789";
  req.identity = id;
  // The counter lives in the closure, hence mutable: successive calls give 1000, 1001, 1002 as the
  // middle field, cut to four digits.
  req.clock = [n = 0]() mutable { return "1700000000000-" + std::to_string(1000 + n++).substr(0, 4) + "-aaaaaaaa"; };
  req.store_hooks = rs::integrate::folder_lock_hooks(project);
  req.sleeper = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  // This sync runs before quick_check is set and has to push, since the timed turns need a target
  // that already holds the project.
  auto first = rs::runner::sync_with_target(*usb, req);
  if (first.kind != rs::runner::TargetSyncResult::Kind::Synced || !first.outcome.pushed) {
    std::fprintf(stderr, "the first sync did not push\n");
    return 1;
  }
  req.quick_check = true;

  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto r = rs::runner::sync_with_target(*usb, req);
    // One turn with any other result ends the run, so the average covers nothing but unchanged
    // turns.
    if (r.kind != rs::runner::TargetSyncResult::Kind::Unchanged) {
      std::fprintf(stderr, "a quick check found something to do\n");
      return 1;
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  // Built after t1, so its set-up counts towards the floor; the output of both git calls is
  // dropped because only their time matters.
  const rs::git::GitCall repo(project);
  for (int i = 0; i < kRounds; ++i) {
    (void)rs::git::exec(repo, {"status", "--porcelain"});
    (void)rs::git::exec(repo, {"rev-parse", "HEAD"});
  }
  const auto t2 = std::chrono::steady_clock::now();
  const double turn = per_round_ms(t1 - t0), floor = per_round_ms(t2 - t1);
  std::printf("quick-check target sync, nothing to do: %.2f ms per turn\n", turn);
  std::printf("git status --porcelain + git rev-parse HEAD: %.2f ms\n", floor);
  std::printf("ratio: %.2f (aim: at most 1.5)\n", turn / floor);
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing and hiding the measured result.
  fs::remove_all(root, ec);
  rez::bench::Aims aims;
  aims.at_most("quick-check turn / git status + rev-parse", turn / floor, 1.5);
  return aims.exit_code();
}

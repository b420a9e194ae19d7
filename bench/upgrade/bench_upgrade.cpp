// The in-place upgrade of an older project of 5,000 tasks (strict read,
// split-layout write, read-back check, backup, switch, retiring the older
// files) beside the floor of writing the same 5,000 task files through the
// store's atomic batch into an empty folder, in the same run.
//
// Prints the best of three rounds of each and their ratio, with the aim
// (within 4x); exits 1 when it is missed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "store/atomic/atomic.hpp"
#include "v2/tasks/tasks.hpp"
#include "upgrade/upgrade/upgrade.hpp"

#include "aim.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTasks = 5000;
constexpr int kRounds = 3;

fs::path temp_folder() {
  std::string t = (fs::temp_directory_path() / "rez-bench-upgrade-XXXXXX").string();
  if (!::mkdtemp(t.data())) std::exit(1);
  return t;
}

void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

void make_project(const fs::path& root) {
  write_text(root / "p1/project.json", R"({"meta":{"id":"p1","title":"P1","domain":"coding"}})");
  std::string tasks = R"({"tasks":[)";
  for (int i = 1; i <= kTasks; ++i) {
    if (i > 1) tasks += ",";
    tasks += R"({"id":"task_)" + std::to_string(i) + R"(","title":"Task )" + std::to_string(i) +
             R"(","body":"Do the thing\nand then the next","status":"todo","labels":["x"],)"
             R"("createdAt":"2026-01-05T10:00:00Z","updatedAt":"2026-01-05T10:00:00Z"})";
  }
  tasks += R"(],"next":5001})";
  write_text(root / "p1/tasks.json", tasks);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  rez::v2_tasks::set_warm_up(false);
  double upgrade_best = std::numeric_limits<double>::max();
  double floor_best = std::numeric_limits<double>::max();
  for (int round = 0; round < kRounds; ++round) {
    const fs::path root = temp_folder();
    make_project(root);
    auto t0 = Clock::now();
    rez::upgrade::UpgradeOptions o;
    o.projects = {"p1"};
    auto r = rez::upgrade::run(root, o);
    const double took = seconds_since(t0);
    if (!r || r->projects.empty() || r->projects[0].outcome != "upgraded") {
      std::fprintf(stderr, "the upgrade failed: %s\n",
                   r ? (r->projects.empty() ? "no project" : r->projects[0].reason.value_or("?").c_str())
                     : r.error().c_str());
      return 1;
    }
    upgrade_best = std::min(upgrade_best, took);

    // The floor: the same task texts, one atomic batch into an empty folder.
    std::vector<rez::store::atomic::FileOp> ops;
    const fs::path target = temp_folder();
    for (const auto& e : fs::directory_iterator(root / "p1/tasks")) {
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ops.push_back(rez::store::atomic::FileOp::write(target / "tasks" / e.path().filename(), std::move(text)));
    }
    t0 = Clock::now();
    if (!rez::store::atomic::apply_batch_ok(ops)) return 1;
    floor_best = std::min(floor_best, seconds_since(t0));
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(target, ec);
  }
  std::printf("upgrade of %d tasks (check and backup included): %.3f s\n", kTasks, upgrade_best);
  std::printf("the same task files through the atomic batch:   %.3f s\n", floor_best);
  std::printf("ratio %.2fx (aim: within 4x)\n", upgrade_best / floor_best);
  rez::bench::Aims aims;
  aims.at_most("upgrade / atomic batch of the same files", upgrade_best / floor_best, 4.0);
  return aims.exit_code();
}

// GET /api/fs/git/status against the two git runs behind it, and GET
// /api/fs/git/stamp of a watched repository against GET /api/health.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "aim.hpp"
#include "http_kept.hpp"
#include "http_once.hpp"
#include "kivd_child.hpp"
#include "proc/launch/spawn.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "b3ec0ffeb3ec0ffeb3ec0ffeb3ec0ffeb3ec0ffeb3ec0ffeb3ec0ffeb3ec0ffe";

// Runs git in repo and waits for it; true only when it started and exited with success. The -C and
// -c options go in front of args because git takes them only before the subcommand.
bool git_status_run(const fs::path& repo, std::vector<std::string> args, bool optional_locks_off = false) {
  std::vector<std::string> all{"-C", repo.string(), "-c", "protocol.ext.allow=never", "-c", "core.fsmonitor=false"};
  all.insert(all.end(), args.begin(), args.end());
  rez::launch::Command cmd("git", all);
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  cmd.set_env("LC_ALL", "C");
  // The variable does what the flag --no-optional-locks does: main passes the flag to status and
  // uses the variable for the stash list.
  if (optional_locks_off) cmd.set_env("GIT_OPTIONAL_LOCKS", "0");
  auto r = rez::launch::run(cmd);
  return r && r->status.success();
}

void write(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// 200 folders of 100 files, committed; then 500 of them changed and 200 new.
bool make_repo(const fs::path& repo) {
  // 200 times 100 gives the 20,000 tracked files that the printed heading speaks of.
  for (int d = 0; d < 200; ++d) {
    const fs::path folder = repo / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 100; ++f) write(folder / ("f" + std::to_string(f) + ".txt"), "line " + std::to_string(f) + "\n");
  }
  // The commit carries its own name and email, so it works on a machine where git has no identity
  // set.
  bool ok = git_status_run(repo, {"init", "-q", "-b", "main"}) && git_status_run(repo, {"add", "."}) &&
            git_status_run(repo, {"-c", "user.name=B", "-c", "user.email=b@x", "commit", "-qm", "base"});
  for (int i = 0; i < 500; ++i)
    write(repo / ("d" + std::to_string(i % 200)) / ("f" + std::to_string(i / 200) + ".txt"), "changed\n");
  // One file in each folder, never added, so status has to find them as untracked.
  for (int i = 0; i < 200; ++i) write(repo / ("d" + std::to_string(i)) / "new.txt", "new\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each finished line at once, even when the output goes to a file or a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // At least 5 rounds: an argument that is no number reads as 0 and is raised to 5.
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 15;
  rez::bench::Aims aims;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-git-status-" + std::to_string(::getpid()));
  const fs::path w = dir / "w", repo = w / "r";
  fs::create_directories(repo);
  if (!aims.holds("the repository is made", make_repo(repo))) return aims.exit_code();
  fs::create_directories(dir / "kivd/home/.config/rez-zevireru");
  // Written before kivd starts. The root is the folder above the repository, which is why the
  // requests name it as repo=r.
  write(dir / "kivd/home/.config/rez-zevireru/files.json", "{\"root\":\"" + w.string() + "\"}");

  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  rez::bench::KivdChild kivd =
      rez::bench::spawn_kivd(exe, dir / "kivd", {std::string("MACHINE_TOKEN=") + kToken, "DOZ_IRODAZ=off"});
  if (!aims.holds("kivd starts", kivd.pid > 0)) return aims.exit_code();
  const int port = rez::bench::wait_kivd_port(kivd);
  (void)rez::bench::wait_healthy(port);
  const std::string headers = std::string("x-rez-token: ") + kToken + "\r\n";
  rez::bench::KeptConnection conn(port);
  // Both routes must answer once before anything is timed, because the timed calls below ignore
  // their status.
  const bool ok = aims.holds("the status answers", conn.request("GET", "/api/fs/git/status?repo=r", headers, "") == 200) &&
                  aims.holds("the stamp answers", conn.request("GET", "/api/fs/git/stamp?repo=r", headers, "") == 200);

  double status_ratio = 0, stamp_ratio = 0;
  if (ok) {
    auto direct = [&] {
      (void)git_status_run(repo, {"--no-optional-locks", "status", "--porcelain=v2", "--branch", "-z"});
      (void)git_status_run(repo, {"stash", "list"}, true);
    };
    auto served = [&] { (void)conn.request("GET", "/api/fs/git/status?repo=r", headers, ""); };
    // The floor goes first and the measured code second: floor_median is printed for the git runs
    // and code_median for the route.
    const auto status = rez::bench::turns(rounds, direct, served);
    std::printf("status of 20,000 files (500 changed, 200 new)\n  the two git runs %9.3f ms\n  GET /api/fs/git/status "
                "%9.3f ms\n",
                status.floor_median(), status.code_median());
    status_ratio = status.ratio();

    auto health = [&] { (void)conn.request("GET", "/api/health", headers, ""); };
    auto stamp = [&] { (void)conn.request("GET", "/api/fs/git/stamp?repo=r", headers, ""); };
    // A single request is far shorter than a git run, so it gets 20 times the rounds, 300 by
    // default.
    const auto stamps = rez::bench::turns(rounds * 20, health, stamp);
    std::printf("stamp of the watched repository\n  GET /api/health %9.3f ms\n  GET /api/fs/git/stamp %9.3f ms\n",
                stamps.floor_median(), stamps.code_median());
    stamp_ratio = stamps.ratio();
  }
  rez::bench::stop_kivd(kivd);
  std::printf("ratios: status %.2f (aim 1.3), stamp %.2f (aim 1.5)\n", status_ratio, stamp_ratio);
  // Without answers both ratios are still 0 and would meet an at-most aim, so they are judged only
  // when ok; the failed answer is already recorded in aims.
  if (ok) {
    aims.at_most("status against its two git runs", status_ratio, 1.3);
    aims.at_most("stamp against health", stamp_ratio, 1.5);
  }
  std::error_code ec;
  // With an error code the removal reports a failure instead of throwing, so the exit code is
  // still returned.
  fs::remove_all(dir, ec);
  return aims.exit_code();
}

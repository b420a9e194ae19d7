// checkpoint::commit of 1,000 task files against `git add -- <files>` and
// `git commit -- <files>` of the same files started directly.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "aim.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/checkpoints/commit.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;

namespace {

// Runs one git command in the repository and waits for it. A git that cannot be started and one
// that exits with an error both give false.
bool git_bench_run(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-C", repo.string(), "-c", "protocol.ext.allow=never", "-c", "user.name=B", "-c",
                               "user.email=b@x"};
  // The caller's arguments go last because git takes -C and -c only before the subcommand.
  all.insert(all.end(), args.begin(), args.end());
  rez::launch::Command cmd("git", all);
  // With prompts off, git fails instead of waiting for input in the middle of a timed run.
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  cmd.set_env("LC_ALL", "C");
  auto r = rez::launch::run(cmd);
  return r && r->status.success();
}

void write_bench_file(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // At least 5 rounds are run; text that is not a number reads as 0 and so also gives 5.
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 11;
  rez::bench::Aims aims;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-checkpoint-" + std::to_string(::getpid()));
  const fs::path repo = dir / "r";
  std::vector<std::string> files;
  for (int d = 0; d < 20; ++d) {
    fs::create_directories(repo / ("d" + std::to_string(d)));
    for (int f = 0; f < 50; ++f) {
      // Paths are kept relative to the repository, as git resolves them after -C; 20 folders of 50
      // files make the 1,000.
      files.push_back("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt");
      write_bench_file(repo / files.back(), "0\n");
    }
  }
  // The identity also goes into the repository's own config, since the -c options reach only
  // commands started through git_bench_run.
  const bool made = git_bench_run(repo, {"init", "-q", "-b", "main"}) && git_bench_run(repo, {"config", "user.name", "B"}) &&
                    git_bench_run(repo, {"config", "user.email", "b@x"}) && git_bench_run(repo, {"add", "."}) &&
                    git_bench_run(repo, {"commit", "-qm", "base"});
  if (!aims.holds("the repository is made", made)) return aims.exit_code();

  int turn = 0;
  // Every call writes a number not used before, starting at 1 over the committed 0. With unchanged
  // files git commit would find nothing to commit and fail.
  auto change = [&] {
    ++turn;
    for (const auto& f : files) write_bench_file(repo / f, std::to_string(turn) + "\n");
  };
  std::vector<std::string> add = {"add", "--"}, commit = {"commit", "-q", "--no-verify", "-m", "direct", "--"};
  add.insert(add.end(), files.begin(), files.end());
  commit.insert(commit.end(), files.begin(), files.end());
  bool direct_ok = true, code_ok = true;
  // The flag stands last so that an earlier failure is remembered without stopping later rounds
  // from running git.
  auto direct = [&] { direct_ok = git_bench_run(repo, add) && git_bench_run(repo, commit) && direct_ok; };
  rez::checkpoint::Request req;
  req.subject = "task t1: bench";
  req.paths = files;
  req.size_limit = 32'000'000;
  auto code = [&] { code_ok = rez::checkpoint::commit(repo, req).committed && code_ok; };
  const auto r = rez::bench::paired(rounds, direct, code, change);
  std::printf("checkpoint of 1,000 task files\n  git add + git commit %9.3f ms\n  checkpoint::commit   %9.3f ms\n",
              r.a * 1000, r.b * 1000);
  std::printf("ratio: %.2f (aim 1.3)\n", r.ratio);
  // The ratio is judged only when both sides committed in every round, as a failed commit would
  // make its time meaningless.
  if (aims.holds("the direct commits", direct_ok) && aims.holds("the checkpoints commit", code_ok))
    aims.at_most("checkpoint against its git add and commit", r.ratio, 1.3);
  // Taking an error code keeps a failed cleanup from throwing and replacing the benchmark's own
  // exit code.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}

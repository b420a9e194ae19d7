// The production audit's repository sections against the git commands they
// run, replayed directly with the same arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "proc/launch/spawn.hpp"
#include "rounds.hpp"
#include "shipping/ship_audit/audit.hpp"

namespace fs = std::filesystem;
namespace sa = rez::ship_audit;

namespace {

// Measures what the ship_audit sections cost beyond the git commands they start. main builds a
// repository with a tagged base commit and a second commit that changes the sources, then calls
// audit_once with a logging script first on PATH. logged_runs turns that log into argument lists,
// and after PATH is put back their replay through the real git is timed against further audits.
// git_audit_bench serves only the setup: it passes an identity with each command, so commits need
// no git configuration, and returns whether git succeeded.
bool git_audit_bench(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-C", repo.string(), "-c", "user.name=B", "-c", "user.email=b@x"};
  all.insert(all.end(), args.begin(), args.end());
  rez::launch::Command cmd("git", all);
  auto r = rez::launch::run(cmd);
  return r && r->status.success();
}

// Creates missing parent folders and replaces an existing file, which is how the second commit
// gets its changed sources.
void write_audit_file(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// The logged run and the timed runs both go through here, so the replayed commands match the
// sections being timed. Results are dropped, since only the time and the git runs matter.
void audit_once(const fs::path& repo) {
  const sa::RepoFacts facts = sa::repo_facts(repo);
  const auto base = sa::resolve_base(repo, std::nullopt);
  (void)sa::git_state_section(repo, facts);
  (void)sa::migrations_section(repo, base);
  (void)sa::rollback_section(repo, base);
  (void)sa::observability_section(repo);
  (void)sa::auth_section(repo, base);
}

// The NUL-separated argument lists the stand-in logged, one list a line.
std::vector<std::vector<std::string>> logged_runs(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::vector<std::vector<std::string>> runs;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at < line.size()) {
      // Each argument ends with a NUL, so "log\0-1\0" yields "log" and "-1", and the loop stops
      // once at reaches the end of the line.
      const std::size_t end = line.find('\0', at);
      args.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (!args.empty()) runs.push_back(std::move(args));
  }
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // At least 5 rounds run: an argument of 3, or one that is not a number and reads as 0, gives 5.
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 11;
  rez::bench::Aims aims;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-prod-audit-" + std::to_string(::getpid()));
  const fs::path repo = dir / "r";
  for (int i = 0; i < 2000; ++i)
    write_audit_file(repo / ("src/m" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".ts"), "export const a = 0;\n");
  write_audit_file(repo / "db/migrations/001_init.sql", "create table t(x int);\n");
  bool made = git_audit_bench(repo, {"init", "-q", "-b", "main"}) && git_audit_bench(repo, {"add", "."}) &&
              git_audit_bench(repo, {"commit", "-qm", "base"}) &&
              git_audit_bench(repo, {"tag", "-a", "v0.1.0", "-m", "Release v0.1.0"});
  // The added console.log line makes even f0 differ, whose first line is the same as in the base
  // commit.
  for (int i = 0; i < 2000; ++i)
    write_audit_file(repo / ("src/m" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".ts"),
                     "export const a = " + std::to_string(i) + ";\nconsole.log(a);\n");
  write_audit_file(repo / "db/migrations/002_more.sql", "alter table t add y int;\n");
  made = made && git_audit_bench(repo, {"add", "."}) && git_audit_bench(repo, {"commit", "-qm", "changes"});
  if (!aims.holds("the repository is made", made)) return aims.exit_code();

  // One audit through a stand-in that logs each argument list, then hands
  // it to the real git.
  const auto path_before = rez::env::raw("PATH");
  std::string found;
  for (const std::string d : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (fs::exists(d + "/git")) {
      found = d + "/git";
      break;
    }
  if (!aims.holds("git is found", !found.empty())) return aims.exit_code();
  const fs::path log = dir / "git.log", stand_in = dir / "bin/git";
  // exec replaces the shell with git, so the audit gets git's own output and exit status.
  write_audit_file(stand_in, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" + log.string() +
                                 "'\nprintf '\\n' >> '" + log.string() + "'\nexec " + found + " \"$@\"\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  rez::env::set_process("PATH", (dir / "bin").string() + ":" + path_before.value_or("/usr/bin:/bin"));
  audit_once(repo);
  // PATH is put back before the timing, so the timed audits don't pay for the shell and the log.
  rez::env::set_process("PATH", path_before.value_or("/usr/bin:/bin"));
  const auto runs = logged_runs(log);
  // With no runs logged, the floor would have nothing to replay and the ratio would mean nothing.
  if (!aims.holds("the audit ran git", !runs.empty())) return aims.exit_code();

  auto direct = [&] {
    for (const auto& args : runs) {
      rez::launch::Command cmd(found, args);
      (void)rez::launch::run(cmd);
    }
  };
  auto code = [&] { audit_once(repo); };
  // direct is the floor and code the measured side, which is how the medians and the ratio below
  // read.
  const auto t = rez::bench::turns(rounds, direct, code);
  std::printf("production audit of 2,000 files changed since the tag (%zu git runs)\n  the git runs directly %9.3f ms\n"
              "  the audit's sections  %9.3f ms\n",
              runs.size(), t.floor_median(), t.code_median());
  std::printf("ratio: %.2f (aim 1.3)\n", t.ratio());
  aims.at_most("audit against its git runs", t.ratio(), 1.3);
  std::error_code ec;
  // The error code overload keeps a failed cleanup from throwing, so the exit code still comes
  // from the aims.
  fs::remove_all(dir, ec);
  return aims.exit_code();
}

// rez_bench_git_ops: against the kivd program beside it, GET
// /api/projects/p0/git/history?limit=200 on a 10,000-commit repository,
// beside the `git log -200` that route runs (the same format and the
// runner's overrides) started directly, in turns in the same run; prints
// the medians and their ratio (aim <= 1.3x); exits 1 when it is missed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "aim.hpp"
#include "http_once.hpp"
#include "kivd_child.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ff";
// %x1f makes git print the byte 0x1f between the nine fields, so a subject holding spaces or
// commas cannot blur where a field ends. The relative date and the ref names are worked out by git
// too, so they belong to the time measured.
const std::string kFormat = "--pretty=format:%H%x1f%h%x1f%P%x1f%an%x1f%ae%x1f%aI%x1f%ar%x1f%s%x1f%D";

int request(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  return rez::bench::request_once(port, method, target, "x-rez-token: " + kToken + "\r\nx-rez-client: ui\r\n", body);
}

// A program run to its end with its output read whole (to /dev/null here:
// the pipe's cost is the same for both sides); its exit status.
int run(std::vector<std::string> args, const std::vector<std::string>& env) {
  // argv and envp hold bare pointers into the strings of args and e, so neither vector may change
  // until the spawn has returned. Both lists must end in a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = env;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Applied in the child in this order: the pipe's write end becomes stdout, then the read end is
  // closed. Stderr is left alone, so git's complaints still reach the terminal.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // The child gets envp as its whole environment and inherits no other variable from the
  // benchmark.
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the write end: while it stays open, the read loop below would
  // never see the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char buf[65536];
  // Drained before waitpid, because a child that fills the pipe blocks in its write and would
  // never exit.
  while (read(fds[0], buf, sizeof buf) > 0) {
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A child ended by a signal gives -1, as a failed pipe or spawn does, so only 0 means that git
  // finished well.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Sorts its own copy and takes the element at half the size: of 100 times, index 50, the upper of
// the two middle ones. v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-git-ops-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path home(tmpl), repo = home / "repo";
  rez::bench::Aims aims;
  // 10,000 commits through fast-import: one file changed by each.
  fs::create_directories(repo);
  {
    std::ofstream s(home / "stream");
    for (int i = 1; i <= 10000; ++i) {
      const std::string content = std::to_string(i) + "\n", msg = "commit " + std::to_string(i) + "\n";
      // fast-import reads exactly as many bytes as each data line announces, so the counts include
      // the newline. For i = 2 the message "commit 2\n" is 9 bytes and the content "2\n" is 2.
      s << "commit refs/heads/main\nmark :" << i << "\ncommitter Bench <b@example.com> " << 1700000000 + i
        << " +0000\ndata " << msg.size() << "\n" << msg;
      // Each commit names the mark before it as its parent, which gives one straight line of
      // history; the first has none.
      if (i > 1) s << "from :" << i - 1 << "\n";
      s << "M 100644 inline n.txt\ndata " << content.size() << "\n" << content << "\n";
    }
  }
  const std::string made = "cd '" + repo.string() + "' && git init -q -b main && git fast-import --quiet < '" +
                           (home / "stream").string() + "' && git checkout -q main";
  if (!aims.holds("the 10,000-commit repository is made", std::system(made.c_str()) == 0)) return aims.exit_code();

  const fs::path kivd = fs::read_symlink("/proc/self/exe").parent_path() / "kivd";
  rez::bench::KivdChild child = rez::bench::spawn_kivd(kivd, home / "kivd", {"MACHINE_TOKEN=" + kToken});
  // Port 0 stands for a failed start. It makes made_project, meta and first 0 in turn, so no
  // request is sent and the aim below fails.
  const int port = child.pid > 0 ? std::max(0, rez::bench::wait_kivd_port(child)) : 0;
  // Sleeps 50 ms between tries, up to 400 times, so about 20 seconds of waiting at most if the
  // requests themselves return at once.
  for (int i = 0; port && i < 400 && request(port, "GET", "/api/health") != 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int made_project = port ? request(port, "POST", "/api/projects", R"({"id":"p0","title":"P0","repo":false})") : 0;
  const int meta = made_project == 200 ? request(port, "POST", "/api/projects/p0/meta", "{\"repo\":\"" + repo.string() + "\"}") : 0;
  const std::string target = "/api/projects/p0/git/history?limit=200";
  const int first = meta == 200 ? request(port, "GET", target) : 0;
  if (meta != 200 || first != 200) std::fprintf(stderr, "project %d, meta %d, history %d\n", made_project, meta, first);
  if (aims.holds("kivd serves the project's history", first == 200)) {
    // The runner's overrides of a read, with the same format and page.
    const std::vector<std::string> git{"git", "-c", "protocol.ext.allow=never", "-c", "core.fsmonitor=false",
                                       "-C", repo.string(), "log", "--no-ext-diff", "--no-textconv", kFormat,
                                       "-200", "--skip=0"};
    // HOME lies inside the temporary directory, so the global git settings of whoever runs the
    // benchmark cannot change the direct run.
    std::vector<std::string> git_env{"HOME=" + (home / "kivd/home").string(), "PATH=/usr/bin:/bin"};
    for (const char* e : {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "GIT_PAGER=cat", "GIT_EDITOR=true", "LC_ALL=C",
                          "LANGUAGE=", "GIT_OPTIONAL_LOCKS=0"})
      git_env.emplace_back(e);
    const int rounds = 100;
    for (int i = 0; i < 10; ++i) (void)(request(port, "GET", target) + run(git, git_env));  // warm both
    std::vector<double> through, direct;
    bool ok = true;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      // Once a round fails, ok stays false and the calls after it are skipped, so their times mean
      // nothing; the aim after the loop reports that.
      ok = ok && request(port, "GET", target) == 200;
      through.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      t0 = Clock::now();
      ok = ok && run(git, git_env) == 0;
      direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    aims.holds("every round answered", ok);
    const double a = median(through), b = median(direct);
    std::printf("history of 200 commits of 10,000 (%d rounds each):\n", rounds);
    std::printf("  GET history: median %.2f ms\n  git log direct: median %.2f ms\n  ratio %.2f (aim <= 1.3)\n", a, b,
                a / b);
    aims.at_most("GET history / git log started directly", a / b, 1.3);
  }
  rez::bench::stop_kivd(child);
  fs::remove_all(home);
  std::fflush(stdout);
  // _Exit runs no destructors and flushes no streams, which is why stdout is flushed just before
  // and kivd is stopped by hand.
  std::_Exit(aims.exit_code());
}

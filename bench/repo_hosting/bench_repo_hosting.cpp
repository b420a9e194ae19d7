// rez_bench_repo_hosting: against the kivd program beside it,
//  1. GET /api/repos/github/list?limit=100 with GitHub a loopback stand-in
//     answering one page of 100 repositories, beside the stand-in's page
//     fetched directly over a kept connection (aim <= 1.5x);
//  2. POST /api/projects/p1/repo/first-commit of a fresh repository over a
//     10,000-file folder (with dependencies and an .env it leaves out),
//     beside `git add -A && git commit` with the same excludes (aim <= 1.3x).
// Medians of alternating rounds; exits 1 when an aim is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "aim.hpp"
#include "base/testing/http_stub.hpp"
#include "http_kept.hpp"
#include "http_once.hpp"
#include "kivd_child.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ff";
// Built from kToken, which must stay defined above it, as globals of one source file are
// initialised in order. Each header line carries its own line ending.
const std::string kHeaders = "x-rez-token: " + kToken + "\r\nx-rez-client: ui\r\n";

// Sorts its own copy, so the caller's timings keep their order. For an even count it takes the
// upper of the two middle values: index 100 of 200, and index 3 of 7.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A file that cannot be opened gives an empty string, which main relies on to notice missing
// excludes.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds a JSON array of 100 repositories with ids 1000 to 1099, the comma going ahead of each
// entry but the first.
std::string repos_page() {
  std::string out = "[";
  for (int i = 0; i < 100; ++i) {
    if (i) out += ",";
    const std::string n = "repo-" + std::to_string(i);
    out += R"({"id":)" + std::to_string(1000 + i) + R"(,"name":")" + n + R"(","full_name":"octo/)" + n +
           R"(","owner":{"login":"octo"},"private":false,"description":"Repository number )" + std::to_string(i) +
           R"(","default_branch":"main","updated_at":"2026-01-01T00:00:00Z","pushed_at":"2026-01-01T00:00:00Z",)"
           R"("html_url":"https://github.com/octo/)" + n + R"(","clone_url":"https://github.com/octo/)" + n +
           R"(.git","ssh_url":"git@github.com:octo/)" + n + R"(.git","fork":false,"archived":false,"size":120,)"
           R"("stargazers_count":3,"language":"TypeScript"})";
  }
  return out + "]";
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/rez-bench-repo-hosting-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path home(tmpl);
  rez::bench::Aims aims;
  const std::string page = repos_page();
  // The handler holds page by reference, so page is declared first and outlives the stub. The
  // prefix test on /user/repos lets a request match whatever query string it carries.
  rez::testing::HttpStub github([&](const rez::testing::HttpStub::Seen& s) {
    rez::testing::HttpStub::Reply r;
    if (s.target == "/user") r.body = R"({"login":"octo","name":"Octo"})";
    else if (s.target.starts_with("/user/repos")) r.body = page;
    else {
      r.status = 404;
      r.body = R"({"message":"Not Found"})";
    }
    return r;
  });

  // Resolved through the running program's own path, so kivd is found from any working directory.
  const fs::path kivd = fs::read_symlink("/proc/self/exe").parent_path() / "kivd";
  // The stub has to be up before this, because its port goes into the child's environment.
  rez::bench::KivdChild child = rez::bench::spawn_kivd(
      kivd, home / "kivd",
      {"MACHINE_TOKEN=" + kToken, "GITHUB_TOKEN=ght-bench", "DOZ_IRODAZ=off",
       "REZ_GITHUB_API_BASE=http://127.0.0.1:" + std::to_string(github.port()), "PATH=/usr/local/bin:/usr/bin:/bin"});
  // A negative port becomes 0, so the check below fails without asking for health on a port that
  // does not exist.
  const int port = child.pid > 0 ? std::max(0, rez::bench::wait_kivd_port(child)) : 0;
  if (!aims.holds("kivd starts", port > 0 && rez::bench::wait_healthy(port))) return aims.exit_code();

  // 1. The listing.
  rez::bench::KeptConnection window(port), direct(static_cast<int>(github.port()));
  const std::string list = "/api/repos/github/list?limit=100";
  // This untimed request makes kivd call the stub, which records the exact target it was asked
  // for. The direct side then fetches that same target, so both sides move the same page.
  const int first = window.request("GET", list, kHeaders, "");
  std::string upstream;
  for (const auto& s : github.seen())
    if (s.target.starts_with("/user/repos")) upstream = s.target;
  if (aims.holds("kivd lists GitHub's repositories", first == 200 && !upstream.empty())) {
    const std::string stub_headers = "authorization: Bearer ght-bench\r\naccept: application/vnd.github+json\r\n";
    std::vector<double> through, floor;
    bool ok = true;
    // Twenty untimed pairs warm both connections up. The statuses are added only so that one cast
    // discards both.
    for (int i = 0; i < 20; ++i) (void)(window.request("GET", list, kHeaders, "") + direct.request("GET", upstream, stub_headers, ""));
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      // After a failure the && keeps further requests from being sent, and the check after the
      // loop reports the run as failed.
      ok = ok && window.request("GET", list, kHeaders, "") == 200;
      through.push_back(ms_since(t0));
      t0 = Clock::now();
      ok = ok && direct.request("GET", upstream, stub_headers, "") == 200;
      floor.push_back(ms_since(t0));
    }
    aims.holds("every listing answered", ok);
    std::size_t asked = 0;
    // Each match adds 1. The direct fetches are in this count too, since they go to the same stub
    // with the same target.
    for (const auto& s : github.seen()) asked += s.target.starts_with("/user/repos");
    const double a = median(through), b = median(floor);
    std::printf("GitHub listing of 100 repositories (200 rounds each; GitHub asked %zu times):\n", asked);
    std::printf("  GET %s: median %.3f ms\n  the stand-in's page directly: median %.3f ms\n  ratio %.2f (aim <= 1.5)\n",
                list.c_str(), a, b, a / b);
    aims.at_most("GitHub listing through kivd / the page fetched directly", a / b, 1.5);
  }

  // 2. The first commit.
  const fs::path repo = home / "code";
  // 100 folders of 100 files make the 10,000. The number d * 100 + f differs in each, for example
  // 205 for folder 2 and file 5, so git has to store a separate blob for every file.
  for (int d = 0; d < 100; ++d) {
    const fs::path dir = repo / "src" / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f)
      std::ofstream(dir / ("f" + std::to_string(f) + ".ts")) << "export const v" << f << " = " << d * 100 + f << ";\n";
  }
  // These files and the .env below must stay out of the commit; if any slipped in, the count taken
  // from ls-tree would no longer be 10,000.
  fs::create_directories(repo / "node_modules/x");
  for (int f = 0; f < 200; ++f) std::ofstream(repo / "node_modules/x" / ("m" + std::to_string(f) + ".js")) << f << "\n";
  std::ofstream(repo / ".env") << "SECRET=1\n";
  // Drops the whole repository but leaves the working files, so each commit starts without objects
  // or an index.
  const auto fresh = [&] {
    return std::system(("rm -rf '" + repo.string() + "/.git' && git -C '" + repo.string() + "' init -q -b main").c_str()) == 0;
  };
  // The project must exist before its folder can be set. If creating it fails, meta stays 0 and
  // the first commit is not attempted.
  const int made = rez::bench::request_once(port, "POST", "/api/projects", kHeaders, R"({"id":"p1","title":"P1","repo":false})");
  const int meta = made == 200 ? rez::bench::request_once(port, "POST", "/api/projects/p1/meta", kHeaders,
                                                          "{\"repo\":\"" + repo.string() + "\"}")
                               : 0;
  const std::string commit = "/api/projects/p1/repo/first-commit";
  bool ok = meta == 200 && fresh() && rez::bench::request_once(port, "POST", commit, kHeaders, "{}") == 200;
  // Read while the repository of the commit just made is still there, as the next fresh() deletes
  // it. The text is later given to plain git, so that both sides skip the same files.
  const std::string excludes = read_all(repo / ".git/info/exclude");
  const std::string listed_cmd = "git -C '" + repo.string() + "' ls-tree -r --name-only HEAD | wc -l";
  if (aims.holds("kivd makes the first commit", ok && !excludes.empty())) {
    FILE* p = popen(listed_cmd.c_str(), "r");
    // Zeroed, so that a failed popen or fgets leaves a string that atoi reads as 0, and the check
    // on 10,000 fails.
    char buf[64] = {0};
    if (p) {
      (void)fgets(buf, sizeof buf, p);
      pclose(p);
    }
    aims.holds("the first commit holds the 10,000 files alone", std::atoi(buf) == 10000);
    // The identity is passed on the command line, so the commit does not depend on the machine's
    // git settings, and --no-verify skips the pre-commit and commit-msg hooks.
    const std::string floor_cmd = "cd '" + repo.string() +
                                  "' && git add -A && git -c user.name=Bench -c user.email=b@example.com commit -q "
                                  "--no-verify -m 'first commit'";
    std::vector<double> through, floor;
    for (int i = 0; i < 7 && ok; ++i) {
      // Both sides of a round get a new repository, made outside the timed spans.
      ok = fresh();
      auto t0 = Clock::now();
      ok = ok && rez::bench::request_once(port, "POST", commit, kHeaders, "{}") == 200;
      through.push_back(ms_since(t0));
      ok = ok && fresh();
      // fresh() has just removed this file, so it is written again ahead of the clock. The
      // temporary stream closes at the end of the statement, which puts the text on disk before
      // git reads it.
      std::ofstream(repo / ".git/info/exclude") << excludes;
      t0 = Clock::now();
      // This span also includes starting the shell and the two git processes.
      ok = ok && std::system(floor_cmd.c_str()) == 0;
      floor.push_back(ms_since(t0));
    }
    aims.holds("every first commit was made", ok);
    const double a = median(through), b = median(floor);
    std::printf("first commit of a 10,000-file folder (7 rounds each):\n");
    std::printf("  POST %s: median %.1f ms\n  git add -A && git commit: median %.1f ms\n  ratio %.2f (aim <= 1.3)\n",
                commit.c_str(), a, b, a / b);
    aims.at_most("first commit through kivd / git add and commit", a / b, 1.3);
  }
  // kivd's own directory lies under home, so it is stopped before home is removed.
  rez::bench::stop_kivd(child);
  fs::remove_all(home);
  // _Exit runs no destructors and need not flush stdio, so the printed figures are flushed by hand
  // first.
  std::fflush(stdout);
  std::_Exit(aims.exit_code());
}

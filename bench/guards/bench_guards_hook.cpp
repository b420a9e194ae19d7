// rez_bench_guards_hook [rounds]: PreToolUse hook posts (a tab's Bash
// commands, a corpus of 200: reads, builds, git, redirects, pipes, nested
// substitutions) answered by the guards of a real kivd, against GET
// /api/health on the same kivd with the same client (one fresh loopback
// connection per request), alternating request by request. Aims: the hook's
// p50 at most 3 times health's, its p99 at most 5 times. Exits 1 when an aim
// is missed.
#include <sys/wait.h>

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

namespace {

// Feeds a freshly started kivd child a fixed set of hook bodies and judges the tail times of its
// answers. guards_corpus builds the bodies once; main then waits for the port and for health,
// reads the hook token from the endpoint file under the child's home, and sends each body followed
// by one health call. Times gather in two vectors of equal length, which guards_percentile reduces
// to p50 and p99. The child is stopped before its folder is removed, and the Aims object carries
// the verdict to the exit code.
std::vector<std::string> guards_corpus(const std::string& cwd) {
  const char* const heads[] = {"ls -la src", "git status", "git log --oneline -20", "npm test", "cargo build",
                               "grep -rn TODO src | head -20", "cat package.json", "make -j4 test",
                               "git commit -m 'fix: a -n flag'", "echo done > /tmp/out.txt", "python3 -c 'print(1)'",
                               "find . -name '*.ts' -newer package.json", "git diff --stat HEAD~1",
                               "FOO=1 env BAR=2 node scripts/build.js", "sed -n 1,20p src/main.rs",
                               "echo \"$(git rev-parse HEAD)\" | tee /tmp/head", "cd src && ls && cd ..",
                               "docker ps", "curl -s http://127.0.0.1:9/health", "git push origin HEAD"};
  std::vector<std::string> out;
  for (int i = 0; i < 200; ++i) {
    std::string cmd = heads[i % 20];
    // The first 20 commands stay as written; later ones get a suffix that makes each text differ,
    // so i = 27 gives "make -j4 test && echo step 27".
    if (i >= 20) cmd += " && echo step " + std::to_string(i);
    std::string escaped;
    for (char c : cmd) {
      // Quotes and backslashes are the only characters in these commands that a JSON string must
      // escape; there are no control characters among them.
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    out.push_back(R"({"hook_event_name":"PreToolUse","session_id":"bench","cwd":")" + cwd +
                  R"(","tool_name":"Bash","tool_input":{"command":")" + escaped + "\"}}");
  }
  return out;
}

// Takes its own copy to sort, so the caller's samples keep their order. The index is size * p /
// 100, held to the last element: 1,000 samples give index 500 for p50 and 990 for p99. No samples
// give 0.
double guards_percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A word that is not a number reads as 0 and is lifted to 1, so at least one round is measured.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  rez::bench::Aims aims;
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-guards-" + std::to_string(::getpid()));
  rez::bench::KivdChild kivd = rez::bench::spawn_kivd(exe, dir);
  if (!aims.holds("kivd starts", kivd.pid > 0)) return aims.exit_code();
  const int port = rez::bench::wait_kivd_port(kivd);
  (void)rez::bench::wait_healthy(port);
  std::string token;
  {
    std::ifstream in(dir / "home/.config/rez-zevireru/agent-hooks/endpoint.json");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = s.find("\"token\"");
    // The search for the opening quote starts after the colon, which skips the quote that closes
    // the key. For "token":"ab" at offset 0, the colon is at 7, q1 at 8 and q2 at 11, so two
    // characters are taken from offset 9. A missing key passes npos along and leaves the token
    // empty.
    const auto q1 = at == std::string::npos ? at : s.find('"', s.find(':', at) + 1);
    const auto q2 = q1 == std::string::npos ? q1 : s.find('"', q1 + 1);
    if (q2 != std::string::npos) token = s.substr(q1 + 1, q2 - q1 - 1);
  }
  const fs::path repo = dir / "root/r1";
  fs::create_directories(repo / ".git");
  const auto corpus = guards_corpus(repo.string());
  const std::string hook_headers = "X-REZ-Hook-Token: " + token + "\r\n";
  // Without a port or a token no round runs; the percentiles then come out as 0 and this flag is
  // what reports the failure.
  bool all_answered = port > 0 && !token.empty();
  std::vector<double> hook_us, health_us;
  auto timed = [](auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    const int status = f();
    return std::pair{status, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count()};
  };
  // One extra round is run because round 0 is not recorded. The flag is looked at between rounds,
  // so a failed answer still lets the current pass over the corpus finish.
  for (int r = 0; all_answered && r < rounds + 1; ++r)
    for (const auto& body : corpus) {
      auto [hs, ht] = timed([&] { return rez::bench::request_once(port, "POST", "/api/hooks/claude", hook_headers, body); });
      auto [gs, gt] = timed([&] { return rez::bench::request_once(port, "GET", "/api/health", "", ""); });
      // Checked before the warm-up round is skipped, so a bad status there counts as well.
      if (hs != 200 || gs != 200) all_answered = false;
      if (r == 0) continue;  // the first round warms both
      hook_us.push_back(ht);
      health_us.push_back(gt);
    }
  rez::bench::stop_kivd(kivd);
  aims.holds("every hook post and health call is answered", all_answered);
  const double h50 = guards_percentile(hook_us, 50), h99 = guards_percentile(hook_us, 99);
  const double g50 = guards_percentile(health_us, 50), g99 = guards_percentile(health_us, 99);
  std::printf("guards: %zu PreToolUse posts beside as many health calls (200-command corpus, %d rounds)\n", hook_us.size(),
              rounds);
  std::printf("  health    p50 %8.0f us  p99 %8.0f us\n", g50, g99);
  std::printf("  hook      p50 %8.0f us  p99 %8.0f us\n", h50, h99);
  // A health percentile of 0 would divide by zero, so the ratio is given as 0 instead.
  std::printf("  ratios    p50 %8.2f (aim: at most 3)  p99 %8.2f (aim: at most 5)\n", g50 > 0 ? h50 / g50 : 0,
              g99 > 0 ? h99 / g99 : 0);
  aims.at_most("hook p50 / health p50", g50 > 0 ? h50 / g50 : 0, 3.0);
  aims.at_most("hook p99 / health p99", g99 > 0 ? h99 / g99 : 0, 5.0);
  // With an error code the removal does not throw, so a leftover file cannot change the exit code.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}

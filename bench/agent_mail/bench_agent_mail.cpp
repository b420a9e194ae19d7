// rez_bench_agent_mail: against the kivd program beside it, 1,000 asks (2 KB
// questions) into a project whose mail file holds 1,500 of them,
//  1. with nothing held (the floor), then
//  2. with 50 inbox reads held across five projects, each woken by every
//     saved change and re-reading its own file;
// Open questions outlive the 500-message cap, so every ask makes the file
// bigger: each side asks into its own project filled the same way first
// (p1 for the floor, p0 with the reads held), so both write the same
// 1,500 to 2,500 messages.
// prints p50 and p99 of an ask and kivd's CPU per ask for both, and the
// ratios (aims: p50 <= 1.5x, p99 <= 3x, CPU <= 2x); exits 1 when one is missed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aim.hpp"
#include "http_once.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

// "p3", "c7": a letter and a number.
std::string named(char c, int n) {
  std::string s(1, c);
  s.append(std::to_string(n));
  return s;
}

const std::string kToken = "5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ff";

// One request on a fresh connection with the machine token and, when
// given, the agent it comes from; the status, or 0.
int request(int port, const std::string& method, const std::string& target, const std::string& who,
            const std::string& body) {
  std::string headers = "x-rez-token: " + kToken + "\r\n";
  if (!who.empty()) headers += "x-rez-agent: " + who + "\r\n";
  return rez::bench::request_once(port, method, target, headers, body);
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  std::istringstream rest(s.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (rest >> f) fields.push_back(f);
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

struct Run {
  double p50_ms, p99_ms, cpu_ms;
  int failed = 0;  // asks not answered 200: a run with any times nothing worth comparing
};

// The asker of the k-th ask: 50 senders in turn, so no sender comes near its
// limit of waiting messages over the benchmark's 2,500 asks.
std::string asker(int k) { return named('w', k % 50); }

// n asks into the project, from the senders in turn; the statuses not 200.
int fill(int port, const std::string& project, int n, const std::string& body, int& asked) {
  int failed = 0;
  for (int i = 0; i < n; ++i)
    if (request(port, "POST", "/api/projects/" + project + "/agent-mail/ask", asker(asked++), body) != 200) ++failed;
  return failed;
}

Run asks(int port, pid_t pid, const std::string& project, int n, const std::string& body, int& asked) {
  std::vector<double> ms;
  ms.reserve(n);
  int failed = 0;
  const double cpu0 = cpu_seconds(pid);
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (const int status = request(port, "POST", "/api/projects/" + project + "/agent-mail/ask", asker(asked++), body);
        status != 200) {
      if (!failed) std::fprintf(stderr, "an ask was answered %d\n", status);
      ++failed;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double cpu = (cpu_seconds(pid) - cpu0) * 1000 / n;
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], cpu, failed};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-mail-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path home(tmpl), root = home / "root", data = home / "data";
  for (int k = 0; k < 5; ++k) {
    fs::create_directories(root / named('p', k));
    std::ofstream(root / named('p', k) / "project.json") << "{\"id\":\"p" << k << "\"}\n";
  }
  const fs::path kivd = fs::read_symlink("/proc/self/exe").parent_path() / "kivd";
  std::vector<std::string> args{kivd.string(), "--data-dir", data.string(), "--root", root.string(), "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"HOME", home.string()},
           {"MACHINE_TOKEN", kToken},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_DATA_HOME", (home / "share").string()},
           {"REZ_LOG_DIR", (home / "logs").string()},
           {"PATH", "/usr/bin:/bin"}})
    env_s.push_back(k + '=' + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, kivd.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return 1;
  int port = 0;
  for (int i = 0; i < 200 && !port; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(data / "kivd.json");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto at = s.find("\"port\":");
    if (at != std::string::npos) port = std::atoi(s.c_str() + at + 7);
  }
  while (port && request(port, "GET", "/api/health", "", "") != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!port) return 1;

  const std::string body = R"({"question":")" + std::string(2048, 'q') + R"("})";
  int asked = 0;
  const int n = 1000, before = 1500;
  int unfilled = fill(port, "p1", before, body, asked);
  const Run floor = asks(port, pid, "p1", n, body, asked);
  unfilled += fill(port, "p0", before, body, asked);

  std::atomic<bool> go{true};
  std::vector<std::thread> held;
  for (int k = 0; k < 5; ++k)
    for (int j = 0; j < 10; ++j)
      held.emplace_back([&, k, j] {
        while (go)
          (void)request(port, "POST", "/api/projects/" + named('p', k) + "/agent-mail/inbox", named('c', j),
                        R"({"s":110})");
      });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Run with = asks(port, pid, "p0", n, body, asked);
  std::printf("asks into a mail file of %d to %d open questions, 2 KB bodies (%d each):\n", before, before + n, n);
  std::printf("  none held: p50 %.2f ms, p99 %.2f ms, CPU %.3f ms per ask\n", floor.p50_ms, floor.p99_ms, floor.cpu_ms);
  std::printf("  50 held:   p50 %.2f ms, p99 %.2f ms, CPU %.3f ms per ask\n", with.p50_ms, with.p99_ms, with.cpu_ms);
  std::printf("  ratios: p50 %.2f (aim <= 1.5), p99 %.2f (aim <= 3), CPU %.2f (aim <= 2)\n", with.p50_ms / floor.p50_ms,
              with.p99_ms / floor.p99_ms, with.cpu_ms / floor.cpu_ms);
  rez::bench::Aims aims;
  aims.holds("every ask is answered 200", unfilled == 0 && floor.failed == 0 && with.failed == 0);
  if (unfilled || floor.failed || with.failed)
    std::printf("  asks not answered 200: %d filling, %d none held, %d with 50 held\n", unfilled, floor.failed,
                with.failed);
  aims.at_most("ask p50 with 50 held / none held", with.p50_ms / floor.p50_ms, 1.5);
  aims.at_most("ask p99 with 50 held / none held", with.p99_ms / floor.p99_ms, 3.0);
  aims.at_most("kivd CPU per ask with 50 held / none held", with.cpu_ms / floor.cpu_ms, 2.0);
  go = false;
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  for (auto& t : held) t.detach();
  fs::remove_all(home);
  std::fflush(stdout);
  std::_Exit(aims.exit_code());
}

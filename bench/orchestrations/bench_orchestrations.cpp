// rez_bench_orchestrations: against the kivd program beside it and the
// agent daemon's stub (python3, a loopback /rpc that answers from a file),
// 500 times each, taken in turn so a busy machine weighs on all alike:
//  1. a POST of orch_get straight to the stub's /rpc (the floor),
//  2. a GET of /api/orchestrations/orc_1, which kivd forwards as the same
//     operation, on one kept connection as the window keeps its own,
//  3. kivd's health answer on that connection (its own hop);
// prints p50 and p99 of each and the ratio of the medians of 2 and 1
// (aim <= 1.5); exits 1 when it is missed. The stub closes every
// connection, so the daemon's leg pays a connect both ways.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "http_kept.hpp"
#include "http_once.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

// One request on a fresh connection with one header line; the status, or 0.
int request(int port, const std::string& method, const std::string& target, const std::string& header,
            const std::string& body) {
  return rez::bench::request_once(port, method, target, header + "\r\n", body);
}

const std::string kToken = "5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ffee5a1e7c0ff";


int port_in(const fs::path& file) {
  std::ifstream in(file);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto at = s.find("\"port\":");
  return at == std::string::npos ? 0 : std::atoi(s.c_str() + at + 7);
}

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = env;
  for (auto& v : e) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return 0;
  return pid;
}

struct Run {
  double p50_ms, p99_ms;
  int failed;
};

struct Timings {
  std::vector<double> ms;
  int failed = 0;
  template <class F>
  void add(F one) {
    const auto t0 = Clock::now();
    if (one() != 200) ++failed;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Run run() {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], failed};
  }
};

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-orch-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path home(tmpl), root = home / "root", data = home / "data", agents = home / "agents";
  fs::create_directories(root);
  fs::create_directories(agents);
  std::ofstream(home / "answers.json")
      << R"({"orch_get":{"ok":true,"result":{"orchestration":{"id":"orc_1","title":"t","status":"draft"}}}})";
  const pid_t stub = spawn({"python3", REZ_DAEMON_STUB, agents.string(), (home / "answers.json").string(),
                            (home / "stub.log").string()},
                           {"PATH=/usr/bin:/bin"});
  int stub_port = 0;
  for (int i = 0; i < 200 && !stub_port; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    stub_port = port_in(agents / ".zuzaro" / "daemon.json");
  }
  const fs::path kivd = fs::read_symlink("/proc/self/exe").parent_path() / "kivd";
  const pid_t pid = spawn({kivd.string(), "--data-dir", data.string(), "--root", root.string(), "--port", "0"},
                          {"HOME=" + home.string(), "MACHINE_TOKEN=" + kToken,
                           "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "share").string(),
                           "REZ_LOG_DIR=" + (home / "logs").string(), "REZ_AGENTS_ROOT=" + agents.string(),
                           "PATH=/usr/bin:/bin"});
  int port = 0;
  for (int i = 0; i < 200 && pid && !port; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port = port_in(data / "kivd.json");
  }
  while (port && request(port, "GET", "/api/health", "x-rez-token: " + kToken, "") != 200)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rez::bench::Aims aims;
  if (aims.holds("the stub and kivd started", stub && stub_port && pid && port)) {
    const std::string rpc = R"({"op":"orch_get","args":{"caller":{"kind":"owner"},"id":"orc_1"}})";
    auto direct = [&] { return request(stub_port, "POST", "/rpc", "Authorization: Bearer stub-token", rpc); };
    rez::bench::KeptConnection to_kivd(port);
    const std::string token = "x-rez-token: " + kToken + "\r\n";
    auto forwarded = [&] { return to_kivd.request("GET", "/api/orchestrations/orc_1", token, ""); };
    auto health = [&] { return to_kivd.request("GET", "/api/health", token, ""); };
    for (int i = 0; i < 50; ++i) {
      (void)direct();
      (void)forwarded();
      (void)health();
    }
    const int n = 500;
    Timings d, f, h;
    for (int i = 0; i < n; ++i) {
      d.add(direct);
      f.add(forwarded);
      h.add(health);
    }
    const Run floor = d.run(), through = f.run(), hop = h.run();
    std::printf("orch_get of one orchestration (%d each):\n", n);
    std::printf("  straight to the stub: p50 %.2f ms, p99 %.2f ms\n", floor.p50_ms, floor.p99_ms);
    std::printf("  forwarded by kivd:    p50 %.2f ms, p99 %.2f ms\n", through.p50_ms, through.p99_ms);
    std::printf("  kivd's health answer: p50 %.2f ms, p99 %.2f ms\n", hop.p50_ms, hop.p99_ms);
    std::printf("  ratio of the medians: %.2f (aim <= 1.5)\n", through.p50_ms / floor.p50_ms);
    aims.holds("every request answered 200", floor.failed == 0 && through.failed == 0);
    aims.at_most("forwarded GET p50 / direct /rpc p50", through.p50_ms / floor.p50_ms, 1.5);
  }
  for (pid_t p : {pid, stub})
    if (p > 0) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  fs::remove_all(home);
  std::fflush(stdout);
  std::_Exit(aims.exit_code());
}

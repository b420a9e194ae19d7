// rez_bench_gateway, in one run against one provider stub on loopback:
//  1. 2,000 small model calls (a JSON answer) through the gateway of a real
//     kivd and the same calls straight to the stub, alternating in rounds
//     on kept connections (aim: the gateway adds at most 1 ms to the
//     median);
//  2. a streamed answer of 1 MiB through the gateway and straight from the
//     stub (aim: the gateway's throughput at least 0.8x the direct one).
// Prints the figures and the ratios; exits 1 when an aim is missed.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "http_kept.hpp"
#include "http_once.hpp"
#include "kivd_child.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTokenBench = "b3nch0000b3nch0000b3nch0000b3nch0000b3nch0000b3nch0000b3nch0000";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The stub as a child; its port from its first line.
pid_t spawn_stub(const fs::path& dir, int& port) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string log = (dir / "stub.log").string();
  std::vector<std::string> args = {"python3", REZ_GATEWAY_STUB, log};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  port = std::atoi(line.c_str());
  return pid;
}

std::string token_in(const std::string& body) {
  const auto at = body.find("\"key\":\"");
  if (at == std::string::npos) return {};
  const auto end = body.find('"', at + 7);
  return body.substr(at + 7, end - at - 7);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-gateway-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  rez::bench::Aims aims;
  int stub_port = 0;
  const pid_t stub = spawn_stub(dir, stub_port);
  if (!aims.holds("the provider stub starts", stub > 0 && stub_port > 0)) return 1;
  const int g = free_port();
  const std::string upstream = "http://127.0.0.1:" + std::to_string(stub_port);
  rez::env::set_process("MACHINE_TOKEN", kTokenBench);
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  fs::create_directories(dir / "kivd/home/.config/rez-zevireru");
  std::ofstream(dir / "kivd/home/.config/rez-zevireru/providers.json") << R"({"active":{"ai_gateway":"builtin"}})";
  rez::bench::KivdChild kivd = rez::bench::spawn_kivd(
      exe, dir / "kivd",
      {"REZ_KEYCHAIN=memory", "REZ_GATEWAY_PORT=" + std::to_string(g), "REZ_GATEWAY_UPSTREAM_OPENAI=" + upstream,
       "REZ_GATEWAY_UPSTREAM_ANTHROPIC=" + upstream, "REZ_SPEND_GATEWAY_SYNC=off"});
  if (!aims.holds("kivd starts", kivd.pid > 0)) return 1;
  const int port = rez::bench::wait_kivd_port(kivd);
  (void)rez::bench::wait_healthy(port);
  const std::string ui = std::string("x-rez-token: ") + kTokenBench + "\r\nx-rez-client: ui\r\n";
  rez::bench::KeptConnection control(port);
  for (const char* provider : {"openai", "anthropic"})
    (void)control.request("PUT", std::string("/api/acp/keys/") + provider, ui, R"({"value":"sk-bench-0123456789abcdef"})");
  std::string tokens[2];
  const char* providers[2] = {"openai", "anthropic"};
  for (int i = 0; i < 2; ++i) {
    for (int attempt = 0; attempt < 100 && tokens[i].empty(); ++attempt) {
      (void)control.request("POST", "/api/acp/route", ui, std::string(R"({"provider":")") + providers[i] + R"("})");
      tokens[i] = token_in(control.last_body());
      if (tokens[i].empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const bool routed = aims.holds("the gateway hands tokens", tokens[0].starts_with("kgw_") && tokens[1].starts_with("kgw_"));

  // 1. Small calls, alternating between the two roads.
  const std::string small = R"({"model":"claude-x","max_tokens":8,"messages":[]})";
  rez::bench::KeptConnection through(g), direct(stub_port);
  const std::string gateway_headers = "x-api-key: " + tokens[1] + "\r\nanthropic-version: 2023-06-01\r\n";
  std::vector<double> via_ms, direct_ms;
  bool all_ok = routed;
  for (int i = 0; routed && i < 2000; ++i) {
    auto t0 = Clock::now();
    all_ok = through.request("POST", "/anthropic/v1/messages", gateway_headers, small) == 200 && all_ok;
    via_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    all_ok = direct.request("POST", "/v1/messages", "", small) == 200 && all_ok;
    direct_ms.push_back(ms_since(t0));
  }
  aims.holds("every small call answers 200", all_ok);
  const double added = median(via_ms) - median(direct_ms);
  std::printf("2,000 small calls: median through the gateway %.3f ms, direct %.3f ms, added %.3f ms (aim: at most 1)\n",
              median(via_ms), median(direct_ms), added);
  aims.at_most("added median of a small call (ms)", added, 1.0);

  // 2. A 1 MiB event stream, best of several rounds each.
  const std::string stream = R"({"model":"m1","stream":true,"messages":[]})";
  double via_best = 1e300, direct_best = 1e300;
  for (int r = 0; routed && r < 7; ++r) {
    rez::bench::KeptConnection a(g), b(stub_port);
    auto t0 = Clock::now();
    const int s1 = a.request("POST", "/openai/v1/chat/completions",
                             "authorization: Bearer " + tokens[0] + "\r\nx-stub: big\r\n", stream);
    via_best = std::min(via_best, ms_since(t0));
    t0 = Clock::now();
    const int s2 = b.request("POST", "/v1/chat/completions", "x-stub: big\r\n", stream);
    direct_best = std::min(direct_best, ms_since(t0));
    all_ok = all_ok && s1 == 200 && s2 == 200;
  }
  aims.holds("every stream answers 200", all_ok);
  const double ratio = via_best > 0 ? direct_best / via_best : 0;
  std::printf("1 MiB event stream: through the gateway %.1f ms, direct %.1f ms; throughput ratio %.2f (aim: at least 0.8)\n",
              via_best, direct_best, ratio);
  aims.at_least("stream throughput through the gateway / direct", ratio, 0.8);

  rez::bench::stop_kivd(kivd);
  ::kill(stub, SIGKILL);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}

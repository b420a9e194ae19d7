// rez_bench_gateway, in one run against one provider stub on loopback (a
// C++ child of this program, so that the floor is steady):
//  1. 2,000 small model calls (a JSON answer) through the gateway of a real
//     kivd and the same calls straight to the stub, alternating in rounds
//     on kept connections (aim: the gateway adds at most 1 ms to the
//     median);
//  2. a streamed answer of 1 MiB (events of about 1 KB, each written on
//     its own) through the gateway and straight from the stub, the two
//     roads taken in turn, 31 times each, the first of each pair changing
//     every round. The throughput ratio is the gateway's throughput over
//     the direct one, that is the direct time over the gateway's, taken
//     within each round and the median of the rounds kept (aim: at least
//     0.8); the best times' ratio is printed beside it.
// Prints the figures and the ratios; exits 1 when an aim is missed.
#include <signal.h>
#include <sys/wait.h>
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
#include "provider_stub.hpp"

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
  const pid_t stub = rez::bench::fork_provider_stub(stub_port);
  if (!aims.holds("the provider stub starts", stub > 0 && stub_port > 0)) return 1;
  // The stub goes with this program, whichever way it ends.
  struct StubEnd {
    pid_t pid;
    ~StubEnd() {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
  } stub_end{stub};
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

  // 2. A 1 MiB event stream, the two roads in turn.
  const std::string stream = R"({"model":"m1","stream":true,"messages":[]})";
  constexpr int kRounds = 31;
  std::vector<double> via_stream, direct_stream;
  bool whole = true;
  auto through_gateway = [&] {
    rez::bench::KeptConnection a(g);
    const auto t0 = Clock::now();
    const int s = a.request("POST", "/openai/v1/chat/completions", "authorization: Bearer " + tokens[0] + "\r\n", stream);
    via_stream.push_back(ms_since(t0));
    all_ok = all_ok && s == 200;
    whole = whole && a.last_bytes() > rez::bench::kStreamBytes;
  };
  auto straight = [&] {
    rez::bench::KeptConnection b(stub_port);
    const auto t0 = Clock::now();
    const int s = b.request("POST", "/v1/chat/completions", "", stream);
    direct_stream.push_back(ms_since(t0));
    all_ok = all_ok && s == 200;
    whole = whole && b.last_bytes() > rez::bench::kStreamBytes;
  };
  for (int r = 0; routed && r < 3; ++r) through_gateway(), straight();  // warm both roads
  via_stream.clear();
  direct_stream.clear();
  for (int r = 0; routed && r < kRounds; ++r) {
    if (r % 2) {
      through_gateway();
      straight();
    } else {
      straight();
      through_gateway();
    }
  }
  aims.holds("every stream answers 200", all_ok);
  aims.holds("every stream arrives whole", whole);
  // Each round's two streams ran back to back, under the same load: the
  // ratio is taken within the round, and the median of the rounds' ratios
  // is the figure.
  std::vector<double> round_ratio;
  for (std::size_t i = 0; i < via_stream.size() && i < direct_stream.size(); ++i)
    round_ratio.push_back(via_stream[i] > 0 ? direct_stream[i] / via_stream[i] : 0);
  // Each round as it went (gateway/direct ms), so that a slow run shows
  // whether all its rounds were slow or a few were.
  std::printf("rounds (gateway/direct ms):");
  for (std::size_t i = 0; i < via_stream.size() && i < direct_stream.size(); ++i)
    std::printf(" %.2f/%.2f", via_stream[i], direct_stream[i]);
  std::printf("\n");
  const double ratio = median(round_ratio);
  const double via_best = via_stream.empty() ? 0 : *std::min_element(via_stream.begin(), via_stream.end());
  const double direct_best = direct_stream.empty() ? 0 : *std::min_element(direct_stream.begin(), direct_stream.end());
  std::printf(
      "1 MiB event stream, %d rounds: median through the gateway %.2f ms, direct %.2f ms; throughput ratio (median of "
      "the rounds' direct/gateway times) %.2f (aim: at least 0.8); best %.2f ms and %.2f ms, ratio %.2f\n",
      kRounds, median(via_stream), median(direct_stream), ratio, via_best, direct_best,
      via_best > 0 ? direct_best / via_best : 0);
  aims.at_least("stream throughput through the gateway / direct", ratio, 0.8);

  rez::bench::stop_kivd(kivd);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}

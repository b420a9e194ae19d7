// rez_bench_mcp_door, in one run against the connected accounts' loopback
// stand-in (src/providers/mcp_oauth_routes/testdata/oauth_standin.py, a child
// of this program), Google signed in there through a real kivd:
//  1. a 50 MiB event stream (64 KiB events, sent as fast as they are read)
//     through GET /api/mcp-remote/google-gmail and straight from the
//     stand-in, with the same libcurl client, the two roads taken in turn
//     for 7 rounds, the first of each pair changing every round. The
//     throughput ratio is the direct time over the door's within each
//     round, the median of the rounds kept (aim: at least 0.8);
//  2. kivd's resident memory while the door streams: its peak over its
//     resident memory before (aim: at most 64 MiB more, the stream never
//     held whole).
// Prints the figures and the ratios; exits 1 when an aim is missed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "http_once.hpp"
#include "kivd_child.hpp"
#include "rounds.hpp"
#include "service/daemon/http_client.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTokenBench = "b3nch0000b3nch0000b3nch0000b3nch0000b3nch0000b3nch0000b3nch0000";
constexpr int kMib = 50;
constexpr int kRounds = 7;

double median(std::vector<double> v) { return rez::bench::percentile(std::move(v), 0.5); }

// The stand-in as a child, its port read from its first line.
pid_t start_standin(const fs::path& state, int& port) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execlp("python3", "python3", REZ_OAUTH_STANDIN, state.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  port = std::atoi(line.c_str());
  return pid;
}

// kivd's resident memory in KiB (VmRSS), 0 when unreadable.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

struct Call {
  long status = 0;
  std::string body;
};

Call call(const rez::daemon::HttpClient& http, const std::string& method, const std::string& url,
          const std::string& body = "") {
  rez::daemon::HttpExchange x;
  x.method = method;
  x.url = url;
  x.headers = {{"x-rez-token", kTokenBench}, {"content-type", "application/json"}};
  if (!body.empty()) x.body = body;
  auto a = http.send(x);
  return a ? Call{a->status, a->body} : Call{};
}

// One whole stream: its bytes and seconds.
std::pair<std::size_t, double> stream(const rez::daemon::HttpClient& http, const std::string& url) {
  rez::daemon::HttpExchange x;
  x.url = url;
  x.headers = {{"x-rez-token", kTokenBench}, {"accept", "text/event-stream"}};
  std::size_t bytes = 0;
  x.on_piece = [&](std::string_view piece) {
    bytes += piece.size();
    return true;
  };
  const auto t0 = Clock::now();
  auto a = http.send(x);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {a && a->status == 200 ? bytes : 0, secs};
}

std::string member(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = body.find(key);
  if (at == std::string::npos) return {};
  const auto end = body.find('"', at + key.size());
  return body.substr(at + key.size(), end - at - key.size());
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-mcp-door-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  rez::bench::Aims aims;
  fs::create_directories(dir / "standin");
  std::ofstream(dir / "standin/flood") << kMib;
  int standin_port = 0;
  const pid_t standin = start_standin(dir / "standin", standin_port);
  if (!aims.holds("the stand-in starts", standin > 0 && standin_port > 0)) return aims.exit_code();
  struct StandinEnd {
    pid_t pid;
    ~StandinEnd() {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
  } standin_end{standin};
  const std::string base = "http://127.0.0.1:" + std::to_string(standin_port);
  rez::env::set_process("MACHINE_TOKEN", kTokenBench);
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  rez::bench::KivdChild kivd = rez::bench::spawn_kivd(
      exe, dir / "kivd",
      {"REZ_KEYCHAIN=memory", "REZ_MCP_OAUTH_STANDIN=" + base,
       "REZ_MCP_OAUTH_FILE=" + (dir / "mcp-oauth.json").string()});
  if (!aims.holds("kivd starts", kivd.pid > 0)) return aims.exit_code();
  const int port = rez::bench::wait_kivd_port(kivd);
  (void)rez::bench::wait_healthy(port);
  const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/api";
  auto made = rez::daemon::HttpClient::make(std::chrono::seconds(10), std::chrono::milliseconds(0), 1u << 20);
  if (!aims.holds("libcurl starts", made.has_value())) return aims.exit_code();
  const rez::daemon::HttpClient& http = *made;

  // Google saved and signed in against the stand-in.
  const Call saved = call(http, "PUT", api + "/mcp-oauth/google",
                          R"({"clientId":"abc","clientSecret":"cs-9","products":{"gmail":{"access":"read"}}})");
  const std::string state = member(call(http, "POST", api + "/mcp-oauth/google/start").body, "state");
  const Call back = call(http, "GET", api + "/mcp-oauth/callback?state=" + state + "&code=c1");
  if (!aims.holds("Google is signed in", saved.status == 200 && back.status == 200)) {
    rez::bench::stop_kivd(kivd);
    return aims.exit_code();
  }

  const std::string direct_url = base + "/mcp/google/gmail";
  const std::string door_url = api + "/mcp-remote/google-gmail";
  const std::size_t whole = std::size_t{kMib} << 20;
  std::vector<double> ratios, direct_secs, door_secs;
  long rss_before = resident_kib(kivd.pid), rss_peak = rss_before;
  bool all_whole = true;
  for (int round = 0; round < kRounds; ++round) {
    double d = 0, g = 0;
    for (int leg = 0; leg < 2; ++leg) {
      const bool door_first = round % 2 == 1;
      const bool door = (leg == 0) == door_first;
      if (!door) {
        auto [bytes, secs] = stream(http, direct_url);
        all_whole = all_whole && bytes >= whole;
        d = secs;
        continue;
      }
      std::atomic<bool> done{false};
      std::thread sampler([&] {
        while (!done.load()) {
          rss_peak = std::max(rss_peak, resident_kib(kivd.pid));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      auto [bytes, secs] = stream(http, door_url);
      done.store(true);
      sampler.join();
      all_whole = all_whole && bytes >= whole;
      g = secs;
    }
    direct_secs.push_back(d);
    door_secs.push_back(g);
    ratios.push_back(g > 0 ? d / g : 0);
  }
  rez::bench::stop_kivd(kivd);
  aims.holds("every stream came whole", all_whole);
  const double mib = static_cast<double>(kMib);
  const double direct = median(direct_secs), through = median(door_secs), ratio = median(ratios);
  std::printf("mcp door: %d MiB event stream, median of %d rounds\n", kMib, kRounds);
  std::printf("  straight from the stand-in  %.3f s  (%.0f MiB/s)\n", direct, direct > 0 ? mib / direct : 0);
  std::printf("  through the door            %.3f s  (%.0f MiB/s)\n", through, through > 0 ? mib / through : 0);
  std::printf("  throughput ratio            %.2fx  [aim >= 0.8]\n", ratio);
  const double grew = static_cast<double>(rss_peak - rss_before) / 1024.0;
  std::printf("  kivd resident memory        %.1f MiB before, peak %.1f MiB (+%.1f MiB)  [aim <= 64]\n",
              static_cast<double>(rss_before) / 1024.0, static_cast<double>(rss_peak) / 1024.0, grew);
  aims.at_least("door throughput ratio", ratio, 0.8);
  aims.at_most("kivd memory growth while streaming (MiB)", grew, 64);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}

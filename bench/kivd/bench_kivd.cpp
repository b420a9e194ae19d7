// bench_kivd [seconds | --start | --intake]: measures (with --start, the first only; with --intake, the first
// and the third), against the kivd program beside it,
//  1. exec to the first healthy answer on an empty projects folder;
//  2. GET /api/health throughput and p99 latency on 64 keep-alive loopback
//     connections, beside a bare Beast server (a child process started
//     before any thread, with as many threads as kivd's runtime) answering
//     the same bytes: once with this program's own client and, where wrk is
//     installed, with `wrk -t4 -c64`, so the figures do not hang on this
//     client; on eight processors or more the two servers run on all but
//     four, their clients on those four;
//  3. the hook intake (POST /api/hooks/claude, events of 200 sessions in 50
//     folders) beside GET /api/health with the same client and connections,
//     in alternating windows, against a kivd on the whole machine;
//  4. the Node hook script run once per event beside `node -e` fetching
//     health, alternating.
// Prints the figures with the aims; exits 1 when one is missed.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aim.hpp"
#include "bare_beast.hpp"
#include "kivd_child.hpp"
#include "service/runtime/runtime.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kConnections = 64;

// ----------------------------------------------------------------------------
// The bare server: answers every request with the given body (copied into
// each answer), keep-alive.

[[noreturn]] void run_bare_server(int report_fd, int body_fd) {
  std::string body;
  char b[65536];
  for (ssize_t n; (n = ::read(body_fd, b, sizeof b)) > 0;) body.append(b, static_cast<std::size_t>(n));
  auto shared = std::make_shared<const std::string>(body);
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  unsigned short port = acc.local_endpoint().port();
  if (::write(report_fd, &port, sizeof port) != sizeof port) _exit(1);
  ::close(report_fd);
  rez::bench::serve_bare<true>(io, acc, shared);
  std::vector<std::thread> ts;
  const unsigned n = rez::runtime::usable_processors();  // as many as kivd's runtime takes
  for (unsigned i = 1; i < n; ++i) ts.emplace_back([&] { io.run(); });
  io.run();
  _exit(0);
}

// ----------------------------------------------------------------------------
// kivd as a child

using rez::bench::KivdChild;
using rez::bench::spawn_kivd;

// One GET /api/health on a fresh connection: the body when the status is 200.
std::optional<std::string> health_once(int port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) return std::nullopt;  // not listening yet
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/api/health", 11);
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(s, req, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res, ec);
  if (ec || res.result_int() != 200) return std::nullopt;
  return res.body();
}

// ----------------------------------------------------------------------------
// The load: 64 connections, each sending the next request when the last
// answer is in.

struct Load {
  double per_second = 0;
  double p50_us = 0, p99_us = 0;
  std::uint64_t requests = 0, failures = 0;
  // With `kinds` asked for: the p50 and p99 of the connections c with the
  // same c % kinds (each of them sends one kind of a list of that period).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_kind;
};

using Requests = std::vector<bhttp::request<bhttp::string_body>>;

// Connection c sends requests c, c + connections, ... of the list, round and
// round; without a list, GET /api/health.
Load run_load(int port, double seconds, int connections = kConnections, const Requests* list = nullptr,
              int kinds = 0) {
  asio::io_context io;
  std::vector<std::vector<std::uint32_t>> lat(connections);
  std::atomic<std::uint64_t> failures{0};
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int c = 0; c < connections; ++c) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, c]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          tcp::socket s(ex);
          boost::system::error_code ec;
          co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                                   asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            ++failures;
            co_return;
          }
          s.set_option(tcp::no_delay(true));
          bhttp::request<bhttp::string_body> health(bhttp::verb::get, "/api/health", 11);
          health.set(bhttp::field::host, "127.0.0.1");
          beast::flat_buffer buf;
          lat[c].reserve(200000);
          std::size_t next = static_cast<std::size_t>(c);
          while (Clock::now() < until) {
            const auto& req = list ? (*list)[next % list->size()] : health;
            next += static_cast<std::size_t>(connections);
            auto t0 = Clock::now();
            co_await bhttp::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            bhttp::response<bhttp::string_body> res;
            co_await bhttp::async_read(s, buf, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || res.result_int() != 200) {
              ++failures;
              break;
            }
            lat[c].push_back(static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
          }
        },
        asio::detached);
  }
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : ts) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<std::uint32_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Load l;
  for (int k = 0; k < kinds; ++k) {
    std::vector<std::uint32_t> one;
    for (int c = k; c < connections; c += kinds) one.insert(one.end(), lat[c].begin(), lat[c].end());
    std::sort(one.begin(), one.end());
    if (one.empty()) one.push_back(0);
    l.by_kind.emplace_back(one[one.size() / 2], one[std::min(one.size() - 1, one.size() * 99 / 100)]);
  }
  l.requests = all.size();
  l.failures = failures;
  l.per_second = static_cast<double>(all.size()) / took;
  if (!all.empty()) {
    l.p50_us = all[all.size() / 2];
    l.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return l;
}

// One `wrk -t4 -c64 --latency` run against GET /api/health: requests a
// second and the 99th percentile; nothing when wrk is missing or failed.
struct WrkRun {
  double per_second = 0, p99_us = 0;
};

// "1.19ms", "803.00us", "1.02s" in microseconds; negative when unreadable.
double wrk_micros(const std::string& t) {
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end == t.c_str()) return -1;
  const std::string unit(end);
  if (unit == "us") return v;
  if (unit == "ms") return v * 1000;
  if (unit == "s") return v * 1e6;
  return -1;
}

std::optional<WrkRun> run_wrk(int port, double seconds) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  char dur[32];
  // wrk takes whole seconds.
  std::snprintf(dur, sizeof dur, "%ds", std::max(1, static_cast<int>(seconds + 0.5)));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  std::vector<std::string> args = {"wrk", "-t4", "-c64", std::string("-d") + dur, "--latency", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "wrk", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char b[4096];
  for (ssize_t n; pid > 0 && (n = ::read(out[0], b, sizeof b)) > 0;) text.append(b, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  WrkRun r;
  auto at = text.find("Requests/sec:");
  if (at == std::string::npos) return std::nullopt;
  r.per_second = std::strtod(text.c_str() + at + 13, nullptr);
  at = text.find("\n     99%");
  if (at == std::string::npos) return std::nullopt;
  std::string p99;
  for (std::size_t i = at + 10; i < text.size() && text[i] != '\n'; ++i)
    if (text[i] != ' ') p99 += text[i];
  r.p99_us = wrk_micros(p99);
  // Non-2xx answers or socket errors: the run does not count.
  if (r.p99_us < 0 || text.find("Non-2xx") != std::string::npos) return std::nullopt;
  return r;
}

// Where the machine has room, the clients (this program's own, with four
// threads, and wrk's four) run on four processors of their own and the two
// servers on the rest, so that the figures are each server's answering and
// not how it shares processors with the client driving it: a server that
// answers faster otherwise also takes more of the client's processors.
struct Processors {
  cpu_set_t all, servers, clients;
  int server_count = 0;  // 0: not split
};

Processors split_processors() {
  Processors p;
  cpu_set_t& all = p.all;
  CPU_ZERO(&all);
  CPU_ZERO(&p.servers);
  CPU_ZERO(&p.clients);
  if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 8) return p;
  int given = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    if (given++ < 4) {
      CPU_SET(cpu, &p.clients);
    } else {
      CPU_SET(cpu, &p.servers);
      ++p.server_count;
    }
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool start_only = argc > 1 && std::string(argv[1]) == "--start";
  const bool intake_only = argc > 1 && std::string(argv[1]) == "--intake";
  double seconds = 3.0;
  if (argc > 1 && !start_only && !intake_only) {
    // A figure of seconds, more than none; anything else would measure
    // rounds of no time, over and over.
    char* end = nullptr;
    seconds = std::strtod(argv[1], &end);
    if (end == argv[1] || *end != '\0' || !(seconds > 0) || seconds > 3600) {
      std::fprintf(stderr, "usage: bench_kivd [seconds | --start | --intake]\n");
      return 2;
    }
  }
  fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";

  // The servers that are driven (the bare one forked here, the kivd started
  // after the start's rounds) run on the servers' processors and size their
  // threads by them; this program drives them from the clients'.
  const Processors cpus = split_processors();
  auto run_on = [&](const cpu_set_t& set) {
    return cpus.server_count == 0 || ::sched_setaffinity(0, sizeof set, &set) == 0;
  };
  if (!run_on(cpus.servers)) return 1;

  // The bare server's process is forked before this process has a thread.
  int port_pipe[2], body_pipe[2];
  if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(body_pipe, O_CLOEXEC) != 0) return 1;
  pid_t bare = ::fork();
  if (bare == 0) {
    ::close(port_pipe[0]);
    ::close(body_pipe[1]);
    run_bare_server(port_pipe[1], body_pipe[0]);
  }
  ::close(port_pipe[1]);
  ::close(body_pipe[0]);
  fs::path base = fs::temp_directory_path() / ("bench-kivd-" + std::to_string(::getpid()));
  // The kivd the load rounds drive, once it runs.
  KivdChild running;
  rez::bench::Aims aims;
  // Stops kivd and the bare server and removes the folders, at the end or
  // when the run cannot go on: the exit code.
  auto finish = [&](bool failed = false) {
    rez::bench::stop_kivd(running);
    ::kill(bare, SIGKILL);
    ::waitpid(bare, nullptr, 0);
    std::error_code ec;
    fs::remove_all(base, ec);
    return failed ? 1 : aims.exit_code();
  };
  auto abandon = [&] { return finish(true); };
  if (!run_on(cpus.all)) return abandon();

  // A kivd started on an empty folder, and how long after its exec it first
  // answered healthy; nothing when it did not within 10 s.
  std::string body;
  auto start_kivd = [&](const fs::path& dir) -> std::optional<std::pair<KivdChild, double>> {
    auto t0 = Clock::now();
    KivdChild k = spawn_kivd(exe, dir);
    int port = -1;
    std::optional<std::string> h;
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      if (port <= 0) port = rez::bench::kivd_port(k);
      if (port > 0 && (h = health_once(port))) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!h) {
      std::fprintf(stderr, "kivd did not answer; see %s\n", (k.dir / "stderr").c_str());
      rez::bench::stop_kivd(k);
      return std::nullopt;
    }
    body = *h;
    return std::pair{k, ms};
  };

  // 1. exec to the first healthy answer, on the whole machine as a user
  // starts it.
  std::vector<double> starts;
  for (int i = 0; i < 10; ++i) {
    auto started = start_kivd(base / ("run" + std::to_string(i)));
    if (!started) return abandon();
    starts.push_back(started->second);
    rez::bench::stop_kivd(started->first);
  }
  std::sort(starts.begin(), starts.end());
  aims.at_most("start to healthy, median ms", starts[starts.size() / 2], 20.0);
  std::printf("start to healthy: median %.1f ms, best %.1f ms, worst %.1f ms (aim <= 20 ms)\n", starts[starts.size() / 2],
              starts.front(), starts.back());
  if (!start_only) {
    if (!run_on(cpus.servers)) return abandon();
    auto started = start_kivd(base / "load");
    if (!started) return abandon();
    running = started->first;
    if (!run_on(cpus.clients)) return abandon();
  }
  if (start_only) {
    ::close(body_pipe[1]);
    return finish();
  }

  // 2. load on kivd, then on the bare server with the same bytes. The first
  // answer comes before the loops start, so it lists fewer rows than the
  // answers under load: the bare server answers what kivd answers once its
  // rows have settled (two answers alike, 50 ms apart).
  {
    const int port = rez::bench::kivd_port(running);
    auto settle_until = Clock::now() + std::chrono::seconds(5);
    for (std::optional<std::string> last; Clock::now() < settle_until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto now = health_once(port);
      if (!now) continue;
      body = *now;
      if (last && *last == *now) break;
      last = std::move(now);
    }
  }
  if (::write(body_pipe[1], body.data(), body.size()) != static_cast<ssize_t>(body.size())) return abandon();
  ::close(body_pipe[1]);
  unsigned short bare_port = 0;
  if (::read(port_pipe[0], &bare_port, sizeof bare_port) != sizeof bare_port) return abandon();

  if (cpus.server_count > 0)
    std::printf("beside the bare server: both servers on %d processors with a thread each, their clients on 4 others\n",
                cpus.server_count);
  int kport = rez::bench::kivd_port(running);
  constexpr int kRounds = 4;
  if (!intake_only) {
    // The machine may be shared: the two take turns, and each keeps its best
    // round, so a burst of outside load does not decide the ratio.
    run_load(kport, 0.3);  // warm up
    run_load(bare_port, 0.3);
    Load k, b;
    for (int round = 0; round < kRounds; ++round) {
      Load kr = run_load(kport, seconds / kRounds);
      Load br = run_load(bare_port, seconds / kRounds);
      if (kr.per_second > k.per_second) k = kr;
      if (br.per_second > b.per_second) b = br;
    }
    std::printf("health, 64 keep-alive connections, best of %d rounds of %.2f s each:\n", kRounds, seconds / kRounds);
    std::printf("  kivd: %10.0f req/s  p50 %6.0f us  p99 %6.0f us  (%llu failed)\n", k.per_second, k.p50_us, k.p99_us,
                static_cast<unsigned long long>(k.failures));
    std::printf("  bare: %10.0f req/s  p50 %6.0f us  p99 %6.0f us  (%llu failed)\n", b.per_second, b.p50_us, b.p99_us,
                static_cast<unsigned long long>(b.failures));
    std::printf("  kivd/bare throughput: %.0f%% (aim >= 90%%); p99 %.2fx (aim <= 1.5x)\n",
                100.0 * k.per_second / std::max(1.0, b.per_second), k.p99_us / std::max(1.0, b.p99_us));
    aims.at_least("health throughput, kivd / bare", k.per_second / std::max(1.0, b.per_second), 0.9);
    aims.at_most("health p99 on 64 connections, kivd / bare", k.p99_us / std::max(1.0, b.p99_us), 1.5);
    aims.holds("every health request answered", k.failures == 0 && b.failures == 0);

    // The same under wrk, in turns, each side's best round.
    std::optional<WrkRun> kw, bw;
    for (int round = 0; round < kRounds; ++round) {
      auto kr = run_wrk(kport, seconds / kRounds);
      auto br = run_wrk(bare_port, seconds / kRounds);
      if (!kr || !br) break;
      if (!kw || kr->per_second > kw->per_second) kw = kr;
      if (!bw || br->per_second > bw->per_second) bw = br;
    }
    if (kw && bw) {
      std::printf("health under wrk -t4 -c64, best of %d rounds:\n", kRounds);
      std::printf("  kivd: %10.0f req/s  p99 %6.0f us\n", kw->per_second, kw->p99_us);
      std::printf("  bare: %10.0f req/s  p99 %6.0f us\n", bw->per_second, bw->p99_us);
      std::printf("  kivd/bare throughput: %.0f%% (aim >= 90%%); p99 %.2fx (aim <= 1.5x)\n",
                  100.0 * kw->per_second / std::max(1.0, bw->per_second), kw->p99_us / std::max(1.0, bw->p99_us));
      aims.at_least("health throughput under wrk, kivd / bare", kw->per_second / std::max(1.0, bw->per_second), 0.9);
      aims.at_most("health p99 under wrk, kivd / bare", kw->p99_us / std::max(1.0, bw->p99_us), 1.5);
    } else {
      std::printf("health under wrk: wrk is not installed or failed; not measured\n");
    }

    // Latency without queueing: one connection at a time.
    Load k1 = run_load(kport, seconds / 2, 1);
    Load b1 = run_load(bare_port, seconds / 2, 1);
    std::printf("health, 1 connection: kivd p50 %.0f us p99 %.0f us; bare p50 %.0f us p99 %.0f us\n", k1.p50_us,
                k1.p99_us, b1.p50_us, b1.p99_us);
  }

  // kivd against itself (the intake beside health, the hook script beside
  // node) runs as a user starts it: on the whole machine, its client beside it.
  if (cpus.server_count > 0) {
    rez::bench::stop_kivd(running);
    if (!run_on(cpus.all)) return abandon();
    auto started = start_kivd(base / "whole");
    if (!started) return abandon();
    running = started->first;
    kport = rez::bench::kivd_port(running);
  }

  // 3. the hook intake beside health, same client, same connections.
  std::string token;
  {
    std::ifstream in(running.dir / "home/.config/rez-zevireru/agent-hooks/endpoint.json");
    std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = t.find("\"token\": \"");
    if (at != std::string::npos) token = t.substr(at + 10, 64);
  }
  Requests events;
  const char* names[] = {"UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"};
  for (int session = 0; session < 200; ++session)
    for (const char* name : names) {
      char sid[64];
      std::snprintf(sid, sizeof sid, "00000000-0000-4000-8000-%012d", session);
      std::string body = std::string(R"({"hook_event_name":")") + name + R"(","cwd":"/work/folder-)" +
                         std::to_string(session % 50) + R"(","session_id":")" + sid +
                         R"(","prompt":"bench","tool_name":"Read","tool_input":{"file_path":"/work/a.txt"}})";
      bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/api/hooks/claude", 11);
      req.set(bhttp::field::host, "127.0.0.1");
      req.set(bhttp::field::content_type, "application/json");
      req.set("x-rez-hook-token", token);
      req.set("x-rez-tab", "t" + std::to_string(session % 7));
      req.body() = std::move(body);
      req.prepare_payload();
      events.push_back(std::move(req));
    }
  constexpr int kHookConnections = 16;
  run_load(kport, 0.3, kHookConnections, &events);  // warm up
  Load hk, hh;
  for (int round = 0; round < kRounds; ++round) {
    Load e = run_load(kport, seconds / kRounds, kHookConnections, &events, std::size(names));
    Load h = run_load(kport, seconds / kRounds, kHookConnections);
    if (round == 0 || e.p50_us < hk.p50_us) hk = e;
    if (round == 0 || h.p50_us < hh.p50_us) hh = h;
  }
  std::printf("hook intake beside health, %d keep-alive connections, best of %d alternating rounds:\n",
              kHookConnections, kRounds);
  std::printf("  intake: %10.0f req/s  p50 %6.0f us  p99 %6.0f us  (%llu failed)\n", hk.per_second, hk.p50_us,
              hk.p99_us, static_cast<unsigned long long>(hk.failures));
  std::printf("  health: %10.0f req/s  p50 %6.0f us  p99 %6.0f us  (%llu failed)\n", hh.per_second, hh.p50_us,
              hh.p99_us, static_cast<unsigned long long>(hh.failures));
  std::printf("  intake by kind, p50/p99 us:");
  for (std::size_t k = 0; k < hk.by_kind.size(); ++k)
    std::printf(" %s %u/%u", names[k], hk.by_kind[k].first, hk.by_kind[k].second);
  std::printf("\n");
  std::printf("  intake/health: p50 %.2fx (aim <= 2x), p99 %.2fx (aim <= 3x)\n", hk.p50_us / std::max(1.0, hh.p50_us),
              hk.p99_us / std::max(1.0, hh.p99_us));
  aims.at_most("hook intake / health, p50", hk.p50_us / std::max(1.0, hh.p50_us), 2.0);
  aims.at_most("hook intake / health, p99", hk.p99_us / std::max(1.0, hh.p99_us), 3.0);
  aims.holds("every hook event answered", hk.failures == 0 && hh.failures == 0);
  if (intake_only) return finish();

  // 4. the hook script per event beside node fetching health.
  const fs::path script = running.dir / "home/.config/rez-zevireru/agent-hooks/rez-claude-hook.mjs";
  const fs::path payload = running.dir / "payload.json";
  {
    std::ofstream out(payload);
    out << R"({"hook_event_name":"PostToolUse","cwd":"/work/folder-0","session_id":"00000000-0000-4000-8000-000000000001","tool_name":"Read"})";
  }
  const std::string fetch = "await fetch('http://127.0.0.1:" + std::to_string(kport) + "/api/health').then(r => r.text())";
  auto timed_node = [&](std::vector<std::string> args, const fs::path& in) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, "node", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  std::vector<double> with_script, with_fetch;
  for (int i = 0; i < 20; ++i) {
    with_script.push_back(timed_node({"node", script.string()}, payload));
    with_fetch.push_back(timed_node({"node", "--input-type=module", "-e", fetch}, "/dev/null"));
  }
  std::sort(with_script.begin(), with_script.end());
  std::sort(with_fetch.begin(), with_fetch.end());
  const double ms = with_script[with_script.size() / 2], mf = with_fetch[with_fetch.size() / 2];
  std::printf("hook script per event: median %.1f ms; node -e fetching health: median %.1f ms; %.2fx (aim <= 1.2x)\n",
              ms, mf, ms / std::max(0.001, mf));
  aims.at_most("hook script / node fetching health", ms / std::max(0.001, mf), 1.2);

  return finish();
}

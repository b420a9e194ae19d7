// Twenty seats on the real program for a minute under starts, prompts,
// briefs, keys, waits, screen reads, kills and ends at once from several
// clients; a wait on a seat whose agent is killed ends at once; afterwards
// every answer came, no agent of an ended seat runs, and the service's
// threads and descriptors are back. The agent programs are the fake agent
// of testdata/ on PATH (the real ones cannot run here).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

std::size_t entries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// The service's descriptors of terminals (each terminal holds one).
std::size_t terminal_fds(const std::filesystem::path& fd_dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(fd_dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (std::filesystem::read_symlink(it->path(), ec) == "/dev/ptmx") ++n;
  return n;
}

std::vector<pid_t> agent_pids(const std::filesystem::path& home) {
  std::vector<pid_t> out;
  for (const auto& s : fa::starts(home))
    if (const auto* p = s.find("pid"); p && p->is_integer())
      out.push_back(static_cast<pid_t>(p->kind() == json::Kind::Uint ? p->as_uint() : p->as_int()));
  return out;
}

// Whether `pid` is still one of this test's agent programs. The machine is
// shared and process ids come round again (pid_max may be 32768): a pid
// counts only while its command line names this test's program folder.
bool ours(pid_t pid, const std::filesystem::path& bin) {
  const auto cmdline = rez::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  return !bin.empty() && cmdline.find(bin.string()) != std::string::npos;
}

bool running_seats_reliability(pid_t pid, const std::filesystem::path& bin) {
  // A zombie has ended: only its parent's wait is missing.
  const auto stat = rez::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && ours(pid, bin);
}

}  // namespace

TEST(SeatsReliability, ManyClientsStartTypeWaitKillAndEndSeatsAtOnce) {
  rez::testing::TempDir w;
  const auto bin = fa::install(w.path());
  // A killed seat is left stopped at its first death (the supervisor resumes
  // none), so only the clients' own starts hold terminals.
  const auto governor = w.path() / "orch-governor.json";
  rez::testing::write_file(governor, R"({"seatRestartLimit":0})");
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}, {"REZ_ORCH_GOVERNOR", governor.string()}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  const auto home = s.home.dir / "home";
  // The fake works 300 ms on each task, so prompts find seats at work too.
  fa::set_options(home, json::Value(json::Object{{"workMs", json::Value(300)}}));
  // The project's knowledge graph (its index job and its watch) holds
  // descriptors of its own that come and go: not this test's business.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false,"watch":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const auto proc = std::filesystem::path("/proc") / std::to_string(s.k.pid());
  const std::size_t threads_before = entries(proc / "task");
  const std::size_t fds_before = entries(proc / "fd");
  const std::size_t terminals_before = terminal_fds(proc / "fd");

  const auto name = [](int i) { return "r" + std::to_string(i); };
  const auto start_named = [&](const std::string& n) {
    return s.call("POST", "/api/agents", R"({"name":")" + n + R"(","profile":"claude","projectId":"p1"})");
  };
  const auto start = [&](int i) { return start_named(name(i)); };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(start(i).status, 200u) << i;

  std::atomic<int> unanswered{0}, unexpected{0};
  std::mutex mu;
  std::vector<std::string> odd;
  // A kivd with nothing to do beside it shows what the machine alone costs.
  kf::Served bare;
  ASSERT_TRUE(bare.healthy) << bare.k.err();
  kf::HealthTimes health_ms(s, bare);
  const auto note = [&](const std::string& what, const kf::Answer& a, std::initializer_list<unsigned> ok) {
    if (a.status == 0) ++unanswered;
    for (auto st : ok)
      if (a.status == st) return;
    ++unexpected;
    std::lock_guard lk(mu);
    if (odd.size() < 10) odd.push_back(what + " -> " + std::to_string(a.status) + " " + a.body.substr(0, 200));
  };
  const auto ms_since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  };
  const std::string brief = R"({"text":"one\ntwo\nthree\nfour\nfive\nsix\nseven","wait":false})";
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 1u);
      while (std::chrono::steady_clock::now() < until) {
        const int i = static_cast<int>(rng() % 20);
        const std::string at = "/api/agents/" + name(i);
        switch (rng() % 12) {
          // A start the others kill or end before it settles answers 502.
          case 0: note("start " + name(i), start(i), {200, 409, 502}); break;
          case 1: note("delete " + name(i), s.call("DELETE", at), {200, 404}); break;
          case 2: note("status " + name(i), s.call("GET", at), {200, 404}); break;
          case 3: note("roster", s.call("GET", "/api/agents"), {200}); break;
          case 4: note("panes", s.call("GET", "/api/agents/panes"), {200}); break;
          case 5: {
            const auto starts = fa::starts(home);
            if (!starts.empty()) {
              const auto& pick = starts[rng() % starts.size()];
              // Only the shared seats' agents: k0..k3 belong to the client below.
              const auto* env = pick.find("env");
              const auto* agent = env && env->is_object() ? env->find("REZ_AGENT") : nullptr;
              const bool shared = agent && agent->is_string() && agent->as_string().starts_with("r");
              if (const auto* p = pick.find("pid"); shared && p && p->is_integer()) {
                const auto pid = static_cast<pid_t>(p->kind() == json::Kind::Uint ? p->as_uint() : p->as_int());
                if (ours(pid, bin)) ::kill(pid, SIGKILL);  // never another program that took an old id
              }
            }
            break;
          }
          // A seat at work or typed into by another client refuses (409); a
          // seat that ends under the typing is gone (404) or never shows the
          // brief (504).
          case 6: note("prompt " + name(i), s.call("POST", at + "/prompt", R"({"text":"hello","wait":false})"), {200, 404, 409, 504}); break;
          case 7: note("brief " + name(i), s.call("POST", at + "/prompt", brief), {200, 404, 409, 504}); break;
          case 8: note("keys " + name(i), s.call("POST", at + "/keys", R"({"keys":["up","enter"]})"), {200, 404, 409}); break;
          case 9: note("wait " + name(i), s.call("POST", at + "/wait", R"({"until":["working"],"timeoutMs":400})"), {200, 404, 504}); break;
          case 10: note("output " + name(i), s.call("GET", at + "/output?source=visible"), {200, 404}); break;
          case 11: note("pane " + name(i), s.call("GET", "/api/agents/panes/seat-" + name(i) + "/output"), {200, 404}); break;
        }
        note("health", health_ms.sample(), {200});
      }
    });
  }
  // Seats of their own (k0..k3) that no other client touches: a wait parked
  // on one ends as soon as its agent is killed.
  std::int64_t slowest_end = 0;
  int waits_ended = 0;
  clients.emplace_back([&] {
    for (int round = 0; std::chrono::steady_clock::now() < until - 3s; ++round) {
      const std::string k = "k" + std::to_string(round % 4);
      auto started = start_named(k);
      note("start " + k, started, {200});
      if (started.status != 200) continue;
      // A seat settles once its agent drew its prompt, after it logged its start.
      const auto agent = fa::wait_start(home, k);
      const auto* p = agent.find("pid");
      if (!p || !p->is_integer()) continue;
      const auto pid = static_cast<pid_t>(p->kind() == json::Kind::Uint ? p->as_uint() : p->as_int());
      auto parked = std::async(std::launch::async, [&] {
        return s.call("POST", "/api/agents/" + k + "/wait", R"({"until":["done"],"timeoutMs":30000})");
      });
      std::this_thread::sleep_for(300ms);
      ::kill(pid, SIGKILL);
      const auto t0 = std::chrono::steady_clock::now();
      auto ended = parked.get();
      const auto took = ms_since(t0);
      note("parked wait " + k, ended, {404});
      {
        std::lock_guard lk(mu);
        slowest_end = std::max(slowest_end, took);
        ++waits_ended;
      }
      note("delete " + k, s.call("DELETE", "/api/agents/" + k), {404});
    }
  });
  for (auto& t : clients) t.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(unexpected.load(), 0) << [&] {
    std::string all;
    for (const auto& o : odd) all += o + "\n";
    return all;
  }();
  EXPECT_GT(waits_ended, 10);
  EXPECT_LT(slowest_end, 1000 * rez::testing::kTimeScale) << "a parked wait outlived its seat's agent";
  // The service stays responsive: 19 health answers in 20 within 100 ms,
  // or within three times the bare kivd's where the machine is that slow.
  ASSERT_GT(health_ms.size(), 0u);
  EXPECT_LT(health_ms.busy(95), health_ms.bound(95, 100, 3)) << health_ms.summary();

  for (int i = 0; i < 20; ++i) {
    auto a = s.call("DELETE", "/api/agents/" + name(i));
    EXPECT_TRUE(a.status == 200 || a.status == 404) << a.body;
  }
  // Every agent program ever started has ended once its seat did.
  std::set<pid_t> left;
  for (int round = 0; round < 100; ++round) {
    left.clear();
    for (auto pid : agent_pids(home))
      if (running_seats_reliability(pid, bin)) left.insert(pid);
    if (left.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " agent programs still run";
  // The service's threads and descriptors settle back to where they were
  // (the blocking pool may keep a few more threads idle, and a loaded
  // machine a connection or a log file for a moment): one descriptor lost
  // per start would be dozens.
  // Every seat was deleted, whether its agent still ran or had ended: no
  // terminal of theirs is left open.
  std::size_t threads = 0, fds = 0, terminals = 0;
  for (int round = 0; round < 150; ++round) {
    threads = entries(proc / "task");
    fds = entries(proc / "fd");
    terminals = terminal_fds(proc / "fd");
    if (fds <= fds_before + 4 && threads <= threads_before + 16 && terminals == terminals_before) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(terminals, terminals_before) << "terminals of deleted seats are still open";
  EXPECT_LE(fds, fds_before + 4) << [&] {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(proc / "fd", ec))
      all += std::filesystem::read_symlink(f.path(), ec).string() + "\n";
    return all;
  }();
  EXPECT_LE(threads, threads_before + 16);
  EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
  std::cout << "health " << health_ms.summary() << "; parked waits ended within " << slowest_end << " ms\n";
}

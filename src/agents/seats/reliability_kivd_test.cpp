// Twenty seats on the real program under starts, reads, kills and ends at
// once from several clients; afterwards every answer came, no agent of an
// ended seat runs, and the service's threads and descriptors are back. The
// agent programs are the fake agent of testdata/ on PATH.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agents/seats/fake_agent.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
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

std::vector<pid_t> agent_pids(const std::filesystem::path& home) {
  std::vector<pid_t> out;
  for (const auto& s : fa::starts(home))
    if (const auto* p = s.find("pid"); p && p->is_integer())
      out.push_back(static_cast<pid_t>(p->kind() == json::Kind::Uint ? p->as_uint() : p->as_int()));
  return out;
}

bool running(pid_t pid) {
  // A zombie has ended: only its parent's wait is missing.
  std::error_code ec;
  const auto stat = rez::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

TEST(SeatsReliability, ManyClientsStartReadKillAndEndSeatsAtOnce) {
  rez::testing::TempDir w;
  const auto bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  const auto home = s.home.dir / "home";
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const auto proc = std::filesystem::path("/proc") / std::to_string(s.k.pid());
  const std::size_t threads_before = entries(proc / "task");
  const std::size_t fds_before = entries(proc / "fd");

  const auto name = [](int i) { return "r" + std::to_string(i); };
  const auto start = [&](int i) {
    return s.call("POST", "/api/agents", R"({"name":")" + name(i) + R"(","profile":"claude","projectId":"p1"})");
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(start(i).status, 200u) << i;

  std::atomic<int> unanswered{0}, unexpected{0};
  std::mutex mu;
  std::vector<std::string> odd;
  const auto note = [&](const std::string& what, const kf::Answer& a, std::initializer_list<unsigned> ok) {
    if (a.status == 0) ++unanswered;
    for (auto st : ok)
      if (a.status == st) return;
    ++unexpected;
    std::lock_guard lk(mu);
    if (odd.size() < 10) odd.push_back(what + " -> " + std::to_string(a.status) + " " + a.body.substr(0, 200));
  };
  const auto until = std::chrono::steady_clock::now() + 8s;
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 1u);
      while (std::chrono::steady_clock::now() < until) {
        const int i = static_cast<int>(rng() % 20);
        switch (rng() % 6) {
          // A start the others kill or end before it settles answers 502.
          case 0: note("start " + name(i), start(i), {200, 409, 502}); break;
          case 1: note("delete " + name(i), s.call("DELETE", "/api/agents/" + name(i)), {200, 404}); break;
          case 2: note("status " + name(i), s.call("GET", "/api/agents/" + name(i)), {200, 404}); break;
          case 3: note("roster", s.call("GET", "/api/agents"), {200}); break;
          case 4: note("panes", s.call("GET", "/api/agents/panes"), {200}); break;
          case 5: {
            const auto starts = fa::starts(home);
            if (!starts.empty()) {
              const auto& pick = starts[rng() % starts.size()];
              if (const auto* p = pick.find("pid"); p && p->is_integer())
                ::kill(static_cast<pid_t>(p->kind() == json::Kind::Uint ? p->as_uint() : p->as_int()), SIGKILL);
            }
            break;
          }
        }
        note("health", s.call("GET", "/api/health"), {200});
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(unexpected.load(), 0) << [&] {
    std::string all;
    for (const auto& o : odd) all += o + "\n";
    return all;
  }();

  for (int i = 0; i < 20; ++i) {
    auto a = s.call("DELETE", "/api/agents/" + name(i));
    EXPECT_TRUE(a.status == 200 || a.status == 404) << a.body;
  }
  // Every agent program ever started has ended once its seat did.
  std::set<pid_t> left;
  for (int round = 0; round < 100; ++round) {
    left.clear();
    for (auto pid : agent_pids(home))
      if (running(pid)) left.insert(pid);
    if (left.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " agent programs still run";
  // The service's threads and descriptors settle back to where they were
  // (the blocking pool may keep a few more threads idle, and a loaded
  // machine a connection or a log file for a moment): one descriptor lost
  // per start would be dozens.
  std::size_t threads = 0, fds = 0;
  for (int round = 0; round < 150; ++round) {
    threads = entries(proc / "task");
    fds = entries(proc / "fd");
    if (fds <= fds_before + 4 && threads <= threads_before + 16) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(fds, fds_before + 4) << [&] {
    std::string all;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(proc / "fd", ec))
      all += std::filesystem::read_symlink(f.path(), ec).string() + "\n";
    return all;
  }();
  EXPECT_LE(threads, threads_before + 16);
  EXPECT_EQ(s.call("GET", "/api/health").status, 200u);
}

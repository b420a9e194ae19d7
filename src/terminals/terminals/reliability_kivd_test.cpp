// Fifty busy terminals on the real program while one of them has a program
// that stopped reading its input, and while others are closed or have their
// programs killed: sends to the others keep answering, the stuck send gives
// up at 10 s, the service keeps answering its health check, and afterwards
// nothing is left behind.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/sanitizers.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

struct Opened_reliability {
  std::string pty;
  pid_t pid = 0;
};

Opened_reliability open_reliability(const kf::Served& s, const std::string& script) {
  json::Object body;
  body.push_back("command", json::Value(json::Array{json::Value("sh"), json::Value("-c"), json::Value(script)}));
  body.push_back("keepOpen", true);
  auto a = s.call("POST", "/api/terminals", json::write(json::Value(std::move(body))));
  EXPECT_EQ(a.status, 200u) << a.body;
  const auto j = a.json();
  const auto* t = j.find("terminal");
  if (!t) return {};
  std::uint64_t pid = 0;
  if (const auto* p = t->find("pid")) p->get_u64(pid);
  return {t->find("pty")->as_string(), static_cast<pid_t>(pid)};
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The children of `parent`, and how many of them are zombies.
std::pair<std::size_t, std::size_t> children(pid_t parent) {
  std::size_t all = 0, zombies = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return {0, 0};
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // gone meanwhile
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    char state = line[close + 2];
    const long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
    if (ppid != parent) continue;
    ++all;
    zombies += state == 'Z';
  }
  ::closedir(d);
  return {all, zombies};
}

// The sanitizer build runs the service several times slower; its health
// bound is widened by that much, the rest of the checks are the same.
#if defined(REZ_ADDRESS_SANITIZER)
constexpr std::int64_t kHealthP95Ms = 400;
#else
constexpr std::int64_t kHealthP95Ms = 100;
#endif

std::int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(TerminalsReliability, BusyTerminalsAStuckReaderClosesAndKills) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  // One terminal opened and closed first, so whatever the service opens once
  // (logs, the event ring) is open before the count.
  {
    auto warm = open_reliability(s, "exit 0");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.call("DELETE", "/api/terminals/" + warm.pty).status, 200u);
    std::this_thread::sleep_for(500ms);
  }
  const std::size_t fds_before = open_descriptors(s.k.pid());

  constexpr int kBusy = 50;
  std::vector<Opened_reliability> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(open_reliability(s, "seq 1 200000; exec cat > /dev/null"));
    ASSERT_FALSE(busy.back().pty.empty());
  }
  const Opened_reliability stuck = open_reliability(s, "stty raw -echo; sleep 300");
  ASSERT_FALSE(stuck.pty.empty());
  std::this_thread::sleep_for(300ms);  // its stty has run

  std::atomic<bool> done{false};
  std::mutex lock;
  std::vector<std::int64_t> health_ms, send_ms;
  std::set<int> gone;  // closed or killed: not sent to any more
  std::thread health([&] {
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto a = s.call("GET", "/api/health");
      const auto ms = ms_since(t0);
      if (a.status == 200) {
        std::lock_guard lk(lock);
        health_ms.push_back(ms);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // The stuck program never reads: sends fill its input until one gives up.
  std::string stuck_answer;
  std::int64_t stuck_ms = 0;
  std::thread stuck_sender([&] {
    const std::string big(65536, 'x');
    const std::string body = R"({"text":")" + big + R"("})";
    for (int i = 0; i < 20; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto a = s.call("POST", "/api/terminals/" + stuck.pty + "/send", body);
      if (a.status != 200) {
        stuck_ms = ms_since(t0);
        stuck_answer = a.body;
        return;
      }
    }
  });
  std::thread sender([&] {
    std::uint64_t round = 0;
    while (!done) {
      for (int i = 0; i < kBusy && !done; ++i) {
        {
          std::lock_guard lk(lock);
          if (gone.count(i)) continue;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const auto a = s.call("POST", "/api/terminals/" + busy[i].pty + "/send",
                              R"({"text":"round )" + std::to_string(round) + R"(\n"})");
        const auto ms = ms_since(t0);
        std::lock_guard lk(lock);
        if (gone.count(i)) continue;  // closed or killed while it was sent to
        EXPECT_EQ(a.status, 200u) << busy[i].pty << ": " << a.body;
        send_ms.push_back(ms);
      }
      ++round;
    }
  });
  // Ten closes and ten kills at random moments over the run.
  std::mt19937 rng(7);
  std::vector<int> order(kBusy);
  for (int i = 0; i < kBusy; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int k = 0; k < 20; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));
    const int i = order[k];
    {
      std::lock_guard lk(lock);
      gone.insert(i);
    }
    if (k % 2 == 0)
      EXPECT_EQ(s.call("DELETE", "/api/terminals/" + busy[i].pty).status, 200u);
    else
      ::kill(busy[i].pid, SIGKILL);
  }
  stuck_sender.join();
  done = true;
  sender.join();
  health.join();

  EXPECT_NE(stuck_answer.find("timed out after 10 s: the program is not reading its input"), std::string::npos)
      << stuck_answer;
  EXPECT_GE(stuck_ms, 9500);
  EXPECT_LT(stuck_ms, 13000);
  {
    std::lock_guard lk(lock);
    ASSERT_FALSE(send_ms.empty());
    ASSERT_FALSE(health_ms.empty());
    std::sort(send_ms.begin(), send_ms.end());
    std::sort(health_ms.begin(), health_ms.end());
    // A send that waited behind the stuck one would take about 10 s; on a
    // shared machine a slow one still answers well inside 3 s.
    EXPECT_LT(send_ms[send_ms.size() * 95 / 100], 1000) << "95th percentile of the sends";
    EXPECT_LT(send_ms.back(), 3000) << "slowest send";
    EXPECT_LT(health_ms[health_ms.size() * 95 / 100], kHealthP95Ms) << "95th percentile of the health answers";
    EXPECT_LT(health_ms.back(), 1000) << "slowest health answer";
  }

  // Close what is left; then every terminal's exit was streamed once, and the
  // service holds no child, zombie or descriptor of theirs.
  std::vector<std::string> all;
  for (const auto& b : busy) all.push_back(b.pty);
  all.push_back(stuck.pty);
  for (const auto& pty : all) (void)s.call("DELETE", "/api/terminals/" + pty);  // a closed one answers 404
  for (const auto& pty : all) {
    const auto page = s.poll("/api/terminals/events?since=0&events=exited&terminal=" + pty, [](const json::Value& p) {
      const auto* e = p.find("events");
      return e && e->is_array() && !e->as_array().empty();
    });
    const auto* events = page.find("events");
    ASSERT_TRUE(events && events->is_array()) << json::write(page);
    EXPECT_EQ(events->as_array().size(), 1u) << pty << ": " << json::write(*events);
  }
  std::pair<std::size_t, std::size_t> left;
  std::size_t fds_after = 0;
  for (int i = 0; i < 100; ++i) {
    left = children(s.k.pid());
    fds_after = open_descriptors(s.k.pid());
    if (left.first == 0 && fds_after <= fds_before) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left.second, 0u) << "zombies";
  EXPECT_EQ(left.first, 0u) << "children still running";
  EXPECT_LE(fds_after, fds_before) << "descriptors";
}

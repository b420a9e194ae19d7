// Eight clients add and withdraw comments of one project for a minute
// while kivd is killed once and started again: every comment answered and
// not withdrawn is in the thread once, no two comments share an id, and the
// thread always reads while the service is up.
#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;

TEST(CommentsReliability, AKillLosesNoAnsweredCommentAndGivesNoIdTwice) {
  kf::Home home;
  const std::map<std::string, std::string> env{{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_IDS", "counter"}};
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  // Serves the first start and the one after the kill, both on the same data directory. The old
  // kivd.json is removed first, else wait_info could find the info of the earlier process. A
  // result of 0 stands for a failed start.
  auto start = [&](std::optional<kf::Child>& k) -> std::uint16_t {
    fs::remove(home.data() / "kivd.json");
    k.emplace(home, args, env);
    auto info = kf::wait_info(home.data());
    if (!info) return 0;
    const std::uint16_t port = kf::port_of(*info);
    return kf::wait_healthy(port) ? port : 0;
  };
  std::optional<kf::Child> k;
  // Atomic because this thread stores a new port after the restart while the clients read it for
  // their calls; the service is started with port 0, so it may come back on another one.
  std::atomic<std::uint16_t> port{start(k)};
  ASSERT_NE(port.load(), 0);
  ASSERT_EQ(kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})")->status, 200u);
  const std::string path = "/api/projects/p1/comments";

  std::mutex mu;
  std::map<std::string, std::string> kept;  // answered and not withdrawn: id -> body
  std::set<std::string> unsure;             // a withdrawal that got no answer
  std::atomic<bool> go{true};
  std::atomic<int> unreadable{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      std::vector<std::string> mine;
      // n moves on after a failed add too, so a client never sends a body twice: if c3-7 gets no
      // answer, the next try is c3-8, and a c3-7 that was stored all the same is not taken for it.
      for (int n = 0; go; ++n) {
        const std::string body = "c" + std::to_string(c) + "-" + std::to_string(n);
        auto a = kf::call(port, "POST", path, R"({"target":"project","body":")" + body + R"("})", "ui");
        if (!a) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        if (a->status != 200) {
          ++wrong;
          continue;
        }
        const std::string id = kf::str(kf::member(a->json(), "comment"), "id");
        {
          std::lock_guard lock(mu);
          if (!kept.emplace(id, body).second) ++wrong;  // an id answered twice
        }
        mine.push_back(id);
        // A client withdraws only ids it was given itself. The one just pushed means mine is not
        // empty here; with three ids held, 3 / 2 picks index 1.
        if (n % 3 == 2) {
          const std::string gone = mine[mine.size() / 2];
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(mine.size() / 2));
          auto d = kf::call(port, "DELETE", path + "/" + gone, "", "ui");
          std::lock_guard lock(mu);
          // An unsure id stays in kept as well. The check at the end passes over it, since its
          // comment may be in the thread or gone.
          if (d && d->status == 200) kept.erase(gone);
          else unsure.insert(gone);
        }
        if (c == 0 && n % 10 == 0) {
          auto listed = kf::call(port, "GET", path, "", "ui");
          // No answer is not counted, as the service is down for a while between the kill and the
          // restart.
          if (listed && (listed->status != 200 || !json::parse(listed->body))) ++unreadable;
        }
      }
    });

  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  k->signal(SIGKILL);
  EXPECT_EQ(k->wait(), 128 + SIGKILL);
  port = start(k);
  ASSERT_NE(port.load(), 0);
  std::this_thread::sleep_until(began + std::chrono::seconds(60));
  go = false;
  // Once the clients are joined, kept and unsure are read below without the lock.
  for (auto& t : clients) t.join();

  auto listed = kf::call(port, "GET", path, "", "ui");
  ASSERT_TRUE(listed && listed->status == 200) << (listed ? listed->body : "no answer");
  const json::Value thread = listed->json();
  std::map<std::string, int> seen;
  std::map<std::string, std::string> body_of;
  for (const auto& c : kf::member(thread, "comments").as_array()) {
    ++seen[kf::str(c, "id")];
    body_of[kf::str(c, "id")] = kf::str(c, "body");
  }
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id << " is in the thread " << n << " times";
  std::size_t checked = 0;
  for (const auto& [id, body] : kept) {
    if (unsure.contains(id)) continue;
    ++checked;
    // An id missing from the thread gets an empty string from body_of, and no body sent is empty,
    // so a lost comment fails here just as a changed one does.
    EXPECT_EQ(body_of[id], body) << id << " was answered and never withdrawn";
  }
  EXPECT_GT(checked, 50u);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(unreadable.load(), 0);
  kf::settle();
  k->signal(SIGINT);
  EXPECT_EQ(k->wait(), 0) << k->err();
}

}  // namespace
}  // namespace rez

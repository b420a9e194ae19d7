// The grants file under load on the real program: mints, revocations and
// requests that carry grants all at once while a reader keeps opening the
// file, then a SIGKILL in the middle of more mints.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Threads that are always joined, also when an assertion returns early.
struct Crew {
  std::vector<std::thread> threads;
  template <class F>
  void run(F f) {
    threads.emplace_back(std::move(f));
  }
  void join() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
  ~Crew() { join(); }
};

struct Minted {
  std::string id, token;
};

class Program_agent_grants_reliability {
 public:
  Program_agent_grants_reliability() : port_(kf::free_port()) { start(); }

  void start() {
    k_ = std::make_unique<kf::Child>(home_, std::vector<std::string>{"--data-dir", home_.data().string(), "--root",
                                                                     home_.root().string(), "--port",
                                                                     std::to_string(port_)},
                                     std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
    healthy_ = kf::wait_healthy(port_).has_value();
  }
  void kill() {
    k_->signal(SIGKILL);
    k_->wait();
  }
  bool healthy() const { return healthy_; }
  std::string err() const { return k_->err(); }
  fs::path grants_file() const { return home_.config() / "rez-platform" / "agent-grants.json"; }

  kf::Answer owner(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::request(port_, method, target, "127.0.0.1", {{"x-rez-token", kf::kToken}}, body);
    return a ? *a : kf::Answer{};
  }
  kf::Answer as(const std::string& token, const std::string& method, const std::string& target) const {
    auto a = kf::request(port_, method, target, "127.0.0.1", {{"x-rez-token", token}});
    return a ? *a : kf::Answer{};
  }
  // A grant for agent `agent`, or none when the mint was not answered 200.
  std::optional<Minted> mint(const std::string& agent) const {
    auto a = owner("POST", "/api/agent-grants",
                   R"({"agent":")" + agent + R"(","toolsets":["core"],"projects":["p1"],"ttlSecs":3600})");
    if (a.status != 200) return std::nullopt;
    auto v = a.json();
    const auto* g = v.find("grant");
    if (!g) return std::nullopt;
    return Minted{kf::str(*g, "id"), kf::str(v, "token")};
  }

 private:
  kf::Home home_;
  std::uint16_t port_;
  std::unique_ptr<kf::Child> k_;
  bool healthy_ = false;
};

// The grants the file holds, by id (an id written twice counts twice), with
// whether each is revoked.
std::multiset<std::string> stored_ids(const fs::path& file, std::set<std::string>* revoked = nullptr) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = json::parse(ss.str());
  std::multiset<std::string> ids;
  if (!doc) return ids;
  const auto* grants = doc->find("grants");
  if (!grants || !grants->is_array()) return ids;
  for (const auto& g : grants->as_array()) {
    ids.insert(kf::str(g, "id"));
    const auto* r = g.find("revokedAt");
    if (revoked && r && !r->is_null()) revoked->insert(kf::str(g, "id"));
  }
  return ids;
}

}  // namespace

TEST(GrantsReliability, MintsRevocationsAndGrantRequestsAtOnceKeepEveryChangeAndSurviveAKill) {
  Program_agent_grants_reliability p;
  ASSERT_TRUE(p.healthy()) << p.err();
  ASSERT_EQ(p.owner("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);

  // Grants to revoke, and the five whose holders make the requests.
  std::vector<Minted> doomed, callers;
  for (int i = 0; i < 40; ++i) {
    auto m = p.mint("doomed-" + std::to_string(i));
    ASSERT_TRUE(m);
    doomed.push_back(*m);
  }
  for (int i = 0; i < 5; ++i) {
    auto m = p.mint("caller-" + std::to_string(i));
    ASSERT_TRUE(m);
    callers.push_back(*m);
  }

  // While everything runs, a reader opens the file again and again: it must
  // always parse and stay private to its owner.
  std::atomic<bool> busy{true};
  std::atomic<int> reads{0}, unparsed{0}, loose{0};
  Crew reader;
  reader.run([&] {
    const fs::path file = p.grants_file();
    while (busy.load()) {
      std::ifstream in(file);
      std::stringstream ss;
      ss << in.rdbuf();
      if (!json::parse(ss.str())) ++unparsed;
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) != 0600) ++loose;
      ++reads;
      std::this_thread::sleep_for(1ms);
    }
  });

  std::mutex mu;
  std::vector<Minted> fresh;
  std::atomic<int> mint_failed{0}, revoke_failed{0}, request_failed{0};
  {
    Crew crew;
    for (int i = 0; i < 40; ++i)
      crew.run([&, i] {
        auto m = p.mint("fresh-" + std::to_string(i));
        if (!m) return void(++mint_failed);
        std::lock_guard lk(mu);
        fresh.push_back(*m);
      });
    for (int i = 0; i < 40; ++i)
      crew.run([&, i] {
        if (p.owner("DELETE", "/api/agent-grants/" + doomed[static_cast<std::size_t>(i)].id).status != 200)
          ++revoke_failed;
      });
    for (int t = 0; t < 20; ++t)
      crew.run([&, t] {
        for (int i = 0; i < 10; ++i)
          if (p.as(callers[static_cast<std::size_t>((t + i) % 5)].token, "GET", "/api/agent-grants/self").status !=
              200)
            ++request_failed;
      });
    crew.join();
  }
  busy = false;
  reader.join();

  EXPECT_EQ(mint_failed.load(), 0);
  EXPECT_EQ(revoke_failed.load(), 0);
  EXPECT_EQ(request_failed.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(unparsed.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(loose.load(), 0);

  std::set<std::string> revoked;
  const auto ids = stored_ids(p.grants_file(), &revoked);
  EXPECT_EQ(ids.size(), 85u);
  for (const auto& m : fresh) EXPECT_EQ(ids.count(m.id), 1u) << m.id;
  for (const auto& m : doomed) EXPECT_TRUE(revoked.count(m.id)) << m.id;
  for (const auto& m : callers) EXPECT_FALSE(revoked.count(m.id)) << m.id;
  for (const auto& m : doomed) EXPECT_EQ(p.as(m.token, "GET", "/api/agent-grants/self").status, 401u);

  // More mints, and the program killed while they run: every mint that was
  // answered is admitted by the next start.
  std::vector<Minted> answered;
  {
    Crew crew;
    std::atomic<bool> go{true};
    for (int t = 0; t < 8; ++t)
      crew.run([&, t] {
        for (int i = 0; go.load() && i < 200; ++i) {
          auto m = p.mint("late-" + std::to_string(t) + "-" + std::to_string(i));
          if (!m) continue;
          std::lock_guard lk(mu);
          answered.push_back(*m);
        }
      });
    // Killed while mints are in flight, once some have been answered (a
    // loaded machine may answer none in the first few hundred milliseconds).
    std::this_thread::sleep_for(300ms * rez::testing::kTimeScale);
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lk(mu);
        if (!answered.empty()) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    p.kill();
    go = false;
    crew.join();
  }
  EXPECT_FALSE(answered.empty());

  p.start();
  ASSERT_TRUE(p.healthy()) << p.err();
  EXPECT_TRUE(json::parse([&] {
    std::ifstream in(p.grants_file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }()));
  for (const auto& m : answered) EXPECT_EQ(p.as(m.token, "GET", "/api/agent-grants/self").status, 200u) << m.id;
  for (const auto& m : fresh) EXPECT_EQ(p.as(m.token, "GET", "/api/agent-grants/self").status, 200u) << m.id;
  for (const auto& m : doomed) EXPECT_EQ(p.as(m.token, "GET", "/api/agent-grants/self").status, 401u) << m.id;
}

// Agent mail on the real program: many held waits and inbox reads across
// projects while asks and replies land, and a kill in the middle of asks.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "control/health/health.hpp"
#include "seats/mail_store/records.hpp"
#include "seats/mail_store/store.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace mail = rez::agent_mail;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProjects = 5;
constexpr int kPairs = 20;  // per project: workers w<j> coordinated by c<j>

std::string project_mail(int k) { return "p" + std::to_string(k); }

kf::Answer as_mail(std::uint16_t port, const std::string& who, const std::string& method, const std::string& target,
              const std::string& body = "") {
  kf::Fields h{{"x-rez-token", kf::kToken}};
  if (!who.empty()) h.emplace_back("x-rez-agent", who);
  auto a = kf::request(port, method, target, "127.0.0.1", h, body);
  return a ? std::move(*a) : kf::Answer{};
}

int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status", std::ios::binary);
  const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto n = rez::health::threads_in_status(status);
  return n ? static_cast<int>(*n) : -1;
}

// Projects with their workers recorded, written before kivd starts.
void seed_mail(const fs::path& root) {
  for (int k = 0; k < kProjects; ++k) {
    rez::testing::write_file(root / project_mail(k) / "project.json", "{\"id\":\"" + project_mail(k) + "\"}\n");
    json::Object workers;
    for (int j = 0; j < kPairs; ++j) {
      const auto n = std::to_string(j);
      workers.push_back("w" + n, json::Value(json::Object{{"name", "w" + n},
                                                          {"coordinator", "c" + n},
                                                          {"cwd", "/tmp"},
                                                          {"startedAt", "2026-01-01T00:00:00Z"},
                                                          {"state", "running"}}));
    }
    rez::testing::write_file(root / project_mail(k) / ".rez/agent-mail.json",
                             json::write(json::Value(json::Object{{"workers", json::Value(std::move(workers))}})));
  }
}

}  // namespace

TEST(AgentMailOnKivd, HeldWaitsAndInboxReadsAnswerEachChangeWithoutAThreadApiece) {
  kf::Home home;
  seed_mail(home.root());
  kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
              {{"MACHINE_TOKEN", kf::kToken}});
  auto info = kf::wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const auto port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port)) << k.err();

  // One question per worker, each waited on by its asker; one inbox read per coordinator.
  std::vector<std::string> qid(kProjects * kPairs);
  for (int k2 = 0; k2 < kProjects; ++k2)
    for (int j = 0; j < kPairs; ++j) {
      auto a = as_mail(port, "w" + std::to_string(j), "POST", "/api/projects/" + project_mail(k2) + "/agent-mail/ask",
                  R"({"question":"which?"})");
      ASSERT_EQ(a.status, 200) << a.body;
      qid[k2 * kPairs + j] = a.json().find("message")->find("id")->as_string();
      // The coordinator takes the question now, so its held read waits for the next mail.
      auto t = as_mail(port, "c" + std::to_string(j), "POST", "/api/projects/" + project_mail(k2) + "/agent-mail/inbox",
                  R"({"s":0})");
      ASSERT_EQ(t.json().find("messages")->as_array().size(), 1u) << t.body;
    }
  const int threads_before = threads_of(k.pid());

  struct Held {
    std::thread t;
    std::atomic<bool> done{false};
    Clock::time_point at{};
    kf::Answer answer;
    // A failed assertion leaves the test while requests are still held:
    // their threads are waited for, never left writing into freed memory.
    ~Held() {
      if (t.joinable()) t.join();
    }
  };
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < kProjects * kPairs; ++i) {
    const std::string p = project_mail(i / kPairs), j = std::to_string(i % kPairs);
    for (int kind = 0; kind < 2; ++kind) {
      auto h = std::make_unique<Held>();
      auto* raw = h.get();
      const std::string target = kind == 0 ? "/api/projects/" + p + "/agent-mail/" + qid[i] + "/wait?s=110"
                                           : "/api/projects/" + p + "/agent-mail/inbox";
      const std::string who = kind == 0 ? "w" + j : "c" + j;
      h->t = std::thread([=] {
        raw->answer = as_mail(port, who, kind == 0 ? "GET" : "POST", target, kind == 0 ? "" : R"({"s":110})");
        raw->at = Clock::now();
        raw->done = true;
      });
      held.push_back(std::move(h));
    }
  }
  std::this_thread::sleep_for(1500ms);  // every request is parked by now
  for (const auto& h : held) ASSERT_FALSE(h->done) << h->answer.body;
  const int threads_parked = threads_of(k.pid());
  // The blocking pool may grow for the burst of arrivals; nothing holds a
  // thread for each of the 200 held requests.
  EXPECT_LT(threads_parked - threads_before, 60) << threads_before << " -> " << threads_parked;

  // 1,000 changes: 800 questions to lead and their noise, then for each pair
  // the answer its asker waits for and a report its coordinator reads.
  std::atomic<bool> loading{true};
  std::vector<std::chrono::milliseconds> health;
  std::mutex health_m;
  std::thread prober([&] {
    while (loading) {
      const auto t0 = Clock::now();
      auto h = kf::get(port, "/api/health");
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
      {
        std::lock_guard lk(health_m);
        health.push_back(h && h->status == 200 ? took : 9999ms);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::thread> noise;
  struct JoinAll {
    std::atomic<bool>& loading;
    std::thread& prober;
    std::vector<std::thread>& noise;
    ~JoinAll() {
      for (auto& t : noise)
        if (t.joinable()) t.join();
      loading = false;
      if (prober.joinable()) prober.join();
    }
  } join_all{loading, prober, noise};
  for (int n = 0; n < 4; ++n)
    noise.emplace_back([&, n] {
      for (int i = 0; i < 200; ++i) {
        auto a = as_mail(port, "n" + std::to_string(n), "POST", "/api/projects/" + project_mail(i % kProjects) + "/agent-mail/ask",
                    R"({"question":"noise"})");
        EXPECT_EQ(a.status, 200) << a.body;
      }
    });
  for (auto& t : noise) t.join();
  std::vector<Clock::time_point> changed(held.size());
  for (int i = 0; i < kProjects * kPairs; ++i) {
    const std::string p = project_mail(i / kPairs), j = std::to_string(i % kPairs);
    auto r = as_mail(port, "", "POST", "/api/projects/" + p + "/agent-mail/reply",
                R"({"id":")" + qid[i] + R"(","body":"this one"})");
    ASSERT_EQ(r.status, 200) << r.body;
    changed[2 * i] = Clock::now();
    auto d = as_mail(port, "w" + j, "POST", "/api/projects/" + p + "/agent-mail/done",
                R"({"outcome":"succeeded","summary":"done"})");
    ASSERT_EQ(d.status, 200) << d.body;
    changed[2 * i + 1] = Clock::now();
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    held[i]->t.join();
    const auto& a = held[i]->answer;
    ASSERT_EQ(a.status, 200) << a.body;
    const auto j = a.json();
    const auto* timed_out = j.find("timedOut");
    ASSERT_TRUE(timed_out && timed_out->is_bool() && !timed_out->as_bool()) << a.body;
    if (i % 2 == 0) {
      const auto* message = j.find("message");
      ASSERT_TRUE(message && message->find("answer")) << a.body;
      EXPECT_EQ(message->find("answer")->as_string(), "this one");
    } else {
      ASSERT_TRUE(j.find("messages") && j.find("messages")->is_array()) << a.body;
      const auto& ms = j.find("messages")->as_array();
      ASSERT_EQ(ms.size(), 1u) << a.body;
      EXPECT_EQ(ms[0].find("kind")->as_string(), "worker_done");
    }
    // Answered within a second of the change it waited for (the change's own
    // answer may come back to this test after the waiter's).
    EXPECT_LT(held[i]->at - changed[i], 1s * rez::testing::kTimeScale) << i;
  }
  loading = false;
  prober.join();
  // Health keeps answering at once; the machine runs other suites beside
  // this one, so single outliers are allowed, not a slow service.
  ASSERT_FALSE(health.empty());
  std::sort(health.begin(), health.end());
  EXPECT_LT(health[health.size() * 9 / 10], 100ms);
  EXPECT_LT(health.back(), 1000ms);
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}

TEST(AgentMailOnKivd, AKillDuringAsksLeavesAFileThatParsesAndIdsGoOn) {
  kf::Home home;
  rez::testing::write_file(home.root() / "p1/project.json", "{\"id\":\"p1\"}\n");
  const std::vector<std::string> args{"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"};
  std::uint64_t highest = 0;
  {
    kf::Child k(home, args, {{"MACHINE_TOKEN", kf::kToken}});
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port)) << k.err();
    std::atomic<bool> go{true};
    std::mutex m;
    std::vector<std::thread> askers;
    for (int n = 0; n < 4; ++n)
      askers.emplace_back([&] {
        while (go) {
          auto a = as_mail(port, "w1", "POST", "/api/projects/p1/agent-mail/ask", R"({"question":"q"})");
          if (a.status != 200) return;
          const auto id = a.json().find("message")->find("id")->as_string();
          std::lock_guard lk(m);
          highest = std::max<std::uint64_t>(highest, std::stoull(id.substr(2)));
        }
      });
    std::this_thread::sleep_for(800ms);
    k.signal(SIGKILL);
    go = false;
    for (auto& t : askers) t.join();
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
  }
  ASSERT_GT(highest, 0u);
  auto file = json::read<mail::MailFile>(rez::testing::read_file(home.root() / "p1/.rez/agent-mail.json"));
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_GE(file->next, highest);
  EXPECT_EQ(file->messages.size(), std::min<std::size_t>(file->next, 500));

  fs::remove(home.data() / "kivd.json");
  kf::Child again(home, args, {{"MACHINE_TOKEN", kf::kToken}});
  auto info = kf::wait_info(home.data());
  ASSERT_TRUE(info) << again.err();
  const auto port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port)) << again.err();
  // Another sender: w1 may have reached its bound of waiting questions.
  auto a = as_mail(port, "w2", "POST", "/api/projects/p1/agent-mail/ask", R"({"question":"after"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json().find("message")->find("id")->as_string(), mail::message_id(file->next + 1));
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

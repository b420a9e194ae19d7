// Many sessions take the lead at once, forced and plain, and the service is
// killed in the middle: lead.json and retired.json always parse, the lease
// has one holder that is not retired, the lists stay bounded and each
// session is retired at most once. The sessions are real terminals of the
// service, so a holder that runs must be forced out.
#include <csignal>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSessions = 20;

std::string text_at_takes_kill(const json::Value& v, std::string_view key) {
  const json::Value* x = v.is_object() ? v.find(key) : nullptr;
  return x && x->is_string() ? x->as_string() : std::string();
}

TEST(LeadTakesReliability, ConcurrentTakesAndKillsKeepOneHolderAndBoundedLists) {
  kf::Home home;
  const fs::path rez = home.root() / "p1/.rez";
  std::mt19937 rng(49);
  for (int round = 0; round < 7; ++round) {
    fs::remove(home.data() / "kivd.json");
    kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
                {{"MACHINE_TOKEN", kf::kToken}});
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port, false));
    if (round == 0) ASSERT_EQ(kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})")->status, 200u);
    // One running terminal per session: its identity, alive while it runs.
    std::vector<std::string> terminals;
    for (int i = 0; i < kSessions; ++i) {
      auto t = kf::call(port, "POST", "/api/terminals", R"({"command":["sleep","30"],"projectId":"p1"})");
      ASSERT_TRUE(t && t->status == 200u) << (t ? t->body : "no answer");
      const json::Value v = t->json();
      const json::Value* terminal = v.find("terminal");
      const std::string id = terminal ? text_at_takes_kill(*terminal, "id") : std::string();
      ASSERT_FALSE(id.empty()) << t->body;
      terminals.push_back(id);
    }
    const bool kill = round < 6;
    std::vector<std::thread> takers;
    std::atomic<int> answered{0};
    for (int i = 0; i < kSessions; ++i)
      takers.emplace_back([&, i] {
        const std::string body = i % 2 == 0 ? R"({"take":true,"force":true})" : R"({"take":true})";
        auto a = kf::request(port, "POST", "/api/projects/p1/lead", "127.0.0.1",
                             {{"x-rez-token", kf::kToken},
                              {"x-rez-tab", "t" + std::to_string(round) + "-" + std::to_string(i)},
                              {"x-rez-terminal", terminals[static_cast<std::size_t>(i)]}},
                             body);
        if (a && (a->status == 200u || a->status == 409u)) ++answered;
      });
    if (kill) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(rng)));
      k.signal(SIGKILL);
    }
    for (auto& t : takers) t.join();
    if (!kill) EXPECT_EQ(answered.load(), kSessions) << "every take is answered: taken, or the lead is another's";
    k.signal(SIGKILL);
    k.wait();

    const std::string where = "round " + std::to_string(round);
    // Killed before any take landed: no lease was written, which is whole
    // too. A lease that is there always reads.
    if (kill && !fs::exists(rez / "lead.json")) continue;
    auto lease = json::parse(rez::testing::read_file(rez / "lead.json"));
    ASSERT_TRUE(lease) << where << ": " << rez::testing::read_file(rez / "lead.json");
    const json::Value* holder = lease->find("holder");
    const json::Value* previous = lease->find("previous");
    if (previous) EXPECT_LE(previous->as_array().size(), 20u) << where;
    if (!kill) EXPECT_TRUE(fs::exists(rez / "retired.json")) << "forced takes over running sessions retire them";
    if (!fs::exists(rez / "retired.json")) continue;
    auto retired = json::parse(rez::testing::read_file(rez / "retired.json"));
    ASSERT_TRUE(retired && retired->find("retired")) << where;
    const auto& list = retired->find("retired")->as_array();
    EXPECT_LE(list.size(), 20u) << where;
    if (!kill) EXPECT_FALSE(list.empty()) << where;
    std::set<std::string> once;
    for (const auto& r : list) {
      const std::string term = text_at_takes_kill(*r.find("who"), "terminal");
      EXPECT_TRUE(once.insert(term).second) << where << ": " << term << " is listed twice";
      if (holder) EXPECT_NE(term, text_at_takes_kill(*holder, "terminal")) << where << ": the holder is listed as retired";
    }
  }
}

}  // namespace

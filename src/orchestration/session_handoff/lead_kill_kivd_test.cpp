// The lead's files survive a service killed at any point of a lead
// hand-off: lead.json and retired.json always parse and the lease is held
// by the old lead or the new one. The lead is the fake agent of the seats'
// testdata first on PATH (no agent program runs here).
#include <csignal>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/time/time.hpp"
#include "bin/kivd/fixture.hpp"

namespace {

namespace fa = rez::fake_agent;
namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string seat_of(const json::Value& lease) {
  const json::Value* h = lease.find("holder");
  const json::Value* s = h && h->is_object() ? h->find("seat") : nullptr;
  return s && s->is_string() ? s->as_string() : std::string();
}

TEST(LeadHandoffReliability, AKillAtAnyPointLeavesFilesThatParseAndOneOfTheTwoLeads) {
  rez::testing::TempDir w;
  const fs::path bin = fa::install(w.path());
  std::mt19937 rng(33);
  for (int round = 0; round < 6; ++round) {
    kf::Home home;
    kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
                {{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}});
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port, false));
    ASSERT_EQ(kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})")->status, 200u);
    ASSERT_EQ(kf::call(port, "POST", "/api/agents", R"({"name":"lead-1","profile":"claude","projectId":"p1"})")->status,
              200u);
    const fs::path rez = home.root() / "p1/.rez";
    fs::create_directories(rez / "handoffs");
    rez::testing::write_file(rez / "lead.json",
                             R"({"holder":{"seat":"lead-1"},"since":")" + rez::time::now_rfc3339() + R"("})");
    rez::testing::write_file(rez / "handoffs/lead.md", "## Goal\n## Original request\n## Done\n## Ledger\n");
    auto a = kf::request(port, "POST", "/api/projects/p1/lead/ready", "127.0.0.1",
                         {{"x-rez-token", kf::kToken}, {"x-rez-agent", "lead-1"}},
                         R"({"handoff":".rez/handoffs/lead.md"})");
    ASSERT_TRUE(a && a->status == 200u) << (a ? a->body : "no answer");
    // Killed somewhere between the answer and the new lead's start.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 4000)(rng)));
    k.signal(SIGKILL);
    k.wait();
    auto lease = json::parse(rez::testing::read_file(rez / "lead.json"));
    ASSERT_TRUE(lease) << "round " << round;
    const std::string holder = seat_of(*lease);
    EXPECT_TRUE(holder == "lead-1" || holder == "lead-1-c2") << "round " << round << ": " << holder;
    if (fs::exists(rez / "retired.json")) {
      auto retired = json::parse(rez::testing::read_file(rez / "retired.json"));
      EXPECT_TRUE(retired && retired->find("retired")) << "round " << round;
    }
  }
}

}  // namespace

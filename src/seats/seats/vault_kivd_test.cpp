// A seat's OpenBao token, on the real program. Neither the agent programs
// nor OpenBao can run here: the fake agent of testdata/ stands in for
// claude, first on PATH, and logs its pid and environment; OpenBao is a
// loopback HTTP stub in this process (fake_openbao.hpp) that answers as the
// server does and keeps what it was asked, named by the contract file in
// the service's configuration home.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "hosted_sign_in.hpp"
#include "secrets/openbao/fake_openbao.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace fb = rez::fake_openbao;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

using kf::str;

struct Seated {
  fb::FakeOpenBao bao;  // outlives the service
  rez::testing::TempDir w;
  std::filesystem::path bin = fa::install(w.path());
  std::filesystem::path config = w.path() / "config";
  bool on_openbao;
  kf::Served s;
  explicit Seated(bool openbao)
      : on_openbao(openbao && (bao.write_contract(config), true)),
        s({{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}, {"XDG_CONFIG_HOME", config.string()}}) {
    EXPECT_TRUE(s.healthy) << s.k.err();
    // The fake agent logs into its HOME; with the configuration folder moved
    // out of it nothing else makes that folder.
    std::filesystem::create_directories(home());
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  std::filesystem::path home() const { return s.home.dir / "home"; }
  std::string logs() const { return s.call("GET", "/api/logs?limit=2000").body; }
  // Whether the stub comes to have revoked `accessor` within `limit`.
  bool revoked_within(const std::string& accessor, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      for (const auto& a : bao.revoked())
        if (a == accessor) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
};

}  // namespace

TEST(SeatVaultOnKivd, ASeatHoldsItsOwnOpenBaoTokenUntilItStopsOrFailsToStart) {
  Seated t(true);
  auto started = t.s.call("POST", "/api/agents", R"({"name":"w1","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  EXPECT_EQ(json::write(*started.json().find("vault")), R"({"tokenIssued":true,"tokenTtlSecs":28800,"warnings":[]})");
  const std::string token = fb::FakeOpenBao::token(1);
  auto w1 = fa::wait_start(t.home(), "w1");
  const auto& env = *w1.find("env");
  EXPECT_EQ(str(env, "BAO_TOKEN"), token);
  EXPECT_EQ(str(env, "BAO_ADDR"), t.bao.addr());
  EXPECT_EQ(str(env, "BAO_CACERT"), "<none>");
  // Made for the project, under its own policy.
  EXPECT_EQ(t.bao.to("/v1/sys/policies/acl/agent-project-p1").size(), 2u);
  EXPECT_NE(t.bao.to("/v1/auth/token/create/agent").at(0).body.find(R"("meta":{"agent":"w1","project":"p1"})"),
            std::string::npos);
  // Shown and kept nowhere in the clear: not the answer, not the log, not the file.
  EXPECT_EQ(started.body.find(token), std::string::npos);
  const std::string log = t.logs();
  EXPECT_NE(log.find("minted an OpenBao token for agent 'w1' (p1)"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
  std::ifstream file(t.config / "rez-zevireru" / "agent-tokens.json");
  const std::string kept((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(kept.find(R"("accessor": "acc-1")"), std::string::npos) << kept;
  EXPECT_EQ(kept.find(token), std::string::npos);

  // A second start of the live name asks for no token: the live seat keeps its own.
  auto again = t.s.call("POST", "/api/agents", R"({"name":"w1","profile":"claude","projectId":"p1"})");
  EXPECT_EQ(again.status, 409u) << again.body;
  EXPECT_EQ(str(again.json(), "error"), "agent 'w1' is already running — stop it first (or pick another name)");
  EXPECT_EQ(t.bao.to("/v1/auth/token/create/agent").size(), 1u);
  EXPECT_TRUE(t.bao.revoked().empty());

  // Stopping the seat revokes its token.
  EXPECT_EQ(t.s.call("DELETE", "/api/agents/w1").status, 200u);
  EXPECT_TRUE(t.revoked_within("acc-1", 2s));
  EXPECT_NE(t.logs().find("revoked the OpenBao token of agent 'w1'"), std::string::npos);

  // A program that ends as it starts takes its token with it.
  fa::set_options(t.home(), json::Value(json::Object{{"exit", 3}}));
  auto w2 = t.s.call("POST", "/api/agents", R"({"name":"w2","profile":"claude","projectId":"p1"})");
  EXPECT_EQ(w2.status, 502u) << w2.body;
  EXPECT_TRUE(str(w2.json(), "error").starts_with("agent_failed: 'w2' ended as it started: ")) << w2.body;
  // Revoked before the answer, not only by the program's exit.
  const auto revoked = t.bao.revoked();
  EXPECT_NE(std::find(revoked.begin(), revoked.end(), "acc-2"), revoked.end());
}

TEST(SeatVaultOnKivd, WithTheLocalVaultTheStepIsQuiet) {
  Seated t(false);
  auto started = t.s.call("POST", "/api/agents", R"({"name":"w1","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  EXPECT_EQ(json::write(*started.json().find("vault")), R"({"tokenIssued":false,"tokenTtlSecs":null,"warnings":[]})");
  const auto w1 = fa::wait_start(t.home(), "w1");
  ASSERT_NE(w1.find("env"), nullptr);
  const auto& env = *w1.find("env");
  EXPECT_EQ(str(env, "BAO_TOKEN"), "<none>");
  EXPECT_EQ(str(env, "BAO_ADDR"), "<none>");
  EXPECT_EQ(t.s.call("DELETE", "/api/agents/w1").status, 200u);
  EXPECT_TRUE(t.bao.seen().empty());
  EXPECT_FALSE(std::filesystem::exists(t.config / "rez-zevireru" / "agent-tokens.json"));
  EXPECT_EQ(t.logs().find("OpenBao"), std::string::npos);
}

// The vault values a seat's servers name, on the real program with the
// vault's key in gnome-keyring on a private bus: the value reaches the
// agent's environment, and neither its argv, the answer, the log nor the
// files written for it; a reference into another project is a warning of
// the start and its variable stays unset.
TEST(SeatVaultOnKivd, TheServersVaultValuesReachOnlyTheSeatsEnvironment) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  REZ_NEED_PROGRAM("dbus-daemon", "dbus");
  rez::testing::TempDir w;
  kf::HostedSignIn keyring(w / "kr");
  ASSERT_TRUE(keyring.ready()) << keyring.why();
  const auto bin = fa::install(w.path());
  const auto config = w / "config";
  // The person's own server, naming a vault value and a value of another
  // project's.
  rez::testing::write_file(w / "mcp-servers.json",
                           R"([{"id":"gh","transport":"stdio","command":"sh",)"
                           R"("env":{"GH_TOKEN":"${vault:global/github/token}","DB_URL":"${vault:projects/p2/db/url}"}}])");
  kf::Served s({{"MACHINE_TOKEN", kf::kToken},
                {"PATH", fa::path_with(bin)},
                {"XDG_CONFIG_HOME", config.string()},
                {"REZ_MCP_SERVERS", (w / "mcp-servers.json").string()},
                {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  std::filesystem::create_directories(s.home.dir / "home");
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto on = s.call("POST", "/api/projects/p1/ai/mcp", R"({"id":"gh","enabled":true})");
  ASSERT_EQ(on.status, 200u) << on.body;
  const std::string secret = "ghp-seat-value-81";
  auto stored = s.call("POST", "/api/vault", R"({"name":"token","service":"github","value":")" + secret + R"("})");
  ASSERT_EQ(stored.status, 200u) << stored.body;

  auto started = s.call("POST", "/api/agents", R"({"name":"w1","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const auto w1 = fa::wait_start(s.home.dir / "home", "w1");
  EXPECT_EQ(str(*w1.find("env"), "TOKEN"), secret);
  EXPECT_EQ(str(*w1.find("env"), "URL"), "<none>");
  EXPECT_EQ(json::write(*started.json().find("vault")),
            std::string(R"({"tokenIssued":false,"tokenTtlSecs":null,"warnings":["vault:projects/p2/db/url belongs to )") +
                "project 'p2', not this agent's \u2014 not resolved into $URL\"]}");
  EXPECT_EQ(json::write(*w1.find("argv")).find(secret), std::string::npos);
  EXPECT_EQ(started.body.find(secret), std::string::npos);
  const std::string log = s.call("GET", "/api/logs?limit=2000").body;
  EXPECT_NE(log.find("resolved vault:global/github/token"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos);
  for (const auto& e : std::filesystem::recursive_directory_iterator(s.home.root() / "p1"))
    if (e.is_regular_file()) EXPECT_EQ(rez::testing::read_file(e.path()).find(secret), std::string::npos) << e.path();
  EXPECT_EQ(s.call("DELETE", "/api/agents/w1").status, 200u);
}

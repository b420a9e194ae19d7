// The person's own acts on the real program: only the window (the machine
// token saying x-rez-client: ui) passes; the owner's tools, the terminal
// credential and a grant are refused whatever client they name.
#include <string>

#include <gtest/gtest.h>

#include "base/json/value.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;

TEST(HumanActs, OnlyTheWindowPassesWhateverTheHeadersSay) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::string terminal = s.terminal_credential();
  ASSERT_FALSE(terminal.empty());
  const std::string grant = s.grant_token("a1", R"(["agents","build","git","planning","run"])");
  ASSERT_FALSE(grant.empty());
  const std::string refusal =
      "switching the live database is a human act \u2014 do it from Settings \u2192 Database, or run the "
      "equivalent `rez db \u2026` command at a real terminal.";
  const std::string body = R"({"target":"next"})";

  // The window gets past the check to the switch's own refusal.
  auto window = kf::call_as(s.port, kf::kToken, "POST", "/api/db/switch", body, "ui");
  EXPECT_EQ(window.status, 400u) << window.body;
  const rez::json::Value passed = window.json();
  EXPECT_TRUE(kf::str(passed, "error").starts_with("the next database has no stored URL yet")) << window.body;

  struct Case {
    const char* who;
    std::string token;
    const char* client;
  } cases[] = {
      {"the owner's tool", kf::kToken, "cli"},
      {"the owner's MCP server", kf::kToken, "mcp"},
      {"the terminal credential saying ui", terminal, "ui"},
      {"the terminal credential", terminal, "cli"},
      {"a grant saying ui", grant, "ui"},
  };
  for (const auto& c : cases) {
    auto a = kf::call_as(s.port, c.token, "POST", "/api/db/switch", body, c.client);
    EXPECT_EQ(a.status, 403u) << c.who << ": " << a.body;
    // The grant may be refused by the gate before the route: either way no
    // switch is looked at.
    const rez::json::Value refused = a.json();
    if (c.token != grant) EXPECT_EQ(kf::str(refused, "error"), refusal) << c.who;
    auto folder = kf::call_as(s.port, c.token, "POST", "/api/store/boot/folder", R"({"path":"/tmp"})", c.client);
    EXPECT_EQ(folder.status, 403u) << c.who << ": " << folder.body;
  }
}

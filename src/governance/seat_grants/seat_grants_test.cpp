/*
 * Runs the minting and revoking of seat grants against a real grant store kept in a temporary
 * directory. Each test first mints a caller's grant directly in the store, then derives seat or
 * pane grants from it and checks what was narrowed, refused or recorded. Whether a token can still
 * be found in the store is the test for a grant being live or revoked. The last test also reads
 * the log, which has to be flushed first.
 */
#include "governance/seat_grants/seat_grants.hpp"

#include <gtest/gtest.h>

#include "governance/agent_grants/store.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"

namespace rez {
namespace {

namespace ag = agent_grants;
using V = std::vector<std::string>;

// Each test gets its own fixture and so its own directory, which keeps names and grants of one
// test from affecting another.
class SeatGrants : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first mint so that the store works under the temporary directory. The
    // lifetime variable is cleared because a test below sets it and the environment outlasts the
    // fixture.
    rez::env::set_process("XDG_CONFIG_HOME", dir.path().c_str());
    rez::env::unset_process("REZ_SEAT_GRANT_TTL_SECS");
  }
  // Without a lifetime the grant has no end. The agent's name can be changed so that one test can
  // hold several callers.
  static ag::AgentGrant caller(V sets, V projects, std::optional<std::int64_t> ttl = std::nullopt,
                               std::string agent = "lead1") {
    auto m = ag::mint(agent, sets, projects, ttl, standing_order::open_order(), {});
    if (!m) {
      // Fatal assertions need a function returning void, so this records the failure and returns
      // an empty grant; the test itself runs on.
      ADD_FAILURE() << "the caller's grant was not minted: " << m.error().message;
      return {};
    }
    return m->grant;
  }
  // The refusal's sentence; a mint that went through is a failure of its own.
  template <class R>
  static std::string refusal(const R& r) {
    return r ? std::string("<minted>") : r.error().message;
  }
  testing::TempDir dir;
};

// The third case holds no "core" and still gets it. In the fourth, "agents" is held but not asked
// for, so it appears in neither list.
TEST_F(SeatGrants, ToolSetsAreNarrowedInRequestOrder) {
  struct Case {
    V held;
    std::optional<V> asked;
    V kept, dropped;
  } cases[] = {
      {{"core", "knowledge"}, V{"core", "git", "knowledge", "git"}, {"core", "knowledge"}, {"git"}},
      {{"core"}, std::nullopt, {"core"}, {"history-edit", "knowledge"}},
      {{"knowledge"}, V{"knowledge"}, {"core", "knowledge"}, {}},
      {{"agents", "knowledge"}, V{"git", "core"}, {"core"}, {"git"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto from = caller(c.held, {"*"});
    // The counter gives every case a seat name of its own, w0 to w3.
    auto s = seat_grants::mint(from, c.asked, "w" + std::to_string(n++), std::nullopt, false);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->grant.toolsets, c.kept);
    EXPECT_EQ(s->dropped, c.dropped);
    EXPECT_EQ(s->grant.agent, "lead1");
    EXPECT_EQ(*grant_meta::parent(s->grant), from.id);
    EXPECT_EQ(grant_meta::standing_order(s->grant), standing_order::open_order());
    // Finding the grant by its token shows that it was stored, not just returned.
    EXPECT_TRUE(ag::find_by_token(s->token));
  }
}

TEST_F(SeatGrants, RefusalsAndLifetimes) {
  auto lead = caller({"agents"}, {"p1"}, 3600);
  // A project of blanks counts as none given, so the caller's own list is kept.
  auto s = seat_grants::mint(lead, std::nullopt, "w2", "  ", false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->grant.projects, V{"p1"});
  // The caller's 3600 seconds are shorter than the default 86400, so the seat ends one second
  // before the caller.
  EXPECT_EQ(*s->grant.expires_at, std::min(*lead.expires_at - 1, s->grant.created_at + 86400));
  // The first two are refused as addresses already taken, the third for its capital letter.
  const std::pair<std::string, std::string> refused[] = {
      {"lead", "'lead' is the address of an agent"},
      {"lead1", "'lead1' is the address of an agent"},
      {"W2", "'W2' is not a usable agent name."},
  };
  for (const auto& [name, want] : refused)
    EXPECT_TRUE(refusal(seat_grants::mint(lead, std::nullopt, name, std::nullopt, false)).starts_with(want)) << name;
  // Another live seat's name is not an agent's address.
  EXPECT_TRUE(seat_grants::mint(lead, std::nullopt, "w2", std::nullopt, false));
  EXPECT_EQ(refusal(seat_grants::mint(lead, std::nullopt, "w3", "p2", false)),
            "the grant of agent 'lead1' does not reach project 'p2'");

  // At most 60 seconds are left, less the one held back: 59, under the minimum of 60.
  auto short_lived = caller({"agents"}, {"*"}, 60, "lead2");
  EXPECT_EQ(refusal(seat_grants::mint(short_lived, std::nullopt, "w4", std::nullopt, false)),
            "grant " + short_lived.id + " expires in under a minute");
  // Ninety seconds leave 89, which passes the minimum and is shorter than the default lifetime.
  auto ninety = caller({"agents"}, {"*"}, 90, "lead3");
  auto s90 = seat_grants::mint(ninety, std::nullopt, "w5", std::nullopt, false);
  ASSERT_TRUE(s90);
  EXPECT_EQ(*s90->grant.expires_at, *ninety.expires_at - 1);
  // The store keeps that second whatever the asker computed: a grant made
  // from another never lives as long as it, not when a second passed between
  // the two clock reads, nor when it asks for longer or for no end at all.
  for (std::optional<std::int64_t> asked : {std::optional<std::int64_t>(3600), std::optional<std::int64_t>()}) {
    // Calls the store directly, skipping the seat code's own limit, so only the parent's id can
    // bring the end forward.
    json::Object extra;
    extra.push_back("parent", ninety.id);
    auto child = ag::mint("lead3", {"core"}, {"*"}, asked, standing_order::open_order(), std::move(extra));
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(child->grant.expires_at, *ninety.expires_at - 1);
  }
  // A configured 30 seconds comes out as a lifetime of 60, so very small settings are raised.
  rez::env::set_process("REZ_SEAT_GRANT_TTL_SECS", "30");
  auto s60 = seat_grants::mint(lead, std::nullopt, "w6", std::nullopt, false);
  ASSERT_TRUE(s60) << s60.error().message;
  EXPECT_EQ(*s60->grant.expires_at - s60->grant.created_at, 60);

  // The local copy of the caller's grant is unchanged by this; the refusal below comes from
  // reading it again by id.
  ASSERT_TRUE(ag::revoke(lead.id));
  EXPECT_EQ(refusal(seat_grants::mint(lead, std::nullopt, "w7", std::nullopt, false)),
            "grant " + lead.id + " is revoked or expired");
}

// Follows one pane grant from mint to closing, then two seats: one that stopped and one that never
// started.
TEST_F(SeatGrants, JsonEnvironmentAndRevocations) {
  auto lead = caller({"agents"}, {"*"});
  auto pane = seat_grants::mint_for_pane(lead, std::nullopt, "p1");
  ASSERT_TRUE(pane);
  const std::string name = *grant_meta::seat(pane->grant);
  EXPECT_TRUE(name.starts_with("pane-"));
  // Five characters of "pane-" and eight hex digits.
  EXPECT_EQ(name.size(), 13u);
  EXPECT_TRUE(grant_meta::pane_seat(pane->grant));
  auto j = seat_grants::grant_json(*pane);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (V{"id", "agent", "actor", "toolsets", "projects", "expiresAt", "parent", "dropped"}));
  EXPECT_EQ(*j.find("actor"), json::Value("agent:lead1"));
  EXPECT_EQ(j.find("dropped")->as_array().size(), 2u);  // history-edit, knowledge
  // The token must not appear anywhere in the text, whatever the key.
  EXPECT_EQ(json::write(j).find(pane->token), std::string::npos);

  // Starts with a token already set, to show that the child's grant replaces it.
  std::map<std::string, std::string> env{{"REZ_API_TOKEN", "the-terminal-credential"}, {"HOME", "/h"}};
  seat_grants::grant_env(env, *pane);
  EXPECT_EQ(env["REZ_API_TOKEN"], pane->token);
  EXPECT_EQ(env["REZ_ACTOR"], "agent:lead1");

  // Closing a pane finds grants by the pane recorded against them, so this has to come first.
  ASSERT_TRUE(ag::attach_pane(pane->grant.id, name));
  seat_grants::revoke_closed_pane(name);
  EXPECT_FALSE(ag::find_by_token(pane->token));

  auto w1 = seat_grants::mint(lead, std::nullopt, "w1", std::nullopt, false);
  ASSERT_TRUE(w1) << w1.error().message;
  ASSERT_TRUE(seat_grants::revoke_stopped_seat("w1"));
  EXPECT_FALSE(ag::find_by_token(w1->token));
  auto w2 = seat_grants::mint(lead, std::nullopt, "w2", std::nullopt, false);
  ASSERT_TRUE(w2) << w2.error().message;
  seat_grants::revoke_unstarted(*w2);
  EXPECT_FALSE(ag::find_by_token(w2->token));
  // Flushed before the snapshot so that the entries written above are there to be found.
  ASSERT_TRUE(logs::flush(std::chrono::seconds(2)));
  bool stopped = false, narrowed = false;
  // The messages are compared whole, so changing their wording breaks this test. The tool sets
  // read "core" alone because the caller holds only "agents".
  for (const auto& e : logs::ring_snapshot()) {
    stopped = stopped || e.message == "seat 'w1' stopped: 1 grant(s) revoked";
    narrowed = narrowed || e.message == "seat 'w1' of agent 'lead1' was given grant " + w1->grant.id +
                                            " (tool sets core; projects *), narrowed from " + lead.id;
  }
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(narrowed);
}

}  // namespace
}  // namespace rez

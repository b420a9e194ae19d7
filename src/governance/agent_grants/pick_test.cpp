/*
 * Checks both passes over grant lists on small hand-made grants. Each case of the first test ranks
 * its first grant as the seed, sends the others through narrowest_of and compares the id that
 * comes out, so a case needs at least one grant. The second test counts one list twice from
 * different starting numbers.
 */
#include "governance/agent_grants/pick.hpp"

#include <gtest/gtest.h>

namespace rez {
namespace {

// The defaults make a live grant of agent "w1", so a case spells out just what sets it apart.
agent_grants::AgentGrant grant(std::string id, std::vector<std::string> toolsets, std::vector<std::string> projects,
                               std::optional<std::int64_t> expires = std::nullopt,
                               std::optional<std::int64_t> revoked = std::nullopt, std::string agent = "w1") {
  agent_grants::AgentGrant g;
  g.id = std::move(id);
  g.agent = std::move(agent);
  g.toolsets = std::move(toolsets);
  g.projects = std::move(projects);
  g.expires_at = expires;
  g.revoked_at = revoked;
  return g;
}

// The expiry rows at now and now + 1 pin the boundary second, the "W1" row shows that agent names
// compare with case, and the star rows come in both orders to show that position decides between
// equals alone.
TEST(GrantPick, NarrowestLiveGrantOfTheAgentWins) {
  const std::int64_t now = 1000;
  struct Case {
    std::vector<agent_grants::AgentGrant> grants;  // the first seeds the pass
    std::string want;
  } cases[] = {
      {{grant("wide", {"core", "git"}, {"*"}), grant("narrow", {"core"}, {"p1"})}, "narrow"},
      {{grant("star", {"core"}, {"*"}), grant("one", {"core"}, {"p1"})}, "one"},
      {{grant("one", {"core"}, {"p1"}), grant("star", {"core"}, {"*"})}, "one"},
      {{grant("first", {"core"}, {"p1"}), grant("second", {"git"}, {"p1"})}, "first"},
      {{grant("seed", {"a", "b"}, {"*"}), grant("expired", {"a"}, {"p1"}, now)}, "seed"},
      {{grant("seed", {"a", "b"}, {"*"}), grant("later", {"a"}, {"p1"}, now + 1)}, "later"},
      {{grant("seed", {"a", "b"}, {"*"}), grant("revoked", {"a"}, {"p1"}, std::nullopt, 5)}, "seed"},
      {{grant("seed", {"a", "b"}, {"*"}), grant("other", {"a"}, {"p2"})}, "seed"},
      {{grant("seed", {"a", "b"}, {"*"}), grant("w1x", {"a"}, {"p1"}, std::nullopt, std::nullopt, "W1")}, "seed"},
      {{grant("seed", {"a", "b"}, {"p1", "p2"}), grant("mid", {"a"}, {"*"}), grant("least", {"a"}, {"p1"})},
       "least"},
  };
  for (auto& c : cases) {
    // The seed is not checked for agent, project or expiry, which is why "seed" can win when each
    // later grant is turned away.
    auto seed = agent_grants::rank(c.grants.front());
    std::vector<agent_grants::AgentGrant> rest(c.grants.begin() + 1, c.grants.end());
    auto best = agent_grants::narrowest_of(std::move(rest), std::move(seed), "w1", "p1", now);
    EXPECT_EQ(best.grant.id, c.want);
  }
  // One "*" beside a named project is enough for the largest number; the plain count would be 2.
  EXPECT_EQ(agent_grants::rank(grant("s", {"a"}, {"p1", "*"})).projects, UINT64_MAX);
}

TEST(GrantPick, LiveSeatGrantsAreCounted) {
  const std::int64_t now = 1000;
  auto seated = [](agent_grants::AgentGrant g, json::Value seat) {
    g.extra.push_back("seat", std::move(seat));
    return g;
  };
  std::vector<agent_grants::AgentGrant> grants = {
      seated(grant("a", {}, {}), "seat-1"),
      seated(grant("b", {}, {}, now + 60), "seat-2"),
      seated(grant("c", {}, {}, now), "seat-3"),
      seated(grant("d", {}, {}, std::nullopt, 10), "seat-4"),
      seated(grant("e", {}, {}), 7),
      grant("f", {}, {}),
  };
  // Grants a and b count. c expires exactly at now, d is revoked, the seat of e is a number and f
  // has none.
  EXPECT_EQ(agent_grants::count_live_seat_grants(grants, 0, now), 2u);
  EXPECT_EQ(agent_grants::count_live_seat_grants(grants, 5, now), 7u);
}

}  // namespace
}  // namespace rez

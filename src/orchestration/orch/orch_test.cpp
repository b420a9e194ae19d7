/*
 * Checks how a request for parallel work, a seat's activity and a tier name are turned into plain
 * values. Each test runs a table of rows through one function and compares the results field by
 * field, so a new rule is mostly a new row. The row's name, state or tier is printed with a
 * failure to show which row broke.
 */
#include "orchestration/orch/orch.hpp"

#include <gtest/gtest.h>

namespace rez::orch {
namespace {

// The cap is held between 1 and 5. An economy request keeps its team or workflow when the speed is
// fast; otherwise the seat runs alone and the warning says why. Blanks around the kind and speed
// are ignored, but case counts: "Team" is an unknown kind and runs alone without a warning.
TEST(SeatParallelism, CapsTeamsAndTheEconomyRule) {
  struct Case {
    const char* name;
    // The second value is the wanted team size, the fifth the cap before it is limited, and the
    // last the quality flag.
    ParallelRequest in;
    std::uint8_t kind;
    std::uint32_t cap, team_mode, team_size;
    std::optional<std::string> warning;
  } cases[] = {
      {"0 gives cap 1", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, false}, kSingle, 1, 0, 0, {}},
      {"9 gives cap 5", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 9, false}, kSingle, 5, 0, 0, {}},
      {"economy team runs alone", {std::nullopt, 4, " team ", std::nullopt, 5, false}, kSingle, 5, 0, 0,
       "parallelism team is not allowed in an economy orchestration without speed: fast; the seat runs alone"},
      {"economy workflow runs alone", {std::nullopt, std::nullopt, "workflow", "slow", 2, false}, kSingle, 2, 0, 0,
       "parallelism workflow is not allowed in an economy orchestration without speed: fast; the seat runs alone"},
      {"fast team of min(size, cap)", {std::nullopt, 4, "team", " fast", 2, false}, kTeam, 2, 1, 2, {}},
      {"quality team of 4", {std::nullopt, 4, "team", std::nullopt, 5, true}, kTeam, 5, 1, 4, {}},
      {"no size: 3", {std::nullopt, std::nullopt, "team", "fast", 5, false}, kTeam, 5, 1, 3, {}},
      {"no size, cap 2: 2", {std::nullopt, std::nullopt, "team", "fast", 2, false}, kTeam, 2, 1, 2, {}},
      {"size 0 is 1", {std::nullopt, 0, "team", "fast", 3, false}, kTeam, 3, 1, 1, {}},
      {"fast workflow", {std::nullopt, 4, "workflow", "fast", 3, false}, kWorkflow, 3, 0, 0, {}},
      {"unknown kind", {std::nullopt, 4, "swarm", "fast", 3, false}, kSingle, 3, 0, 0, {}},
      {"Team is not team", {std::nullopt, 4, "Team", "fast", 3, false}, kSingle, 3, 0, 0, {}},
  };
  for (const auto& c : cases) {
    // The team size follows the cap: size 4 under cap 2 gives 2, and under cap 5 it stays 4. No
    // size counts as 3, cut to 2 under cap 2, and size 0 is raised to 1.
    const SeatParallelism p = seat_parallelism(c.in);
    EXPECT_EQ(p.kind, c.kind) << c.name;
    EXPECT_EQ(p.cap, c.cap) << c.name;
    EXPECT_EQ(p.team_mode, c.team_mode) << c.name;
    EXPECT_EQ(p.team_size, c.team_size) << c.name;
    EXPECT_EQ(p.warning, c.warning) << c.name;
  }
  // No parallelism is asked for here, yet model, speed and quality must still come through.
  ParallelRequest r;
  r.model = "m1";
  r.speed = "fast";
  r.quality = true;
  const SeatParallelism p = seat_parallelism(r);
  EXPECT_EQ(p.model, "m1");
  EXPECT_TRUE(p.fast);
  EXPECT_TRUE(p.quality);
}

TEST(NodeActivity, FromTheSeatStateAndTheHookRecord) {
  using S = agent_state::SeatState;
  // The last activity is the newest of all the recorded times: of 100, 50, 300 and 200 it is 300.
  const HookRecord quiet{100, {50, 300, 200}, 0b100};
  // With no times in the list, the record's first value, 400, is the last activity.
  const HookRecord running{400, {}, 0b01};
  struct Case {
    S state;
    std::optional<HookRecord> hook;
    bool busy;
    std::uint8_t code;
    std::uint64_t last;
    bool idle;
  } cases[] = {
      {S::Idle, std::nullopt, false, 1, 0, false},
      {S::Working, std::nullopt, false, 2, 0, false},
      {S::Blocked, std::nullopt, false, 3, 0, false},
      {S::Done, std::nullopt, false, 1, 0, false},
      {S::Unknown, std::nullopt, false, 0, 0, false},
      {S::Idle, quiet, false, 1, 300, true},
      {S::Working, running, false, 2, 400, false},
      {S::Idle, HookRecord{10, {}, 0b10}, false, 1, 10, false},
      {S::Idle, quiet, true, 2, 300, false},  // busy wins
      {S::Blocked, std::nullopt, true, 2, 0, false},
  };
  for (const auto& c : cases) {
    // A busy node gives code 2 and is not idle, whatever the seat state says. The last activity
    // still comes from the hook record, and is 0 without one.
    const NodeActivity a = node_activity(c.state, c.hook, c.busy);
    EXPECT_EQ(a.code, c.code) << static_cast<int>(c.state) << " busy " << c.busy;
    EXPECT_EQ(a.last_activity, c.last) << static_cast<int>(c.state);
    EXPECT_EQ(a.idle, c.idle) << static_cast<int>(c.state);
  }
}

// A name of one of the known families with a two-part number gets a prefix and dashes for dots.
// The name of another family, or one with a three-part number, comes back unchanged, and a tier
// that is not in the table gives none.
TEST(TierModel, LooksTheTierUpExactly) {
  tiers::TierTable table;
  table["light"].model = "haiku-5.5";
  table["heavy"].model = "opus-5.10";
  table["other"].model = "gpt-5.5";
  table["odd"].model = "sonnet-5.5.1";
  struct Case {
    const char* tier;
    std::optional<std::string> model;
  } cases[] = {
      {"light", "claude-haiku-5-5"}, {"heavy", "claude-opus-5-10"}, {"other", "gpt-5.5"},
      {"odd", "sonnet-5.5.1"},       {"Light", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tier_model(table, c.tier), c.model) << c.tier;
}

}  // namespace
}  // namespace rez::orch

/*
 * Checks the lifetime of a seat's grant as read from the environment, and the choice of the grant
 * to narrow from. The second test fills a grant store with two live grants and a revoked one, then
 * runs a table of callers through resolve_grant.
 */
#include "base/env/env.hpp"
#include "governance/grants/grants.hpp"

#include <gtest/gtest.h>

#include "governance/agent_grants/store.hpp"
#include "base/testing/testing.hpp"

namespace rez {
namespace {

TEST(SeatGrantTtl, HeldToADay) {
  // Numbers outside 60 to 86400 go to the nearer end, so 30 gives 60 and 172800 gives 86400. Text
  // that is no number, such as "1h" or "+", gives the full day.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"30", 60}, {"172800", 86400}, {" 3600 ", 3600}, {"1h", 86400}, {"", 86400}, {"-5", 60},
      {"+", 86400}, {"+900", 900}, {"99999999999999999999999", 86400},
  };
  for (auto [text, want] : cases) {
    rez::env::set_process("REZ_SEAT_GRANT_TTL_SECS", text);
    EXPECT_EQ(rez::agent_grants::seat_grant_ttl_secs(), want) << text;
  }
  // The variable belongs to the whole process, so it is removed for later tests; the unset case is
  // checked on the way.
  rez::env::unset_process("REZ_SEAT_GRANT_TTL_SECS");
  EXPECT_EQ(rez::agent_grants::seat_grant_ttl_secs(), 86400);
}

TEST(ResolveGrant, PicksAndChecksTheGrantToNarrowFrom) {
  testing::TempDir dir;
  // Must come before the first mint, so that the grants go to the temporary folder.
  rez::env::set_process("XDG_CONFIG_HOME", dir.path().c_str());
  auto lead = *agent_grants::mint_plain("lead1", {"agents"}, {"p1"}, 3600, {});
  auto other = *agent_grants::mint_plain("lead2", {"agents"}, {"*"}, 3600, {});
  auto gone = *agent_grants::mint_plain("lead3", {"agents"}, {"*"}, 3600, {});
  // The revoked grant is asked for twice below, by its agent name and by its id.
  ASSERT_TRUE(agent_grants::revoke(gone.grant.id));
  using C = grants::Caller;
  // The rows that set several sources show the order: an explicit id wins over the caller's grant,
  // and that over the agent name.
  struct Case {
    std::optional<C> caller;
    std::optional<std::string> explicit_id, project;
    std::string want;  // the grant's id, "" for none, else the refusal
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {C{"  ", {}, {}}, std::nullopt, std::nullopt, ""},
      {C{"lead1", {}, {}}, std::nullopt, "p1", lead.grant.id},
      {C{"lead1", {}, other.grant.id}, std::nullopt, std::nullopt, other.grant.id},
      {C{"lead1", {}, other.grant.id}, lead.grant.id, std::nullopt, lead.grant.id},
      {C{"lead1", {}, {}}, std::nullopt, "p2", "the grant of agent 'lead1' does not reach project 'p2'"},
      {C{"Ghost", {}, {}}, std::nullopt, std::nullopt, "'Ghost' is not a usable agent name."},
      {C{"ghost", {}, {}}, std::nullopt, std::nullopt,
       "agent 'ghost' has no live grant on this Rez, so there is nothing to narrow a seat's grant from; the seat is "
       "not started with the owner's token instead"},
      {C{"lead3", {}, {}}, std::nullopt, std::nullopt, "agent 'lead3' has no live grant"},
      {C{{}, {}, gone.grant.id}, std::nullopt, std::nullopt, "the grant this request carries is no longer valid"},
      {std::nullopt, "000000000000", std::nullopt, "the grant this request carries is no longer valid"},
  };
  for (const auto& c : cases) {
    auto r = grants::resolve_grant(c.caller, c.explicit_id, c.project);
    std::string got = !r ? r.error().message : (*r ? (*r)->grant.id : "");
    // A row may give only the start of a long sentence. Every text starts with "", so the second
    // half makes an empty want match only an empty result.
    EXPECT_TRUE(got.starts_with(c.want) && (c.want.empty() == got.empty())) << got << " / " << c.want;
  }
}

}  // namespace
}  // namespace rez

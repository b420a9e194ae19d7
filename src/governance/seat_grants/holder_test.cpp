/*
 * Checks that a given grant name beats the agent header, that a hook's session comes from its
 * body, and that sessions are compared before terminals.
 */
#include <gtest/gtest.h>

#include "governance/seat_grants/caller.hpp"
#include "net/http/http.hpp"

namespace rez {
namespace {

using seat_grants::Who;

http::Headers headers(std::vector<std::pair<std::string, std::string>> list) {
  http::Headers h;
  for (auto& [k, v] : list) h.add(k, v);
  return h;
}

TEST(CallerIdentity, AGrantsNameOverridesTheHeaderAndHooksCarryTheirSession) {
  EXPECT_EQ(seat_grants::caller_from_headers(headers({{"x-rez-agent", "w9"}}), "w2"), (Who{.seat = "w2"}));
  auto hook = seat_grants::hook_caller(headers({{"x-rez-seat", "Any Name"}, {"x-rez-tab", "t"}}),
                                       json::Object{{"session_id", " s1 "}});
  EXPECT_EQ(hook, (Who{.seat = "Any Name", .session = "s1", .tab = "t"}));
  // A body that is a bare string has no session_id member, so the identity stays empty.
  EXPECT_EQ(seat_grants::hook_caller(headers({}), json::Value("s1")), Who{});
  // Equal sessions settle it although the terminals differ; the terminal counts only when one side
  // lacks a session, as on the next line.
  EXPECT_TRUE(seat_grants::same_session(Who{.session = "x", .terminal = "t1"}, Who{.session = "x", .terminal = "t2"}));
  EXPECT_TRUE(seat_grants::same_session(Who{.terminal = "t1"}, Who{.session = "x", .terminal = "t1"}));
  EXPECT_FALSE(seat_grants::same_session(Who{.seat = "a"}, Who{.seat = "a"}));
}

}  // namespace
}  // namespace rez

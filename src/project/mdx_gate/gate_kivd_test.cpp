// The record gate on the real program, with the checker the composition
// puts in its slot: an agent's record body that is not valid MDX is refused
// with the checker's own problems; the window's same write is saved.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace rez::mdx_gate {
namespace {

namespace kf = rez::kivd_fixture;

TEST(MdxGateOnKivd, AnAgentsBodyMeetsTheRealCheckAndTheWindowsDoesNot) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const std::string tc = s.terminal_credential();
  ASSERT_FALSE(tc.empty());
  const std::string body = R"({"title":"t","body":"<Calout/> ok"})";

  const kf::Answer refused = kf::call_as(s.port, tc, "POST", "/api/projects/p1/c/tasks", body, "cli");
  ASSERT_EQ(refused.status, 422u) << refused.body;
  const json::Value v = refused.json();
  EXPECT_TRUE(kf::str(v, "error").starts_with(
      "the record's body is not valid MDX (1 problem; first 1:1 unknown component `Calout`, did you mean `Callout`?)"))
      << refused.body;
  const json::Value& problems = kf::member(kf::member(v, "mdx"), "problems");
  ASSERT_TRUE(problems.is_array() && !problems.as_array().empty()) << refused.body;
  const json::Value& first = problems.as_array()[0];
  EXPECT_EQ(kf::str(first, "rule"), "unknown-component");
  EXPECT_EQ(kf::str(first, "fix"), "write `Callout`");
  EXPECT_EQ(kf::str(first, "field"), "body");
  // The terminal credential saying it is the window is still a tool.
  EXPECT_EQ(kf::call_as(s.port, tc, "POST", "/api/projects/p1/c/tasks", body, "ui").status, 422u);

  const auto saved = kf::call(s.port, "POST", "/api/projects/p1/c/tasks", body, "ui");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200u) << saved->body;
  EXPECT_TRUE(kf::member(saved->json(), "mdx").is_null()) << saved->body;
}

}  // namespace
}  // namespace rez::mdx_gate

// The capture decision: events, keys and the per-session throttle.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "memory/dodezidov_hooks/dodezidov_hooks.hpp"

namespace dh = rez::dodezidov_hooks;

namespace {

// Checks two rules without an engine or a workspace: which payloads ask for a capture, and how
// often a session may be captured. The throttle state is shared by the whole process, so its test
// clears it first and passes its own times instead of waiting.
TEST(DodezidovHooksRules, EventsThatCallForACapture) {
  struct Case {
    const char* payload;
    const char* event;  // null: none
  } cases[] = {
      {R"({"hook_event_name":"Stop"})", "Stop"},
      {R"({"hookEventName":"SessionEnd"})", "SessionEnd"},
      {R"({"hook_event_name":"  ","hookEventName":"Stop"})", "Stop"},
      {R"({"hook_event_name":"PostCompact","trigger":"manual"})", "PostCompact"},
      {R"({"hook_event_name":"PostCompact","trigger":"auto"})", nullptr},
      {R"({"hook_event_name":"PostCompact"})", nullptr},
      {R"({"hook_event_name":"stop"})", nullptr},
      {R"({"hook_event_name":"PreToolUse"})", nullptr},
      {R"([])", nullptr},
  };
  for (const auto& c : cases) {
    auto v = rez::json::parse(c.payload);
    ASSERT_TRUE(v);
    auto got = dh::capture_event(*v);
    if (c.event)
      EXPECT_EQ(got, std::optional<std::string>(c.event)) << c.payload;
    else
      EXPECT_FALSE(got) << c.payload;
  }
}

TEST(DodezidovHooksRules, ASessionIsCapturedOncePerTwoMinutesUnlessItEnds) {
  dh::forget_sessions();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(dh::should_capture("s1", false, t0));
  EXPECT_FALSE(dh::should_capture("s1", false, t0 + std::chrono::seconds(30)));
  EXPECT_TRUE(dh::should_capture("s1", true, t0 + std::chrono::seconds(30)));
  // The session end at 30 s moved the mark, so 149 s is 119 s later and refused, while 150 s is
  // exactly 120 s later and accepted.
  EXPECT_FALSE(dh::should_capture("s1", false, t0 + std::chrono::seconds(149)));
  EXPECT_TRUE(dh::should_capture("s1", false, t0 + std::chrono::seconds(150)));
  EXPECT_TRUE(dh::should_capture("s2", false, t0));
  // Past 500 sessions the oldest is forgotten and captures again.
  for (int i = 0; i < 500; ++i) (void)dh::should_capture("x" + std::to_string(i), false, t0);
  // One second after the last capture this would be refused if "s1" were still remembered; "s2"
  // and the 500 new sessions have pushed it out.
  EXPECT_TRUE(dh::should_capture("s1", false, t0 + std::chrono::seconds(151)));
}

}  // namespace

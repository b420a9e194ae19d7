// The feedback log through the real kivd: entries numbered by their place,
// the author "ai" unless given, the refusal of a body without text.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace kf = kivd_fixture;

// Works on one served project from start to end, so the expected numbers depend on the order of
// the calls.
TEST(FeedbackOverHttp, AppendedNumberedAndRefused) {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto first = s.call("POST", "/api/projects/p1/feedback", R"({"text":"too slow"})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value f = kf::member(first.json(), "feedback");
  EXPECT_EQ(kf::str(f, "id"), "fb_001");
  EXPECT_EQ(kf::str(f, "author"), "ai");
  // A step that was not given is left out of the entry altogether, not written as null.
  EXPECT_EQ(f.find("stepId"), nullptr);
  EXPECT_NE(f.find("createdAt"), nullptr);
  // Adds entries 2 to 12. Their text is empty yet accepted: only a body lacking the key is
  // refused, as the 422 below shows.
  for (int i = 2; i <= 12; ++i)
    ASSERT_EQ(s.call("POST", "/api/projects/p1/feedback", R"({"text":"","author":"ada","stepId":"s1"})").status, 200u);
  const json::Value twelfth = kf::member(
      s.call("POST", "/api/projects/p1/feedback", R"({"text":"x","blockId":"b1"})").json(), "feedback");
  // 1 + 11 + 1 entries make this the thirteenth, its number padded to three digits.
  EXPECT_EQ(kf::str(twelfth, "id"), "fb_013");
  EXPECT_EQ(kf::str(twelfth, "blockId"), "b1");
  EXPECT_EQ(s.call("POST", "/api/projects/p1/feedback", R"({"author":"ada"})").status, 422u) << "no text";
  const json::Value state = kf::member(s.call("GET", "/api/projects/p1/state").json(), "state");
  // Still 13, so the refused body added nothing.
  EXPECT_EQ(kf::member(state, "feedback").as_array().size(), 13u);
}

}  // namespace
}  // namespace rez

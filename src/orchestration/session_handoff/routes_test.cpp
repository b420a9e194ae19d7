// The settings routes through the real control plane in this process.
#include <gtest/gtest.h>

#include "orchestration/session_handoff_fresh/catalog.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "app/control_plane/in_process.hpp"

namespace {

using rez::control_plane::InProcess;
namespace json = rez::json;

// Compared with the written JSON as text, so the order of the members counts as well as their
// values.
const char* kDefaults =
    R"({"percent":50,"perTier":{},"window":200000,"agents":"auto","people":"offer","preCompact":true,"waitSecs":180,)"
    R"("leadMargin":5,"leadWaitSecs":900,"leadMinGrowth":15,"leadMinSecs":600})";

// Gives the member as JSON text, so true reads "true" and an empty list "[]"; "(none)" stands for
// a missing member and is not valid JSON, so no real value can equal it.
std::string member_session_handoff_routes(const InProcess::Answer& a, const char* key) {
  auto v = a.json();
  const json::Value* m = v.find(key);
  return m ? json::write(*m) : "(none)";
}

TEST(HandoffSettingsRoutes, GetPutAndRefusals) {
  InProcess plane;
  auto got = plane.call("GET", "/api/ai/handoff");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(member_session_handoff_routes(got, "stored"), "false");
  EXPECT_EQ(member_session_handoff_routes(got, "settings"), kDefaults);
  EXPECT_EQ(member_session_handoff_routes(got, "defaults"), kDefaults);
  EXPECT_EQ(member_session_handoff_routes(got, "recent"), "[]");
  EXPECT_EQ(member_session_handoff_routes(got, "running"), "[]");

  // Refused: nothing is stored.
  struct Refused {
    const char* body;
    // 0 leaves the exact status open: the loop then asks just for 400 or above and for the
    // offending key somewhere in the body.
    std::uint16_t status;
    const char* part;
  } refused[] = {
      {R"({"settings":{"percent":96}})", 400, R"({"error":"ai.handoff.percent: 96 is not a percent from 1 to 95"})"},
      {R"({"settings":{"agents":"offer"}})", 400, "nobody is there to take an offer"},
      {R"({"settings":{"leadWaitSec":60}})", 0, "leadWaitSec"},
      {R"({"setting":{}})", 0, "setting"},
  };
  for (const auto& r : refused) {
    auto a = plane.call("PUT", "/api/ai/handoff", r.body);
    if (r.status) EXPECT_EQ(a.status, r.status) << r.body;
    EXPECT_GE(a.status, 400) << r.body;
    EXPECT_NE(a.body.find(r.part), std::string::npos) << r.body << " -> " << a.body;
  }
  EXPECT_EQ(member_session_handoff_routes(plane.call("GET", "/api/ai/handoff"), "stored"), "false");

  // The put below names two settings, percent 40 and heavy 70; the others come back filled with
  // their defaults, such as window 200000 and waitSecs 180.
  const std::string stored =
      R"({"percent":40,"perTier":{"heavy":70},"window":200000,"agents":"auto","people":"offer","preCompact":true,)"
      R"("waitSecs":180,"leadMargin":5,"leadWaitSecs":900,"leadMinGrowth":15,"leadMinSecs":600})";
  // The second round puts the same settings over the stored ones and must give the very same
  // answer.
  for (int twice = 0; twice < 2; ++twice) {
    auto put = plane.call("PUT", "/api/ai/handoff", R"({"settings":{"percent":40,"perTier":{"heavy":70}}})");
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.body, std::string(R"({"ok":true,"settings":)") + stored + "}");
  }
  got = plane.call("GET", "/api/ai/handoff");
  EXPECT_EQ(member_session_handoff_routes(got, "settings"), stored);
  EXPECT_EQ(member_session_handoff_routes(got, "stored"), "true");

  // null restores the defaults.
  auto cleared = plane.call("PUT", "/api/ai/handoff", R"({"settings":null})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(member_session_handoff_routes(cleared, "settings"), kDefaults);
  // `settings` can't tell cleared from stored defaults, as both read alike; `stored` shows that
  // the document holds none of its own.
  EXPECT_EQ(member_session_handoff_routes(plane.call("GET", "/api/ai/handoff"), "stored"), "false");
}

TEST(HandoffSettingsRoutes, RecentListsTheCatalogNewestFirst) {
  InProcess plane;
  // Entries 0 to 54 are appended, five more than the route asks for. Newest first with a limit of
  // 50 puts 54 in front and leaves out 0 to 4.
  for (int i = 0; i < 55; ++i) rez::session_handoff_fresh::catalog_append(plane.root(), json::Object{{"n", i}});
  auto v = plane.call("GET", "/api/ai/handoff").json();
  // `recent` refers into `v`, so the parsed answer has to stay in a variable while the list is
  // read.
  const auto& recent = v.find("recent")->as_array();
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(json::write(recent.front()), R"({"n":54})");
}

}  // namespace

// GET /api/projects/:id/state on the real kivd over HTTP: a new layout v2
// project's default state, what a state.json another program wrote says
// (this machine's trust ignored and warned of once), the rezdev save seen at
// once, and an unknown project.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  if (const auto* o = v.get_object())
    for (const auto& m : *o) keys.push_back(m.first);
  return keys;
}

TEST(StateRouteKivd, DefaultsWhatAnotherProgramWroteAndUnknownProjects) {
  REZ_NEED_REZDEV();
  kf::Served s({{"REZ_STORE_IDS", "counter"}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  const auto root = s.home.root();
  ASSERT_TRUE(std::filesystem::exists(root / "p1/rez.json")) << "a new project is a layout v2 project";

  auto fresh = s.call("GET", "/api/projects/p1/state");
  ASSERT_EQ(fresh.status, 200u) << fresh.body;
  const json::Value a = fresh.json();
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"state", "stepCount", "currentStep", "currentStepId",
                                                   "currentStepTitle", "openPrompts", "lane"}));
  EXPECT_EQ(json::write(kf::member(a, "state")),
            R"({"currentStep":0,"checks":{},"verdicts":{},"acceptance":{},"purchased":{},"feedback":[],"prompts":[],"updatedAt":""})");
  EXPECT_EQ(kf::str(a, "lane"), "full");
  EXPECT_EQ(kf::num(a, "currentStep"), 0);

  // Another program writes state.json: the next read sees it; trust is this
  // machine's only, so the key is ignored and warned of once.
  rez::testing::write_file(root / "p1/state.json", R"({"currentStep":7,"lane":"fast","trustCommands":true})");
  for (int i = 0; i < 2; ++i) {
    auto r = s.call("GET", "/api/projects/p1/state");
    ASSERT_EQ(r.status, 200u) << r.body;
    const json::Value v = r.json();
    EXPECT_EQ(kf::num(v, "currentStep"), 7) << i;
    EXPECT_TRUE(kf::member(v, "currentStepId").is_null()) << r.body;
    EXPECT_TRUE(kf::member(v, "currentStepTitle").is_null()) << r.body;
    EXPECT_EQ(kf::str(v, "lane"), "fast");
    EXPECT_EQ(kf::member(v, "state").find("trustCommands"), nullptr) << r.body;
  }
  const json::Value logged = s.call("GET", "/api/logs?scope=state&level=warn&limit=2000").json();
  const auto& entries = kf::member(logged, "entries");
  ASSERT_TRUE(entries.is_array()) << json::write(logged);
  ASSERT_EQ(entries.as_array().size(), 1u) << json::write(logged);
  EXPECT_EQ(kf::str(entries.as_array()[0], "message"),
            "p1/state.json says trustCommands: true. Command trust is granted on this machine only (POST "
            "/api/projects/p1/lane), so a layout v2 project ignores that key");

  // A save by rezdev: the trust it gives is this machine's, seen within a second.
  const auto saved = rez::testing::rezdev("state save " + root.string() + " p1",
                                          R"({"trustCommands":true,"stagesDone":["b","a"]})");
  ASSERT_EQ(saved.code, 0) << saved.err;
  const json::Value seen = s.poll(
      "/api/projects/p1/state",
      [](const json::Value& v) {
        const json::Value* t = kf::member(v, "state").find("trustCommands");
        return t && *t == json::Value(true);
      },
      std::chrono::seconds(1));
  const json::Value* trust = kf::member(seen, "state").find("trustCommands");
  ASSERT_TRUE(trust && *trust == json::Value(true)) << json::write(seen);
  EXPECT_EQ(json::write(*kf::member(seen, "state").find("stagesDone")), R"(["a","b"])") << json::write(seen);
  EXPECT_EQ(kf::num(seen, "currentStep"), 0);

  auto nope = s.call("GET", "/api/projects/nope/state");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(nope.body, R"({"error":"no such project: nope"})");
}

}  // namespace

// The charter and verification views on the real program, and the charter
// reaching a started seat's instructions. The agent programs cannot run
// here: the seats' fake agent stands in for claude, first on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace fs = std::filesystem;
namespace json = rez::json;

namespace {

// Members are set up in the order they stand: the temporary folder, the fake agent installed in
// it, then the served program whose PATH is built from bin. Moving s above bin would hand it an
// unset path. The constructor uses EXPECT because a fatal gtest assertion cannot be used in a
// constructor, so a failed setup is reported and the test goes on.
struct CharterProject {
  rez::testing::TempDir w;
  fs::path bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}, {"PATH", fa::path_with(bin)}}};
  fs::path p1() const { return s.home.root() / "p1"; }
  CharterProject() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    auto made = s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})");
    EXPECT_EQ(made.status, 200u) << made.body;
    EXPECT_EQ(rez::testing::run_shell("git -C '" + p1().string() + "' init -q").code, 0);
    rez::testing::write_file(s.home.dir / "home" / ".claude.json", R"({"projects":{}})");
  }
  // A record written by the person at the window.
  kf::Answer add(const std::string& body) const {
    // Calls kf::call directly with "ui" as its last argument instead of going through s.call. An
    // absent answer becomes a default Answer, so the empty optional is not dereferenced.
    auto a = kf::call(s.port, "POST", "/api/projects/p1/c/charter", body, "ui");
    return a ? *a : kf::Answer{};
  }
};

}  // namespace

TEST(CharterOnKivd, ComposesApprovedRecordsAndHandsThemToSeats) {
  CharterProject t;
  auto empty = t.s.call("GET", "/api/projects/p1/charter");
  ASSERT_EQ(empty.status, 200u) << empty.body;
  // A project that has the collection but no records still answers 200. The approved flag needs at
  // least one record, so it is false here, and byKind is an empty object, not a row of zeros.
  EXPECT_EQ(empty.body, R"({"markdown":"","counts":{"total":0,"approved":0,"byKind":{}},"approved":false})");

  auto a = t.add(R"({"title":"Help users","fields":{"kind":"purpose","body":"Make it easy.","status":"approved"}})");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto b = t.add(R"({"title":"Tests","fields":{"kind":"dod","body":"All green.","status":"proposed"}})");
  ASSERT_EQ(b.status, 200u) << b.body;
  auto got = t.s.call("GET", "/api/projects/p1/charter");
  ASSERT_EQ(got.status, 200u) << got.body;
  // One of the two records is approved, so the purpose alone reaches the text and byKind. The
  // proposed one still raises total to 2, which keeps the overall flag false.
  EXPECT_EQ(got.body, R"({"markdown":"### Purpose\n\n- Help users — Make it easy.",)"
                      R"("counts":{"total":2,"approved":1,"byKind":{"purpose":1}},"approved":false})");

  auto nope = t.s.call("GET", "/api/projects/nope/charter");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(kf::str(nope.json(), "error"), "no such project: nope");

  // A seat started now gets the approved charter in its instructions.
  auto started =
      t.s.call("POST", "/api/agents", R"({"name":"w1","profile":"claude","projectId":"p1","timeoutMs":5000})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const std::string md = rez::testing::read_file(t.p1() / ".rez" / "agents" / "w1.md");
  // The newlines on both sides are part of the check: the heading must stand on a line of its own
  // and the entry must end its line.
  EXPECT_NE(md.find("\n## Charter\n\n### Purpose\n\n- Help users — Make it easy.\n"), std::string::npos) << md;
  // The proposed record's title must not reach the agent.
  EXPECT_EQ(md.find("Tests"), std::string::npos) << md;
  (void)t.s.call("DELETE", "/api/agents/w1");
}

TEST(CharterOnKivd, VerifyReportsFloorsAndMeasurements) {
  CharterProject t;
  auto v = t.s.call("GET", "/api/projects/p1/verify");
  ASSERT_EQ(v.status, 200u) << v.body;
  const json::Value j = v.json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.as_object()) keys.push_back(k);
  // Keys are compared as a list, so an added, missing or moved key in the answer fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"a11y", "perf", "floors", "a11yFloorFails", "pass", "axe"}));
  EXPECT_EQ(kf::str(j, "axe"), "4.10.3");
  // Nothing has been measured in a fresh project, so both measurements are there but null.
  EXPECT_TRUE(j.find("a11y")->is_null());
  EXPECT_TRUE(j.find("perf")->is_null());
  auto nope = t.s.call("GET", "/api/projects/nope/verify");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(kf::str(nope.json(), "error"), "no such project: nope");
}

// The general type brings no charter collection, while the coding type used above does. The
// sentence is spelled out, not taken from kNoCollection, so a change to that constant shows up
// here.
TEST(CharterOnKivd, AProjectWithoutTheCollectionIsToldHowToDeclareIt) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"g1","title":"G1","typeId":"general"})").status, 200u);
  auto got = s.call("GET", "/api/projects/g1/charter");
  EXPECT_EQ(got.status, 404u) << got.body;
  EXPECT_EQ(kf::str(got.json(), "error"),
            "this project declares no `charter` collection — apply the coding preset (POST "
            "/api/projects/:id/layout/preset) or declare one with PATCH /api/projects/:id/collections");
}

// The catalogue route and the re-materialization after a project's switch,
// through the real control plane in this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "seats/materialize/run.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"

namespace rez::materialize {
namespace {

namespace fs = std::filesystem;

TEST(McpServersRoute, CatalogueAndAProjectsSwitches) {
  control_plane::InProcess plane;
  rez::testing::write_file(plane.root() / "p1" / "project.json",
                           R"({"meta":{"id":"p1","title":"P1"},"ai":{"skills":[],"mcp":["rez","graphify"]}})");
  auto all = plane.call("GET", "/api/mcp-servers");
  ASSERT_EQ(all.status, 200u) << all.body;
  const json::Value doc = all.json();
  const json::Array rows = doc.find("servers")->as_array();
  ASSERT_GE(rows.size(), 5u);
  const char* first[] = {"rez", "dart", "convex", "graphify", "supabase-local"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rows[i].find("id")->as_string(), first[i]);
    EXPECT_FALSE(rows[i].find("enabled"));
  }
  EXPECT_EQ(rows[1].find("source")->as_string(), "bundled");

  const json::Value seen = plane.call("GET", "/api/mcp-servers?projectId=p1").json();
  const json::Array mine = seen.find("servers")->as_array();
  EXPECT_TRUE(mine[0].find("enabled")->as_bool());
  EXPECT_FALSE(mine[1].find("enabled")->as_bool());
  EXPECT_TRUE(mine[3].find("enabled")->as_bool());
  EXPECT_EQ(plane.call("GET", "/api/mcp-servers?projectId=nope").status, 404u);
  // The project scope is decoded as the route's record: a repeated key is
  // refused before the catalogue is read, a key of another spelling is
  // passed over and the catalogue is the machine-wide one.
  auto twice = plane.call("GET", "/api/mcp-servers?projectId=p1&projectId=p1");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `projectId`");
  const json::Value lower = plane.call("GET", "/api/mcp-servers?projectid=p1").json();
  EXPECT_FALSE(lower.find("servers")->as_array()[0].find("enabled"));
}

TEST(McpServersRoute, ASkillSwitchRefreshesAMaterializedProject) {
  control_plane::InProcess plane;
  const fs::path p1 = plane.root() / "p1";
  rez::testing::write_file(p1 / "project.json",
                           R"({"meta":{"id":"p1","title":"P1"},"ai":{"skills":["code-review"],"mcp":["rez"]}})");
  ASSERT_EQ(std::system(("git init -q '" + p1.string() + "'").c_str()), 0);

  // Never materialized: nothing to refresh.
  auto before = plane.call("POST", "/api/projects/p1/ai/skills", R"({"slug":"verify","enabled":true})");
  ASSERT_EQ(before.status, 200u) << before.body;
  EXPECT_TRUE(before.json().find("materialized")->is_null());
  EXPECT_FALSE(fs::exists(p1 / ".claude" / "skills" / "verify"));

  MaterializeRequest req;
  req.root = plane.root();
  req.project_id = "p1";
  req.workdir = p1;
  req.agent = "w1";
  ASSERT_TRUE(materialize_seat(req));
  ASSERT_TRUE(fs::exists(p1 / ".claude" / "skills" / "verify" / "SKILL.md"));

  auto off = plane.call("POST", "/api/projects/p1/ai/skills", R"({"slug":"verify","enabled":false})");
  ASSERT_EQ(off.status, 200u) << off.body;
  const json::Value report = off.json();
  const json::Value* m = report.find("materialized");
  ASSERT_TRUE(m && m->is_object()) << off.body;
  EXPECT_TRUE(m->find("warnings")->as_array().empty()) << off.body;
  EXPECT_FALSE(fs::exists(p1 / ".claude" / "skills" / "verify"));
  EXPECT_TRUE(fs::exists(p1 / ".claude" / "skills" / "code-review" / "SKILL.md"));
  // Not a launch: the seat's instructions file stays as the start left it.
  EXPECT_TRUE(fs::exists(p1 / ".rez" / "agents" / "w1.md"));
}

}  // namespace
}  // namespace rez::materialize

// GET /api/doc-format on the real program: the workspace's default, the
// project's own setting, a role's setting above both, and the refusals of a
// project or role that does not exist.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::doc_format {
namespace {

namespace kf = rez::kivd_fixture;

// The steps share one server and build on each other: the bare answer is read before any project
// or role exists, then the records are added, then the table reads them in combination.
TEST(DocFormatOnKivd, LevelsAndRefusals) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  auto plain = s.call("GET", "/api/doc-format");
  ASSERT_EQ(plain.status, 200u) << plain.body;
  // The whole body is compared as text, so member order counts, and so does the null that stands
  // for each level with nothing to say.
  EXPECT_EQ(plain.body,
            R"({"format":"mdx","source":"workspace","workspace":"mdx","project":null,"role":null,"space":null,)"
            R"("markdownOnly":["README.md","CLAUDE.md","AGENTS.md","SKILL.md","CHANGELOG.md","CONTRIBUTING.md",)"
            R"(".claude/agents/*.md","docs/**/*.md of a repository with its own .md tooling","memory notes"]})");
  // An empty parameter counts as one not given: given() in the route turns it into no value, so
  // the answer equals the bare one instead of refusing a project with an empty id.
  EXPECT_EQ(s.call("GET", "/api/doc-format?projectId=&roleId=").body, plain.body);

  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status / 100, 2u);
  // The spaces and the capital are deliberate: the setting is trimmed and lower-cased when parsed,
  // so the cases below expect "md" from p1.
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"docFormat":" Markdown "})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/agent-roles", R"({"id":"r1","label":"R","instructions":"Do.","docFormat":"mdx"})").status,
            200u);
  // r2 exists but sets no format, so with p1 the project decides and "role" is null; an unknown
  // role is refused instead.
  ASSERT_EQ(s.call("POST", "/api/agent-roles", R"({"id":"r2","label":"R2","instructions":"Do."})").status, 200u);

  struct Case {
    const char* query;
    unsigned status;
    const char* format;
    const char* source;
    const char* project;
    const char* role;
    const char* error;
  };
  // When both ids are unknown the project's sentence is expected, which pins that the project is
  // looked up before the role.
  const Case cases[] = {
      {"?projectId=p1", 200, "md", "project", "md", "null", ""},
      {"?projectId=p1&roleId=r1", 200, "mdx", "role", "md", "mdx", ""},
      {"?projectId=p1&roleId=r2", 200, "md", "project", "md", "null", ""},
      {"?roleId=r1", 200, "mdx", "role", "null", "mdx", ""},
      {"?projectId=nope", 404, "", "", "", "", "no such project: nope"},
      {"?projectId=nope&roleId=nope", 404, "", "", "", "", "no such project: nope"},
      {"?projectId=p1&roleId=nope", 404, "", "", "", "", "no such role: nope"},
  };
  for (const Case& c : cases) {
    auto a = s.call("GET", std::string("/api/doc-format") + c.query);
    ASSERT_EQ(a.status, c.status) << c.query << " " << a.body;
    const json::Value v = a.json();
    if (c.status != 200) {
      EXPECT_EQ(kf::str(v, "error"), c.error) << c.query;
      continue;
    }
    EXPECT_EQ(kf::str(v, "format"), c.format) << c.query;
    EXPECT_EQ(kf::str(v, "source"), c.source) << c.query;
    // The table's word null stands for JSON null and is compared bare; any other entry is wrapped
    // in quotes first, so md is compared with "md" as JSON writes it.
    EXPECT_EQ(json::write(kf::member(v, "project")), std::string(c.project) == "null" ? "null" : "\"" + std::string(c.project) + "\"") << c.query;
    EXPECT_EQ(json::write(kf::member(v, "role")), std::string(c.role) == "null" ? "null" : "\"" + std::string(c.role) + "\"") << c.query;
  }
  // p2 was never created here, so a lookup would have ended in 404; the 400 shows that a repeated
  // parameter is refused before any lookup.
  EXPECT_EQ(s.call("GET", "/api/doc-format?projectId=p1&projectId=p2").status, 400u);
}

// The space level: the selected workspace's own docFormat, else its type's,
// for a project shown in it; below the role, above the project.
TEST(DocFormatOnKivd, TheSelectedWorkspaceAndItsTypeDecideBelowTheRole) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  // These calls pass "ui" as the last argument, unlike the s.call ones. A call that yields no
  // answer becomes a default Answer, so nothing empty is dereferenced.
  const auto ui = [&](const std::string& method, const std::string& path, const std::string& body) {
    auto a = kf::call(s.port, method, path, body, "ui");
    return a ? *a : kf::Answer{};
  };
  for (const char* p : {"p1", "p2"})
    ASSERT_EQ(s.call("POST", "/api/projects", std::string(R"({"id":")") + p + R"(","title":"P"})").status / 100, 2u);
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"docFormat":"md"})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/agent-roles", R"({"id":"r1","label":"R","instructions":"Do.","docFormat":"mdx"})").status,
            200u);
  auto type = ui("POST", "/api/spaces/types", R"({"name":"Docs","overrides":{"docFormat":"md"}})");
  ASSERT_EQ(type.status, 201u) << type.body;
  const std::string t = kf::str(kf::member(type.json(), "type"), "id");
  // Only p2 is a member. p1 stays outside so that one case can show that the selected workspace
  // has no say over a project it does not show.
  auto made = ui("POST", "/api/spaces", R"({"name":"Work","typeId":")" + t + R"(","members":[{"projectId":"p2"}]})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const std::string work = kf::str(kf::member(made.json(), "space"), "id");

  struct Case {
    std::string own;  // the workspace's own overrides
    std::string selected, query, format, source, space;
  };
  // In the fourth row the role decides with mdx, yet "space" still reports md: each level's own
  // word is shown even when a higher one wins. In the last row no project is named, so the space
  // level stays null although Work is selected.
  const std::vector<Case> cases = {
      {"{}", "all", "?projectId=p2", "mdx", "workspace", "null"},
      {"{}", work, "?projectId=p2", "md", "spaceType", R"({"format":"md","source":"spaceType"})"},
      {R"({"docFormat":"mdx"})", work, "?projectId=p2", "mdx", "space", R"({"format":"mdx","source":"space"})"},
      {R"({"docFormat":"md"})", work, "?projectId=p2&roleId=r1", "mdx", "role", R"({"format":"md","source":"space"})"},
      {R"({"docFormat":"mdx"})", work, "?projectId=p1", "md", "project", "null"},  // p1 is not shown in Work
      {R"({"docFormat":"md"})", work, "", "mdx", "workspace", "null"},
  };
  for (const Case& c : cases) {
    // The server keeps both settings from one row to the next, so every row writes its own
    // overrides and selection before asking.
    ASSERT_EQ(ui("PUT", "/api/spaces/" + work + "/overrides", R"({"overrides":)" + c.own + "}").status, 200u);
    ASSERT_EQ(ui("PUT", "/api/spaces/selected", R"({"id":")" + c.selected + "\"}").status, 200u);
    auto a = s.call("GET", "/api/doc-format" + c.query);
    ASSERT_EQ(a.status, 200u) << a.body;
    const json::Value v = a.json();
    const std::string at = c.own + " " + c.selected + " " + c.query;
    EXPECT_EQ(kf::str(v, "format"), c.format) << at;
    EXPECT_EQ(kf::str(v, "source"), c.source) << at;
    EXPECT_EQ(json::write(kf::member(v, "space")), c.space) << at;
  }
}

}  // namespace
}  // namespace rez::doc_format

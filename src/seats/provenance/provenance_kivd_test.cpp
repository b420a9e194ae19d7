// Provenance on the real program: a project on a real git checkout with
// skills and MCP servers in the user's Claude files, the checkout and the
// materialization manifest.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "store/digest/digest.hpp"

namespace rez::provenance {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// Joins one field of every row, each followed by a space, so a single string comparison checks
// which rows there are, how many and in what order.
std::string origins_of(const json::Value& doc, std::string_view list, std::string_view key) {
  std::string out;
  for (const auto& row : kf::member(doc, list).as_array()) out += kf::str(row, key) + " ";
  return out;
}

TEST(ProvenanceKivd, SkillsMcpAndOneAgent) {
  testing::TempDir outside;
  // The checkout lies outside the served home, so the rows it gives cannot be mistaken for rows
  // from the user's own files.
  const fs::path repo = outside / "checkout";
  ASSERT_EQ(testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path home = s.home.dir / "home";
  // The name is quoted here and expected without its quotes below.
  testing::write_file(home / ".claude/skills/g1/SKILL.md", "---\nname: \"Global one\"\ndescription: gd\n---\n");
  // Three cases in one file: the number 3 among the arguments must be left out of the shown
  // command (npx -y pkg), the environment value must not reach the answer, and the entry under the
  // checkout's path turns off r2 for this project alone.
  testing::write_file(home / ".claude.json",
                      R"({"mcpServers":{"u1":{"command":"npx","args":["-y",3,"pkg"],"env":{"K":"secret"}}},)"
                      R"("projects":{")" + repo.string() + R"(":{"disabledMcpjsonServers":["r2"]}}})");
  testing::write_file(repo / ".mcp.json", R"({"mcpServers":{"r1":{"type":"sse","url":"http://127.0.0.1:9/s"},"r2":{"command":"x"}}})");
  // Turns on the servers of the checkout's .mcp.json; r2, disabled by name above, must still come
  // out as false.
  testing::write_file(repo / ".claude/settings.json", R"({"enableAllProjectMcpServers":true})");
  const std::string skill_text = "---\nname: m1\n---\nbody\n";
  testing::write_file(repo / ".claude/skills/m1/SKILL.md", skill_text);
  const std::string append = "# Worker w1\n";
  testing::write_file(repo / ".rez/agents/w1.md", append);
  const std::string skill_key = (repo / ".claude/skills/m1/SKILL.md").string();
  // The manifest maps an absolute path to the SHA-256 of what was written. The agent file's digest
  // fits its text, while the skill's is taken from another text, so one must match and the other
  // must not.
  testing::write_file(repo / ".rez/materialized.json",
                      R"({")" + (repo / ".rez/agents/w1.md").string() + R"(":")" + store::digest::sha256_hex(append) +
                          R"(",")" + skill_key + R"(":")" + store::digest::sha256_hex("edited") + R"("})");
  auto made = s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","folder":")" + repo.string() + R"("})");
  ASSERT_EQ(made.status, 200u) << made.body;

  auto sk = s.call("GET", "/api/projects/p1/provenance/skills");
  ASSERT_EQ(sk.status, 200u) << sk.body;
  const json::Value skills = sk.json();
  const std::string origins = origins_of(skills, "items", "origin");
  EXPECT_NE(origins.find("bank"), std::string::npos);
  // One search for the three names side by side also proves their order, and that no plugin row
  // stands between global and repo.
  EXPECT_NE(origins.find("global repo materialized"), std::string::npos) << origins;
  for (const auto& row : kf::member(skills, "items").as_array()) {
    if (kf::str(row, "origin") == "global") EXPECT_EQ(kf::str(row, "name"), "Global one");
    if (kf::str(row, "origin") == "materialized") EXPECT_EQ(*row.find("hashMatches"), json::Value(false));
  }
  // Roots name the places looked at, so plugin is listed here although it gave no item between
  // global and repo.
  EXPECT_EQ(origins_of(skills, "roots", "origin"), "bank global plugin repo materialized ");

  auto mc = s.call("GET", "/api/projects/p1/provenance/mcp");
  ASSERT_EQ(mc.status, 200u) << mc.body;
  EXPECT_EQ(mc.body.find("secret"), std::string::npos) << "no environment value in a row";
  std::string tail;
  const json::Value servers = mc.json();
  // Built-in and bundled servers are passed over, so the expected text depends only on the files
  // written above. A row without an enabled field, as u1's, shows a quoted dash.
  for (const auto& row : kf::member(servers, "items").as_array())
    if (kf::str(row, "origin") != "builtin" && kf::str(row, "origin") != "bundled")
      tail += kf::str(row, "name") + ":" + kf::str(row, "transport") + ":" + kf::str(row, "command") + ":" +
              json::write(row.find("enabled") ? *row.find("enabled") : json::Value("-")) + " ";
  EXPECT_EQ(tail, R"(u1:stdio:npx -y pkg:"-" r1:sse:<none>:true r2:stdio:x:false )");

  auto a = s.call("GET", "/api/projects/p1/provenance/agents/w1");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(*kf::member(a.json(), "appendFile").find("hashMatches"), json::Value(true));
  // w2 is a well-formed name without a file, which gives this sentence; W1 below fails the name
  // check and gets 400.
  EXPECT_EQ(s.call("GET", "/api/projects/p1/provenance/agents/w2").body,
            R"({"error":"this agent has not materialized in this project"})");
  EXPECT_EQ(s.call("GET", "/api/projects/p1/provenance/agents/W1").status, 400u);
  EXPECT_EQ(s.call("GET", "/api/projects/nope/provenance/skills").status, 404u);
  // An unknown project is named as such, not as an agent that never materialized.
  auto unknown = s.call("GET", "/api/projects/zz/provenance/agents/a1");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"no such project: zz"})");
}

}  // namespace
}  // namespace rez::provenance

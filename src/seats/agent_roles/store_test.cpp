// The role store on a real folder: seeding the built-in table, the save
// checks, deletion on record, and unedited built-in files following a new
// built-in text while edited ones stay.
#include <gtest/gtest.h>

#include <set>

#include "seats/agent_roles/agent_roles.hpp"
#include "project/mcp/mcp.hpp"
#include "governance/toolsets/toolsets.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/config/lookups.hpp"

namespace rez::agent_roles {
namespace {

TEST(RoleStore, TheBuiltInTablePassesItsOwnChecks) {
  const auto roles = builtin_roles();
  ASSERT_EQ(roles.size(), 33u);
  std::set<std::string> ids;
  std::size_t subagents = 0;
  for (const auto& r : roles) {
    ids.insert(r.id);
    EXPECT_TRUE(check_role(r)) << r.id << ": " << check_role(r).error().message;
    EXPECT_TRUE(r.instructions.starts_with("# ")) << r.id;
    EXPECT_TRUE(r.instructions.ends_with("\n")) << r.id;
    EXPECT_EQ(r.profile, "claude");
    EXPECT_TRUE(r.builtin);
    subagents += r.subagent;
  }
  EXPECT_EQ(ids.size(), 33u);
  EXPECT_EQ(subagents, 12u);
  EXPECT_EQ(roles.front().id, "planning-scoping");
  EXPECT_FALSE(roles[9].skills || roles[9].mcp || roles[9].tools) << "the orchestrator narrows nothing";
}

TEST(RoleStore, SeedSaveRemoveAndTheDeletionRecord) {
  testing::TempDir t;
  const fs::path dir = roles_dir(t.path());
  auto listed = list_roles(t.path());
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), 33u);
  auto seeded = json::parse(testing::read_file(dir / ".seeded.json"));
  ASSERT_TRUE(seeded && seeded->is_object());
  EXPECT_EQ(seeded->as_object().size(), 33u);

  struct Case {
    const char* role;
    const char* error;
  } bad[] = {
      {R"({"id":"r1","label":" ","profile":"claude","instructions":"x"})", "a role needs a label"},
      {R"({"id":"r1","label":"R","profile":"claude","instructions":"  "})",
       "a role needs instructions — the charter is what makes it a role"},
      {R"({"id":"r1","label":"R","profile":"Bad","instructions":"x"})",
       "'Bad' is not a terminal-profile id — lowercase letters, digits, '-' and '_'"},
      {R"({"id":"Worker","label":"R","profile":"claude","instructions":"x"})",
       "'Worker' is not a usable role id. Start with a lowercase letter, then lowercase letters, digits, '_' or '-', "
       "up to 32 characters — 'reviewer', 'worker'."},
  };
  for (const auto& c : bad) {
    auto r = json::read<Role>(c.role);
    ASSERT_TRUE(r) << c.role;
    auto ok = save(t.path(), *r);
    ASSERT_FALSE(ok) << c.role;
    EXPECT_EQ(ok.error().message, c.error);
  }
  Role tools_bad{.id = "r1", .label = "R", .profile = "claude", .instructions = "x"};
  tools_bad.tools = std::vector<std::string>{"core", "nope"};
  EXPECT_EQ(
      save(t.path(), tools_bad).error().message, "'nope' is not a tool set — known sets: " + [] {
        std::string s;
        for (const auto& id : toolsets::parse_builtin_catalogue()) s += (s.empty() ? "" : ", ") + id;
        return s;
      }());
  Role fine{.id = "r1", .label = "R", .profile = "claude", .instructions = "Do it."};
  fine.skills = std::vector<std::string>{};
  ASSERT_TRUE(save(t.path(), fine));
  EXPECT_EQ(find(t.path(), "r1")->skills, std::vector<std::string>{});

  EXPECT_EQ(remove(t.path(), "nope").error().message, "no such role: nope");
  EXPECT_FALSE(fs::exists(removed_path(t.path())));
  ASSERT_TRUE(remove(t.path(), "worker"));
  EXPECT_EQ(testing::read_file(removed_path(t.path())),
            "# Builtins deleted on purpose — seeding skips these.\n# Delete a line to have that one seeded again.\nworker\n");
  ASSERT_TRUE(list_roles(t.path()));
  EXPECT_FALSE(fs::exists(dir / "worker.json")) << "a deleted built-in is not seeded again";
  auto worker = builtin_roles()[11];
  ASSERT_TRUE(save(t.path(), worker));
  EXPECT_EQ(testing::read_file(removed_path(t.path())).find("\nworker"), std::string::npos);
  EXPECT_EQ(find(t.path(), "Worker").error().message.substr(0, 9), "'Worker' ");
}

TEST(RoleStore, UneditedFilesFollowTheBuiltInTextEditedOnesStay) {
  testing::TempDir t;
  ASSERT_TRUE(seed(t.path()));
  const fs::path dir = roles_dir(t.path());
  // An older built-in text recorded as seeded, and a file the person edited.
  auto older = json::parse(testing::read_file(dir / "tester.json"));
  older->as_object().set("instructions", json::Value("# Tester\n\nOld text.\n"));
  testing::write_file(dir / "tester.json", json::write_pretty(*older));
  auto seeded = json::parse(testing::read_file(dir / ".seeded.json"));
  const json::Value* tools = older->find("tools");
  seeded->as_object().set("tester", json::Value(content_digest("# Tester\n\nOld text.\n", *tools)));
  testing::write_file(dir / ".seeded.json", json::write_pretty(*seeded));
  auto edited = json::parse(testing::read_file(dir / "reviewer.json"));
  edited->as_object().set("instructions", json::Value("# Reviewer\n\nMine.\n"));
  edited->as_object().erase("tools");
  testing::write_file(dir / "reviewer.json", json::write_pretty(*edited));

  ASSERT_TRUE(seed(t.path()));
  EXPECT_EQ(find(t.path(), "tester")->instructions, builtin_roles()[13].instructions);
  auto reviewer = find(t.path(), "reviewer");
  EXPECT_EQ(reviewer->instructions, "# Reviewer\n\nMine.\n");
  EXPECT_EQ(reviewer->tools, builtin_roles()[12].tools) << "tool sets added to an older file";
}

}  // namespace
}  // namespace rez::agent_roles

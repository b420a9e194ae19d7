/*
 * Tests the model configured_model finds in a workspace.json on disk, and the JSON form of the
 * agent settings behind it. The second test writes and reads config::AgentsConfig in memory,
 * without a file.
 */
#include "terminals/agent_model/configured_model.hpp"

#include <gtest/gtest.h>

#include "base/json/record_fwd.hpp"
#include "base/testing/testing.hpp"
#include "project/config/workspace.hpp"

namespace rez {
namespace {

TEST(ConfiguredModel, FromTheWorkspaceDocument) {
  testing::TempDir root;
  testing::write_file(root / "workspace.json",
                      R"({"terminal":{"agents":{"permission":"ask","models":{"claude":"opus","codex":"bad model"}}}})");
  EXPECT_EQ(agent_cli::configured_model(root.path(), "claude"), "opus");
  EXPECT_EQ(agent_cli::configured_model(root.path(), "codex"), std::nullopt);  // refused by the model check
  EXPECT_EQ(agent_cli::configured_model(root.path(), "pi"), std::nullopt);
  testing::TempDir broken;
  testing::write_file(broken / "workspace.json", "{");
  EXPECT_EQ(agent_cli::configured_model(broken.path(), "claude"), std::nullopt);
}

}  // namespace
}  // namespace rez

namespace rez {
namespace {

TEST(AgentsConfigForm, KeysOmissionsAndOrder) {
  config::AgentsConfig a;
  a.permission = "ask";
  EXPECT_EQ(json::to_json(a), R"({"permission":"ask"})");
  // Entered as pi, then claude, but written as claude, then pi: the output follows the keys, not
  // the order of entry.
  a.per_agent = {{"pi", "skip"}, {"claude", "auto"}};
  a.default_agent = "claude";
  a.models = {{"codex", "o3"}};
  EXPECT_EQ(json::to_json(a),
            R"({"permission":"ask","perAgent":{"claude":"auto","pi":"skip"},"default":"claude","models":{"codex":"o3"}})");
  // An empty map or default agent is left out, while permission is written even at its default.
  EXPECT_EQ(json::to_json_pretty(config::AgentsConfig{}), "{\n  \"permission\": \"skip\"\n}");
  // The unknown key "extra" must not fail the read.
  auto read = json::read<config::AgentsConfig>(R"({"permission":"auto","extra":[1,2],"models":{"pi":"m"}})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->permission, "auto");
  EXPECT_EQ(read->models.at("pi"), "m");
}

}  // namespace
}  // namespace rez

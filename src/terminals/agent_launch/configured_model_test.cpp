/*
 * Tests configured_model against a workspace.json in a temporary folder: a stored model, a refused
 * one, an agent without an entry, and a document that does not parse.
 */
#include "terminals/agent_launch/configured_model.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez {
namespace {

TEST(ConfiguredModel, FromTheWorkspaceDocument) {
  testing::TempDir root;
  testing::write_file(root / "workspace.json",
                      R"({"terminal":{"agents":{"permission":"ask","models":{"claude":"opus","codex":"bad model"}}}})");
  EXPECT_EQ(agent_cli::configured_model(root.path(), "claude"), "opus");
  EXPECT_EQ(agent_cli::configured_model(root.path(), "codex"), std::nullopt);  // refused by the model check
  EXPECT_EQ(agent_cli::configured_model(root.path(), "pi"), std::nullopt);
  // Unreadable settings must give the same answer as an unset model.
  testing::TempDir broken;
  testing::write_file(broken / "workspace.json", "{");
  EXPECT_EQ(agent_cli::configured_model(broken.path(), "claude"), std::nullopt);
}

}  // namespace
}  // namespace rez

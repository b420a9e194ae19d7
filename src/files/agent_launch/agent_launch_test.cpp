#include "files/agent_launch/agent_launch.hpp"

#include <gtest/gtest.h>

namespace rez {
namespace {

TEST(AllowedVariant, ClampsToWhatThePersonAllows) {
  const std::map<std::string, std::string> per_agent{{"codex", "auto"}, {"gemini", "sometimes"}};
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"claude-yolo", "ask", "claude"},       // the default mode is below the variant's
      {"claude-yolo", "skip", "claude-yolo"},  // allowed as asked
      {"claude-auto", "auto", "claude-auto"},
      {"codex-yolo", "ask", "codex-auto"},  // the agent's own entry wins over the default
      {"gemini-yolo", "skip", "gemini"},    // an unknown word counts as ask
      {"shell:zsh", "ask", "shell:zsh"},    // not an agent's variant
  };
  for (auto [variant, permission, want] : cases)
    EXPECT_EQ(agent_launch::configured_level(variant, {.permission = permission, .per_agent = &per_agent}), want)
        << variant << " " << permission;
}

}  // namespace
}  // namespace rez

// Which profiles come back into a conversation, which agents can, and who
// may ask: the rules as one table per function.
#include "terminals/resume/resume.hpp"

#include <gtest/gtest.h>

using rez::resume::agent_for_profile;
using rez::resume::check_caller;
using rez::resume::check_support;

namespace {
// The tests compare whole sentences, so a change of wording in resume.cpp has to be made here too.
// Where a literal is split does not matter, as adjacent pieces are joined.
constexpr std::string_view kGemini =
    "Gemini CLI resumes by list position (`--resume <number>` or `latest`), never by "
    "session id, and keeps no record REZ can read";
constexpr std::string_view kAgyFork =
    "Antigravity CLI has no fork: its only way back into a conversation is `agy "
    "--conversation <id>`, which continues the same one";
constexpr std::string_view kAgyCaller =
    "an Antigravity (agy) terminal is started only by the owner's own press of Resume session in the window: agents "
    "use Antigravity only through ACP on a Google API key, and never an agy terminal on the owner's consumer plan "
    "(50.66-Q03, 50.50-D03)";
constexpr std::string_view kAgentFork =
    "an agent forks with a summary (summary: true): that starts a seat under your "
    "own grant, while a plain fork opens a terminal with the owner's rights";
}  // namespace

// Several profiles may lead to one agent, and the profile name need not be the agent id: "agy"
// gives "antigravity". "Claude" gives none, so case matters. "gemini" is still identified here
// although check_support refuses it, because finding the agent and judging it are separate steps.
TEST(Resume, TheAgentAProfileStarts) {
  const struct {
    std::string_view profile;
    // A missing agent differs from an empty name: nullopt equals only nullopt, so returning "" for
    // a shell would fail.
    std::optional<std::string> agent;
  } cases[] = {
      {"claude", "claude"},        {"claude-interactive-yolo", "claude"},
      {"codex-auto", "codex"},     {"agy", "antigravity"},
      {"agy-yolo", "antigravity"}, {"gemini", "gemini"},
      {"opencode", "opencode"},    {"pi", "pi"},
      {"shell", std::nullopt},     {"shell:bash", std::nullopt},
      {"", std::nullopt},          {"no-such-profile", std::nullopt},
      {"Claude", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_for_profile(c.profile), c.agent) << c.profile;
}

// The last rows of the support table cover the general refusal: "opencode" appears under its label
// OpenCode, while "mystery" has no row and keeps its own id.
TEST(Resume, WhichAgentsResumeOrForkAndWhoMayAsk) {
  const struct {
    std::string_view agent;
    bool fork;
    std::optional<std::string_view> support;
  } support[] = {
      {"claude", false, std::nullopt},
      {"claude", true, std::nullopt},
      {"codex", true, std::nullopt},
      {"antigravity", false, std::nullopt},
      {"antigravity", true, kAgyFork},
      {"gemini", false, kGemini},
      {"gemini", true, kGemini},
      {"opencode", false, "REZ keeps no record of OpenCode sessions, so it has no session to resume or fork"},
      {"pi", true, "REZ keeps no record of pi sessions, so it has no session to resume or fork"},
      {"mystery", false, "REZ keeps no record of mystery sessions, so it has no session to resume or fork"},
  };
  for (const auto& c : support) {
    const auto got = check_support(c.agent, c.fork);
    // The result is kept in a named variable because the view points into its text, which must
    // live through the comparison.
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, c.support) << c.agent << " " << c.fork;
  }

  // Without a fork, Antigravity is open to "ui" alone, so even "cli" is refused. With a fork,
  // "agent:ann" gets the general agent refusal, since the Antigravity rule covers plain resumes
  // only.
  const struct {
    std::string_view actor;
    bool fork;
    std::string_view agent;
    std::optional<std::string_view> refusal;
  } callers[] = {
      {"ui", false, "antigravity", std::nullopt},
      {"cli", false, "antigravity", kAgyCaller},
      {"agent:ann", false, "antigravity", kAgyCaller},
      {"unknown", false, "antigravity", kAgyCaller},
      {"ui", true, "claude", std::nullopt},
      {"cli", true, "codex", std::nullopt},
      {"mcp", true, "claude", std::nullopt},
      {"agent:ann", true, "claude", kAgentFork},
      {"agent:ann", false, "claude", std::nullopt},
      {"agent:ann", true, "antigravity", kAgentFork},
      // Only the prefix makes an agent: a name merely holding it does not.
      {"xagent:ann", true, "claude", std::nullopt},
  };
  for (const auto& c : callers) {
    const auto got = check_caller(c.actor, c.fork, c.agent);
    // The message prints all three inputs, since no single one identifies a row.
    EXPECT_EQ(got ? std::optional<std::string_view>(*got) : std::nullopt, c.refusal)
        << c.actor << " " << c.fork << " " << c.agent;
  }
}

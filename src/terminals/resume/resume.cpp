/*
 * Answers the questions that come before a terminal returns to an agent's conversation. The agent
 * id found for a profile is what the other two functions take: one judges the agent, the other who
 * is asking. Those two return nothing for yes and a sentence for no, and neither calls the other,
 * so a caller needs both answers.
 */
#include "terminals/resume/resume.hpp"

#include <filesystem>

#include "files/agent_cli/agent_cli.hpp"
#include "terminals/shells/shells.hpp"

namespace rez::resume {

std::optional<std::string> agent_for_profile(std::string_view profile) {
  // What the profile starts, as a terminal of it would: the agent kind the
  // catalogue gives it, else the program by its name (a person's own
  // profile may start an agent program without saying which).
  const auto plan = shells::launch_for_profile(profile);
  if (!plan) return std::nullopt;
  const agent_cli::Descriptor* row = plan->agent_kind ? agent_cli::descriptor_by_id(*plan->agent_kind) : nullptr;
  // Also reached when the plan names a kind that has no row. Only the last path component is
  // looked up, so /usr/bin/claude is tried as "claude".
  if (!row && plan->program)
    row = agent_cli::descriptor_by_name(std::filesystem::path(*plan->program).filename().string());
  if (!row) return std::nullopt;
  return std::string(row->id);
}

std::optional<std::string> check_support(std::string_view agent, bool fork) {
  if (agent == "claude" || agent == "codex") return std::nullopt;
  if (agent == "antigravity") {
    if (!fork) return std::nullopt;
    return "Antigravity CLI has no fork: its only way back into a conversation is `agy --conversation <id>`, which "
           "continues the same one";
  }
  if (agent == "gemini")
    return "Gemini CLI resumes by list position (`--resume <number>` or `latest`), never by session id, and keeps no "
           "record REZ can read";
  const agent_cli::Descriptor* row = agent_cli::descriptor_by_id(agent);
  // An agent outside the table is named by the id it was asked with.
  const std::string name(row ? row->label : agent);
  return "REZ keeps no record of " + name + " sessions, so it has no session to resume or fork";
}

std::optional<std::string> check_caller(std::string_view actor, bool fork, std::string_view agent) {
  // A fork skips this rule, as check_support refuses it for any caller; an agent asking for one
  // still meets the next rule.
  if (agent == "antigravity" && !fork) {
    if (actor == "ui") return std::nullopt;
    return "an Antigravity (agy) terminal is started only by the owner's own press of Resume session in the window: "
           "agents use Antigravity only through ACP on a Google API key, and never an agy terminal on the owner's "
           "consumer plan (50.66-Q03, 50.50-D03)";
  }
  if (fork && actor.starts_with("agent:"))
    return "an agent forks with a summary (summary: true): that starts a seat under your own grant, while a plain "
           "fork opens a terminal with the owner's rights";
  return std::nullopt;
}

}  // namespace rez::resume

#pragma once
// A project's rules judged on one agent hook event: a tool call about to
// run, a prompt submitted, a stop. The outcome is nothing, an answer for the
// agent program, or a refusal; the journal lines it asks for are the
// caller's to write.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/project_rules/folder.hpp"
#include "base/json/value.hpp"

namespace rez::project_rules {

struct SeatContext {
  std::optional<std::string> seat, orch, node;
};

struct HookOutcome {
  std::optional<json::Value> output;  // the hook's answer document
  std::optional<std::string> deny;    // a refused tool call's reason (guard "project-rules")
  std::vector<json::Value> journal;   // the guard journal's lines, in order
};

inline constexpr std::size_t kCapBytes = 1'048'576;
inline constexpr std::uint64_t kTranscriptTailBytes = 4'194'304;

// At most kCapBytes: a longer text keeps its first and last halves of that,
// on character boundaries, joined by a line feed.
std::string cap_text(std::string_view text);
bool stop_hook_active(const json::Value& event);
// "rule `<name>` (.rez/rules/<file>): <message>", the message cut to 1,000
// characters.
std::string reason_text(const ProjectRule& rule);

// Blocks: reads the rules folder and, at a stop without the agent's last
// message, the transcript's tail.
HookOutcome evaluate_hook(const std::string& project, const std::filesystem::path& repo_root,
                          const project::guards::Settings& settings, const json::Value& event, const SeatContext& seat);

}  // namespace rez::project_rules

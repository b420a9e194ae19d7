#pragma once
// An agent's hook event read as one step of its turn: what kind of step,
// which tool, a short secret-free description, what it edited, whether it
// verified something, and the first meaningful line of a failure.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::loopguard {

enum class Kind : std::uint8_t { Prompt, Tool, Stop, SessionEnd };

struct HookObservation {
  // Made member by member, never zeroed whole first (the hook path makes
  // one for every event).
  HookObservation() {}
  Kind kind = Kind::Prompt;
  std::string session, cwd, event, tool, what, error;
  std::vector<std::string> edits;
  bool failed = false, verify = false, shell_edit = false;
};

// Who runs the agent, from the hook's headers.
struct TurnContext {
  std::optional<std::string> seat, tab, orchestration, node;
};

HookObservation new_observation(std::string session, std::string cwd, std::string event, Kind kind);
// None for an event the guard does not watch (a sub-agent's, an unknown
// name, a tool event without its tool).
std::optional<HookObservation> parse_hook_event(const json::Value& event);
// The members of a tool event its call's record reads beside the
// observation, found in the same walk: the first `tool_input` and
// `tool_response`, and the first `cwd` when it is a text.
struct ToolCallParts {
  const json::Value *input = nullptr, *response = nullptr, *cwd = nullptr;
};
// A "PostToolUse" or "PostToolUseFailure" event (its `hook_event_name`) read
// for the record of one tool call: the tool, description, edits, failure and
// error as parse_hook_event reads them, without the session, folder, event
// name and verify test; `input` gets the tool input as compact JSON, `parts`
// the members above. None for any other event, or where parse_hook_event
// gives none.
std::optional<HookObservation> read_tool_call(const json::Value& event, std::string& input, ToolCallParts& parts);

// One line of at most n characters: controls to spaces, whitespace runs
// collapsed, the ends trimmed, "…" where it was cut.
std::string clip(std::string_view text, std::size_t n);
// Secrets replaced, authorization schemes' credentials too.
std::string redact(std::string_view text);
std::string first_error_line(std::string_view text);
std::string error_text(const json::Value& event);
// The files a shell command writes, sorted, without repeats; "shell:inline"
// for a command that writes through an inline program.
std::vector<std::string> shell_edit_targets(std::string_view command);
// tool:first words of what:the error with paths and numbers masked.
std::string failure_key(const HookObservation& o);

}  // namespace rez::loopguard

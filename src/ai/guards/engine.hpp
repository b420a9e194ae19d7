#pragma once
// The guard engine's answer to one hook call before a tool runs: the
// catalogue's levels decide which guards are on for a seat or a tab, a
// refusal becomes the agent program's deny answer and a journal line.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include "ai/guards/before_tool.hpp"
#include "ai/guards/is_on.hpp"
#include "base/json/value.hpp"

namespace rez::guards {

struct PreToolCall {
  const json::Value& payload;
  HookCaller caller;
  std::optional<std::string> project, orch, node;
  Settings settings;
  // The project's own folder, which counts as the checkout too.
  std::optional<std::filesystem::path> project_folder = std::nullopt;
  // Set once the hook request is dropped: a turn check then stops its
  // command's whole group and gives up its place.
  std::shared_ptr<std::atomic<bool>> client_gone = nullptr;
};

// The folders that count as the checkout besides its root: the project's
// folder, then, when asked, the repository's other worktrees (from git, 15 s
// at most); none equal to the root, none twice. A git that fails or is too
// slow leaves the project's folder alone.
std::vector<std::filesystem::path> extra_roots(const std::filesystem::path& root,
                                               const std::optional<std::filesystem::path>& project_folder,
                                               bool worktrees);

// The seats registered as read-only (a reviewing role): the seat launchers
// mark them when they start a seat; a hook from such a seat is read-only
// whatever its headers say.
void mark_read_only(const std::string& seat, bool on);
bool seat_is_read_only(const std::string& seat);

// {} without an objection; else the deny answer, journaled; the project's
// rules, where they are on for the caller, after the built-in guards.
json::Value pre_tool_answer(const PreToolCall& call);
// A PostToolUse: the edited file goes to the session's register when the
// turn check is on for the caller.
void after_tool(const PreToolCall& call);
// A Stop: the project's rules, then the turn check over the session's
// edited files; a send back, a warning, or {} (the check journaled either
// way when it ran).
json::Value stop_answer(const PreToolCall& call);
// A UserPromptSubmit: the project's rules' answer, or {}.
json::Value prompt_answer(const PreToolCall& call);

}  // namespace rez::guards

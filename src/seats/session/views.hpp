#pragma once
// The sessions views of the window: a project's live terminals grouped by
// checkout with each tab's agent and what can be resumed, and the agent
// sessions the hooks reported in a project's checkouts. Read from the live
// registries on every call; nothing is stored.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::hooks {
struct StatusEntry;
}
namespace rez::project {
struct Meta;
}

namespace rez::session {

// {tabId ("" without one), sessionId, cwd, title, updatedAt, transcriptPath}.
json::Value hook_session_json(const hooks::StatusEntry& e);
// {sessionId, status, interrupted, ended, lastActiveAt, subagents}, then
// worktree, tabId, title, tool, toolTarget, prompt and lastError when given.
json::Value session_json(const hooks::StatusEntry& e, const std::optional<std::string>& worktree);

// The project's live panes as sessions: the main checkout first, then each
// worktree in byte order; tabs by start, ties by pane id.
json::Array project_sessions(std::string_view project_id, const std::string& title);

// The hook-known sessions by normalised folder, in the registry's order.
using HookIndex = std::map<std::string, std::vector<hooks::StatusEntry>>;
HookIndex hook_sessions_by_folder();

// The agent sessions of the project's repository folder, its main worktree
// and its other worktrees (`group`: the project's worktree group of a
// registry snapshot, or null), latest activity first; ended ones more than
// five minutes after their last event and stale ones left out.
json::Array checkout_agents(const project::Meta& m, const json::Value* group, const HookIndex& index, std::int64_t now);
// The project's group in a worktree snapshot ({"projects": [...]}), or null.
const json::Value* worktree_group(const json::Value& snapshot, std::string_view project_id);

}  // namespace rez::session

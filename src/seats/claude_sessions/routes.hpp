#pragma once
// The agent-session routes: the sessions' list, one session, a rescan and a
// resume (the sub-agent card is its own module's).
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::claude_sessions {

// GET /api/agent-sessions: the on-disk session histories of the agent
// programs, joined with the projects and worktrees.
struct SessionListQuery {
  std::optional<std::string> scope;           // all or project
  std::optional<std::string> project_id;      // a project's id
  std::optional<std::string> agent;           // claude, codex or antigravity; none: every program
  std::optional<std::string> order;           // desc (newest first) or asc, by last update, before limit
  std::optional<std::uint64_t> limit;         // the most sessions wanted
  std::optional<std::string> include_empty;   // a switch read as text (such as "0")
  std::optional<std::string> q;               // a text filter
  static constexpr bool kQuery = true;
  static const json::Record<SessionListQuery>& json_record();
};

// POST /api/agent-sessions/:id/resume: an on-disk session resumed in a new
// tab. Its array form is [projectId, worktree, fork, profile] and may end
// anywhere.
struct ResumeBody {
  std::optional<std::string> project_id;  // none: the session's own project
  std::optional<std::string> worktree;
  std::optional<bool> fork;               // true: resumed as a fork (--fork-session)
  std::optional<std::string> profile;     // a Claude Code profile; none: the Claude Code tab profile
  static const json::Record<ResumeBody>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::claude_sessions

#pragma once
// POST /api/session-actions/:action: what a person or an agent does with an
// agent session of one of the system's terminals. `fork-summary` starts a
// fresh seat of the session's profile from a hand-off document (the
// agent's, or the system's when it is busy or asked for a mechanical one)
// and the session's first request, while the session keeps running.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::session_actions {

// The session an action is for, as the keys of its body name it.
struct SessionTargetFields {
  std::string target;  // none: empty, which the route refuses
  std::optional<std::string> project, worktree, profile;
  static const json::Record<SessionTargetFields>& json_record();
};

// An action's body: an object only, its session keys beside its own.
struct DoBody {
  std::optional<std::string> label;
  bool mechanical = false;
  std::optional<std::uint64_t> wait_secs;
  SessionTargetFields session;
  static const json::Record<DoBody>& json_record();
};

// GET /api/session-actions/one: the action row of one session. A missing
// `target` reads as empty.
struct ActionOneQuery {
  std::string target;                   // a seat name, a tab id, a terminal id or a conversation id
  std::optional<std::string> project;   // a project id that narrows a tab id
  std::optional<std::string> worktree;  // describes a tab that has no terminal
  std::optional<std::string> profile;   // describes a tab that has no terminal
  static constexpr bool kQuery = true;
  static const json::Record<ActionOneQuery>& json_record();
};

void router(api::Routes& routes);

// The seat a session belongs to: its name and the other names it answers
// to (the agent it works for, the agent whose grant it runs under).
struct SeatNames {
  std::string name;
  std::vector<std::string> also;
  bool answers_to(std::string_view agent) const;
};

// Whether the agent `agent` (its name, without "agent:") may act on a
// session of `seat` (none: a person's terminal): its own seat, or a seat of
// its own orchestration; else the sentence why not.
std::optional<std::string> agent_scope_refusal(std::string_view agent, const std::optional<SeatNames>& seat);

// The orchestration of the job an "orc-" seat runs: the `orch` of the first
// job of the orchestration job list (REZ_ORCH_JOBS, else orch-jobs.json in
// the configuration folder) whose `agent` is `seat`; none for another name,
// no such job, or a list that cannot be read.
std::optional<std::string> workflow_of_seat(std::string_view seat);

// A window tab's row as a session action names it.
struct TabRow {
  std::optional<std::string> tab_id, project, worktree;
};
// Whether the row is the tab `target`: its tab id is present and equal;
// with a project (a worktree) given, the row's is present and equal too.
// Exact comparisons.
bool tab_matches(const TabRow& row, std::string_view target, const std::optional<std::string>& project,
                 const std::optional<std::string>& worktree);

}  // namespace rez::session_actions

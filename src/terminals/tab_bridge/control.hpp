#pragma once
// What the service asks of tabs the window already has: start, stop or
// restart a run tab's script, split a terminal pane to run a command, and
// resume a dead terminal tab's agent session; with the lists of sessions
// that can be resumed (one working folder's, and the plan a restarting
// window asks for once for all its tabs).
#include <optional>
#include <string>
#include <string_view>

#include "terminals/tab_bridge/open.hpp"

namespace rez::tab_bridge {

// ---- run control and pane splits

// "start", "stop" or "restart". Starting a run tab whose reported script is
// a guarded production step is the person's (OpenContext::person).
TabAnswer run_control(const OpenContext& cx, const std::string& project_id, const std::string& tab_id,
                      const std::string& action);

// Only the person splits a pane; dir "column" (the default) or "row"; the
// command as check_command leaves it; the title cut to 40 characters.
TabAnswer split_pane(const OpenContext& cx, const std::string& project_id, const std::string& tab_id,
                     const std::optional<std::string>& dir, const std::string& command,
                     const std::optional<std::string>& title);

// Whether a character is refused in a pane's command: C0 controls but tab
// and line feed, DEL and C1, the zero-width, direction-changing and
// invisible format characters.
bool is_hidden_char(char32_t c);
// CR LF made LF, spaces and line feeds trimmed at both ends; the cleaned
// command, or the sentence refusing it.
struct CommandCheck {
  bool ok = false;
  std::string text;
};
CommandCheck check_command(std::string_view command);

// Whether the script id is guarded in the working folder of (project,
// worktree): a run-file entry marked guarded, a production step, or a
// provided script marked so (a Worker's deploy). False
// when the folder does not resolve.
inline constexpr std::string_view kGuardedScript =
    "this script is guarded (a production step): only the person starts it, with Run in its tab (X-REZ-Client: ui). "
    "Open the tab without autoStart and say which one to press";
bool is_guarded_script(const OpenContext& cx, const std::string& project_id, const std::optional<std::string>& worktree,
                       const std::string& script);

// ---- resuming agent sessions

// {entries: [...]}: the newest resumable session of each tab of the working
// folder of (project, worktree).
TabAnswer resumable(const OpenContext& cx, const std::string& project_id, const std::optional<std::string>& worktree);
// Sends the window "center-tab://resume" with the tab's newest resumable
// session; 404 "nothing_to_resume" when the folder's tab has none.
TabAnswer resume_tab(const OpenContext& cx, const std::string& project_id, const std::string& tab_id,
                     const std::optional<std::string>& worktree);
// {tabs: [...]}: one row per tab bound to a session in the working folder,
// the session classified ("ok", "ended", "no-conversation",
// "unknown-session"), sorted by tab id.
TabAnswer resume_plan(const OpenContext& cx, const std::string& project_id, const std::optional<std::string>& worktree);

// What the agent session index (a floor above) knows of a session id: none
// when it does not know it, else whether the session holds a conversation.
// The composition installs it; unset, no session is known there.
using SessionIndexLookup = std::optional<bool> (*)(std::string_view session_id);
void set_session_index_lookup(SessionIndexLookup lookup);

}  // namespace rez::tab_bridge

/*
 * Builds a seat entry from one listing of the terminals, trying the agent's conversation first and
 * the tab second.
 */
#include "agents/session_handoff_fresh/tab.hpp"

#include "terminals/pty/pty.hpp"

namespace rez::session_handoff_fresh {

std::string tab_seat_name(std::string_view tab) {
  std::string name = "tab-";
  for (char c : tab) {
    // The cap counts the prefix, so at most 28 characters of the tab id are kept; "Ab.9" gives
    // "tab-ab9".
    if (name.size() == 32) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') name += c;
  }
  return name;
}

std::optional<seats::SeatEntry> tab_session(std::string_view session, const std::optional<std::string>& tab,
                                            const std::optional<std::string>& project) {
  const auto terminals = pty::list_terminals();
  auto entry_of = [&](const pty::TerminalInfo& t) {
    seats::SeatEntry e;
    e.name = tab_seat_name(t.tab_id.value_or(t.id));
    e.terminal_id = t.id;
    e.agent = t.agent && !t.agent->kind.empty() ? t.agent->kind : t.profile.value_or("claude");
    e.cwd = t.cwd;
    // The caller's project only fills in for a terminal that has none of its own.
    e.project = t.project_id ? t.project_id : project;
    e.session_id = std::string(session);
    return e;
  };
  // This pass ignores tab and project, so a conversation match wins even from a terminal in
  // another project.
  for (const auto& t : terminals)
    if (!t.exit_code && t.agent && t.agent->conversation_id && *t.agent->conversation_id == session) return entry_of(t);
  if (!tab) return std::nullopt;
  for (const auto& t : terminals)
    if (!t.exit_code && t.tab_id == tab && (!project || t.project_id == project)) return entry_of(t);
  return std::nullopt;
}

}  // namespace rez::session_handoff_fresh

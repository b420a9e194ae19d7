/*
 * Finds the live terminal behind a window tab, a conversation or a lease holder and describes it
 * as a seat entry. The lookups walk the terminal list, pass over terminals that have an exit code,
 * and name the entry after the tab; the lease lookup tries registered seats first and builds such
 * an entry last. No state is kept between calls, so an entry describes only the moment it was
 * made.
 */
#include "orchestration/session_handoff_fresh/tab.hpp"

#include "terminals/hook_channel/registry.hpp"

#include "terminals/pty/pty.hpp"

namespace rez::session_handoff_fresh {

// Other characters are dropped, not replaced, so "A.b" and "ab" both become "tab-ab"; the terminal
// id is what tells two entries apart.
std::string tab_seat_name(std::string_view tab) {
  std::string name = "tab-";
  for (char c : tab) {
    // The limit counts the "tab-" prefix, which leaves 28 characters for the id; dropped
    // characters use up none of them.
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
    // The terminal's own project wins; the caller's only fills a gap.
    e.project = t.project_id ? t.project_id : project;
    e.session_id = std::string(session);
    return e;
  };
  // All terminals are tried for the conversation before the tab is considered, and neither tab nor
  // project narrows this pass.
  for (const auto& t : terminals)
    if (!t.exit_code && t.agent && t.agent->conversation_id && *t.agent->conversation_id == session) return entry_of(t);
  if (!tab) return std::nullopt;
  for (const auto& t : terminals)
    if (!t.exit_code && t.tab_id == tab && (!project || t.project_id == project)) return entry_of(t);
  return std::nullopt;
}

seat_grants::Who holder_identity(const seats::SeatEntry& e) {
  seat_grants::Who w;
  if (seats::is_registered(e.name)) w.seat = e.name;
  if (e.session_id && !e.session_id->empty()) w.session = e.session_id;
  if (!e.terminal_id.empty()) w.terminal = e.terminal_id;
  if (auto t = pty::terminal_info(e.terminal_id); t && t->tab_id && !t->tab_id->empty()) w.tab = t->tab_id;
  return w;
}

std::optional<seats::SeatEntry> tab_terminal(std::string_view tab, const std::optional<std::string>& project) {
  for (const auto& t : pty::list_terminals()) {
    if (t.exit_code || !t.tab_id || *t.tab_id != tab || (project && t.project_id != project)) continue;
    seats::SeatEntry e;
    e.name = tab_seat_name(tab);
    e.terminal_id = t.id;
    e.agent = t.agent && !t.agent->kind.empty() ? t.agent->kind : t.profile.value_or("claude");
    e.cwd = t.cwd;
    e.project = t.project_id ? t.project_id : project;
    if (t.agent) e.session_id = t.agent->conversation_id;
    return e;
  }
  return std::nullopt;
}

std::optional<seats::SeatEntry> lead_entry(const seat_grants::Who& holder, std::string_view project) {
  // A named seat settles the question: if it is not live, the holder's terminal and tab are not
  // tried.
  if (holder.seat) return seats::find_live(*holder.seat);
  if (holder.terminal)
    if (auto e = seats::find_by_terminal(*holder.terminal); e && seats::terminal_alive(*e)) return e;
  if (!holder.tab) return std::nullopt;
  const std::optional<std::string> in_project(std::string{project});
  auto tab = tab_terminal(*holder.tab, in_project);
  if (!tab) return std::nullopt;
  if (auto e = seats::find_by_terminal(tab->terminal_id); e && seats::terminal_alive(*e)) return e;
  // An empty session id counts as absent at each step, and without one from the terminal, the
  // hooks or the holder there is no entry to return.
  std::optional<std::string> session = tab->session_id;
  if (!session || session->empty())
    if (auto h = hooks::latest_for_tab(tab->cwd, *holder.tab, true); h && !h->session_id.empty())
      session = h->session_id;
  if (!session || session->empty()) session = holder.session;
  if (!session || session->empty()) return std::nullopt;
  tab->session_id = session;
  return tab;
}

}  // namespace rez::session_handoff_fresh

// The go-ahead of waiting terminals: a carriage return typed into the
// holder, after the check that keeps one conversation in one terminal.
#include "orchestration/session_restore/restore.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/restore_gate/restore_gate.hpp"

namespace rez::session_restore {

// The terminal's own id goes in as the one to leave out, so a pane is not counted as its own
// rival.
std::optional<std::string> held_conflict(const pty::TerminalInfo& t) {
  if (!t.agent || t.agent->kind.empty() || !t.agent->conversation_id) return std::nullopt;
  return conversation_elsewhere(t.agent->kind, *t.agent->conversation_id, t.id);
}

ReleaseOutcome release_pane(std::string_view id) {
  using K = ReleaseOutcome::Kind;
  auto t = pty::terminal_info(id);
  if (!t || !t->held || t->exit_code) return {K::NotWaiting, {}};
  if (auto conflict = held_conflict(*t)) return {K::Conflict, *conflict};
  // The text typed is just a carriage return, the same as pressing Enter in the pane. A write that
  // fails is reported as NotWaiting.
  if (!pty::write_input(t->id, "\r")) return {K::NotWaiting, {}};
  return {K::Released, {}};
}

bool release_if_held(std::string_view id) { return release_pane(id).kind == ReleaseOutcome::Kind::Released; }

std::size_t release_all() {
  // Ids are gathered first and each is looked up again by release_pane, so a pane that ended or
  // started in between is not counted.
  std::vector<std::string> ids;
  for (const auto& t : pty::list_terminals())
    if (t.held && !t.exit_code) ids.push_back(t.id);
  std::size_t n = 0;
  for (const auto& id : ids)
    if (release_if_held(id)) ++n;
  return n;
}

WakeOutcome wake_pane(restore_gate::Gate& gate, Mode mode, std::string_view id) {
  using K = WakeOutcome::Kind;
  auto t = pty::terminal_info(id);
  if (!t || !t->held || t->exit_code) return {K::NotWaiting, {}, false};
  if (mode != Mode::Lazy && mode != Mode::Auto) return {K::Deferred, start_hint(mode, std::nullopt), false};
  if (auto conflict = held_conflict(*t)) return {K::Deferred, *conflict, false};
  // The gate is asked last, after the mode and the conflict check, so a pane that may not start
  // anyway never asks for admission.
  const auto d = restore_gate::try_start(gate);
  // Only a gate refusal other than blocked sets retry.
  if (d.kind != restore_gate::Decision::Kind::admit)
    return {K::Deferred, d.text, d.kind != restore_gate::Decision::Kind::blocked};
  if (!pty::write_input(t->id, "\r")) return {K::NotWaiting, {}, false};
  return {K::Released, {}, false};
}

}  // namespace rez::session_restore

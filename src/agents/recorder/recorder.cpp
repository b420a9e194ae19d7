/*
 * Turns the end of an agent's seat into a run record with its end time, a worded reason and an id
 * that is fit for a file name. Recording is a stub that always answers "not recorded".
 */
#include "agents/recorder/recorder.hpp"

#include "base/clock/clock.hpp"

namespace rez::recorder {

std::string EndReason::text() const {
  switch (kind) {
    case Kind::Handoff: return "handoff";
    case Kind::Retired: return "retired";
    case Kind::Closed: return "closed:" + closed_by;
    // An exit code of 0 still gives "exited:0"; only an absent code gives the bare word.
    case Kind::Exited: return code ? "exited:" + std::to_string(*code) : std::string("exited");
  }
  return "exited";
}

RunRecord build(std::string name, std::string agent, std::string tab_id, std::string cwd,
                std::optional<std::string> session_id, std::optional<std::string> project,
                std::optional<pty::TerminalInfo> terminal, EndReason reason) {
  // The values are matched by position, so their order must follow the member order of RunRecord.
  return RunRecord{std::move(name),    std::move(agent),    std::move(tab_id), std::move(cwd),
                   std::move(session_id), std::move(project), std::move(terminal), std::move(reason),
                   clock::now_unix_ms()};
}

namespace {
// Letters, digits, '-', '_' and '.' stay; anything else becomes '_'.
std::string safe(std::string_view s) {
  // Works per byte, so a two-byte UTF-8 letter becomes "__", and "a b" and "a_b" end up alike.
  std::string out;
  for (char c : s)
    out += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   c == '.'
               ? c
               : '_';
  return out;
}
}  // namespace

std::string seat_record_id(const RunRecord& run) {
  std::string session = "seat-" + run.name;
  // The start time keeps runs under one seat name apart.
  if (run.terminal && run.terminal->started_at > 0) session += "-" + std::to_string(run.terminal->started_at);
  return "work-rez-" + safe(session);
}

Written record_run(const RunRecord&) { return Written{false}; }

}  // namespace rez::recorder

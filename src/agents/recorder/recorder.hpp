#pragma once
// The record of an agent's run, built when its seat ends, and the work
// recorder's intake. Least form: the run record is built whole; the
// recorder takes a run at once and writes nothing yet, so no run counts as
// recorded.
#include <cstdint>
#include <optional>
#include <string>

#include "terminals/pty/pty.hpp"

namespace rez::recorder {

// How a seat's run ended: "handoff" and "retired" (with their successor),
// "closed:<who>", "exited:<code>" or "exited".
struct EndReason {
  enum class Kind : std::uint8_t { Handoff, Retired, Closed, Exited };
  Kind kind = Kind::Closed;
  std::optional<std::string> successor;  // Handoff, Retired
  std::string closed_by;                 // Closed
  std::optional<std::int32_t> code;      // Exited
  std::string text() const;
};

struct RunRecord {
  std::string name, agent, tab_id, cwd;
  std::optional<std::string> session_id, project;
  std::optional<pty::TerminalInfo> terminal;
  EndReason reason;
  std::int64_t ended_at = 0;  // Unix ms
};
RunRecord build(std::string name, std::string agent, std::string tab_id, std::string cwd,
                std::optional<std::string> session_id, std::optional<std::string> project,
                std::optional<pty::TerminalInfo> terminal, EndReason reason);

// "work-rez-seat-<name>-<start ms>" ("work-rez-seat-<name>" without a start).
std::string seat_record_id(const RunRecord& run);

// What the write of a run's work record ended as: whether it was written.
struct Written {
  bool recorded = false;
};
// Hands the run to the recorder; the outcome of its write (at once here).
Written record_run(const RunRecord& run);

}  // namespace rez::recorder

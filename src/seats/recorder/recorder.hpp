#pragma once
// The record of a seat's run as the seat hands it over when it ends, and
// the recorder's intake: seat ends, hook events and done reports are queued
// here; the recorder's loop (loop.hpp) drains the queue into its tables and
// writes one work record per run.
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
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
  std::optional<std::string> ledger;     // Handoff, Retired: the hand-off document
  std::string text() const;
};

// What a closing seat hands to the recorder.
struct RunRecord {
  std::string name, agent, tab_id, cwd;
  std::optional<std::string> session_id, project;
  std::optional<pty::TerminalInfo> terminal;
  EndReason reason;
  std::int64_t ended_at = 0;                // Unix ms
  std::optional<std::int64_t> started_at;   // Unix ms of the run's start
  std::optional<std::string> label, started_by, first_prompt;
  bool real_seat = true;  // the record names a seat the registry held
  // Whether the program used `session_id` (one handed to it at its start
  // counts once its hooks reported it or its transcript exists).
  bool session_reported = true;
  // The CLI session of the run: the reported one.
  std::optional<std::string> cli_session() const { return session_reported ? session_id : std::nullopt; }
};
RunRecord build(std::string name, std::string agent, std::string tab_id, std::string cwd,
                std::optional<std::string> session_id, std::optional<std::string> project,
                std::optional<pty::TerminalInfo> terminal, EndReason reason);

// ---- keys ----------------------------------------------------------------------

// 1-64 bytes of ASCII letters, digits, '_' and '-'.
bool session_text_ok(std::string_view s);

struct SessionKey {
  std::string agent, session;
  std::string text() const { return agent + ":" + session; }
};
// (the seat's program, its CLI session) when the session passes the rule,
// else ("rez", safe form of "seat-<name>-<start ms>").
SessionKey seat_session_key(const RunRecord& run);
// "work-<agent>-<session>" of the seat's key.
std::string seat_record_id(const RunRecord& run);

// "antigravity" → "agy", "codex" → "codex", anything else → "claude".
std::string agent_of_program(std::string_view name);

// ---- the switch -------------------------------------------------------------------

// On unless REZ_RECORDER, trimmed, is exactly "0", "no", "off" or "false".
bool enabled();
// Set once the loop runs with the recorder on.
bool running();
void set_running();

// ---- intake -----------------------------------------------------------------------

// An agent's report of one run, from the work-record route or a done report.
struct RunReport {
  std::string project, seat, key, summary, outcome;
  std::vector<std::string> files;
};

struct RecorderEvent {
  enum class Kind : std::uint8_t { SeatEnded, HookStop, HookSessionEnd, DoneReport };
  Kind kind = Kind::HookStop;
  std::string agent, session;
  std::int64_t at = 0;  // Unix ms
  std::optional<RunRecord> seat;
  std::optional<RunReport> report;
};

inline constexpr std::size_t kQueueCap = 4096;
inline constexpr std::size_t kWaiterKeys = 512;

// Queues the event (at 4096 the oldest hook stop makes room; a new hook
// stop is dropped when there is none); a seat end wakes the loop at once.
void enqueue(RecorderEvent e);
// The whole queue, leaving it empty.
std::vector<RecorderEvent> take_queue();
std::size_t queued();

// Queues the seat's end; while the recorder runs, a receiver told whether
// the pass handled the run (none when 512 other keys are waited on).
std::optional<std::future<bool>> seat_ended(const RunRecord& run);
// Tells every waiter of the key.
void complete_waiters(const std::string& key, bool handled);
// A Claude Code hook body: "Stop" and "SessionEnd" with a plain session id
// are queued; anything else is ignored.
void hook_event(const json::Value& body);
// Whether the body is a Stop or SessionEnd the recorder takes.
bool ends_turn(const json::Value& body);
// A done report: keyed by the session when given, else the report's
// project, seat and key joined with '-'.
void queue_done_report(std::string agent, std::optional<std::string> session, RunReport report);

// Wakes the loop (one wake is kept when nobody waits).
void wake();
// Waits until woken or the time is up; whether it was woken.
bool wait_for_wake(std::int64_t ms);

// What the write of a seat's run record was handed as: whether the
// recorder runs to write it.
struct Written {
  bool recorded = false;
};
// Hands the seat's run to the recorder.
Written record_run(const RunRecord& run);

// Tests only: empty queue, waiters and tables.
void reset_for_tests();

}  // namespace rez::recorder

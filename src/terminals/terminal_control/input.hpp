#pragma once
// Who types into a terminal: one process-wide claims table keeps, per
// terminal (by its canonical PTY id, so an alias or the id a restarted
// terminal had competes for the same claim), the writer that typed last and
// when, so that two writers do not type over each other. A writer holds a
// terminal for 2 s after its last write; another writer is refused then,
// not queued. Writers name themselves: "api" for the terminals API,
// "seat-api" for seat typing, "questions", or a remote channel's label.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::terminal_control {

// Takes the claim of the terminal for `writer` and writes `bytes` to it:
// true when written, false when another writer typed into it less than 2 s
// ago (nothing written, the claim unchanged), or the write's own sentence
// (no such terminal, a failed write; the claim stays taken).
Result<bool, std::string> write_guarded(std::string_view pty_id, std::string_view writer, std::string_view bytes);

// Types for the control plane (writer "api"): 404 with the write's sentence,
// or 409 busy while another writer holds the terminal.
std::optional<api::Refusal> type_as_api(const pty::TerminalInfo& t, std::string_view bytes);

}  // namespace rez::terminal_control

namespace rez::terminal_input {

enum class Wrote { Written, Busy, Failed };
struct WriteOutcome {
  Wrote wrote = Wrote::Written;
  std::string error;  // when Failed: the write's own sentence
};
// terminal_control::write_guarded in the three-way form.
WriteOutcome write_as(std::string_view pty_id, std::string_view writer, std::string_view bytes);
// Drops the terminal's claim when, and only when, `writer` holds it.
void release_writer(std::string_view pty_id, std::string_view writer);
// Whether a writer other than `writer` typed within `window` (false for no
// claim, the caller's own claim, or a window of zero).
bool other_writer_within(std::string_view pty_id, std::string_view writer, std::chrono::steady_clock::duration window);
// Drops the terminal's claim whoever holds it.
void clear(std::string_view pty_id);

}  // namespace rez::terminal_input

namespace rez::terminal_holders {
// The record of who last wrote into a terminal is the claims table's.
inline void forget(std::string_view pty_id) { terminal_input::clear(pty_id); }
}  // namespace rez::terminal_holders

#pragma once
// Who types into a terminal: each terminal keeps a mark of the writer that
// typed last and when, so that two writers do not type over each other.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "control/api/errors.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::terminal_input {

enum class Wrote { Written, Busy, Failed };
struct WriteOutcome {
  Wrote wrote = Wrote::Written;
  std::string error;  // when Failed: the write's own sentence
};
// Writes `bytes` for `writer`, unless another writer typed into the
// terminal less than 2 s ago (Busy: nothing is written).
WriteOutcome write_as(std::string_view pty_id, std::string_view writer, std::string_view bytes);
// Drops the terminal's mark when it is `writer`'s own.
void release_writer(std::string_view pty_id, std::string_view writer);
// Whether a writer other than `writer` typed within `window`.
bool other_writer_within(std::string_view pty_id, std::string_view writer, std::chrono::steady_clock::duration window);

}  // namespace rez::terminal_input

namespace rez::terminal_control {

// Types for the control plane (writer "api"): 404 with the write's sentence,
// or 409 busy while another writer holds the terminal.
std::optional<api::Refusal> type_as_api(const pty::TerminalInfo& t, std::string_view bytes);

}  // namespace rez::terminal_control

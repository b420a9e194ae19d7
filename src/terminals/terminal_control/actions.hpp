#pragma once
// What every terminal action shares: who acts, the rule that turns a text
// into one terminal, the JSON views of a terminal, the label rule, the
// request body, the refusal of an exited terminal and the action log
// (terminal-actions.jsonl).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::router {
struct Call;
}

namespace rez::terminal_control {

// Who acts in a request: a person through a client, or an agent seat.
struct Caller {
  bool seat = false;
  std::string name;  // the client name, or the seat's agent name
  std::optional<std::string> grant_id;
  // "person:<client>", "seat:<agent>" or "seat:<agent> (grant)".
  std::string origin() const;
};
Caller request_caller(const router::Call& call);

// id (the stable id), pty, label, generation, project, profile, command,
// cwd, pid, exitCode, exitSignal, openedBy, seat, startedAt.
json::Value terminal_json(const pty::TerminalInfo& t);
// id, pty, label, project, command, exited.
json::Value terminal_brief_json(const pty::TerminalInfo& t);

// The one terminal a text names: its stable id or PTY id, its label, its
// position (1 to 4 digits, by start), or the end of its id. 404 not_found
// or 409 ambiguous otherwise.
Result<pty::TerminalInfo, api::Refusal> resolve_target(std::string_view target,
                                                       const std::optional<std::string>& project = std::nullopt);

inline constexpr std::string_view kLabelRule = "a label is 1 to 64 characters with no control or invisible characters";
// The label to store (trimmed), or none when it breaks the label rule.
std::optional<std::string> check_label(std::string_view text);

// 409 exited once the program has ended.
std::optional<api::Refusal> refuse_if_exited(const pty::TerminalInfo& t);

// The JSON object of a body (empty: {}), or 400 "the body is not JSON: …".
Result<json::Value, api::Refusal> read_body(std::string_view body);
// A member's text trimmed; none when missing, not text or blank.
std::optional<std::string> body_str(const json::Value& v, std::string_view key);

// $XDG_DATA_HOME/terminal-actions.jsonl (else ~/.local/share/…).
std::filesystem::path action_log_path();
// One line of the action log; never fails towards its caller.
void log_action(std::string_view action, const pty::TerminalInfo& t, const Caller& caller, std::string_view decision,
                const std::optional<std::string>& rule);

// A refusal object {"error": sentence} under a status.
api::Refusal refusal(std::uint16_t status, std::string sentence);

}  // namespace rez::terminal_control

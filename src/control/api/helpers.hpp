#pragma once
// Small stateless helpers that handlers of many areas share: the status a
// failure text gets and the Range header of file answers. The git status
// route's failure body is repo/resolve's (git_failure.hpp); the journal
// entry of a record write forced past MDX validation is the changelog's
// (mdx_forced.hpp).
#include <cstdint>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "base/json/value.hpp"

namespace rez::api_error {

// The statuses of these three stand in status_rules.hpp.
// 409 when the text contains "already exists"; else from_text.
api::ApiError conflict_if_exists(std::string text);

// The seat and pane layer's failures begin with a code: "agent_not_found"
// and "pane_not_found" give 404; "agent_blocked", "terminal_busy" and
// "agent_not_ready" 409; "timeout..." and "agent_prompt_..." 504; else 400.
api::ApiError from_agent_code(std::string text);

// The browser bridge's failures: 503 while no window has registered, 413
// for a capture that is too large, else from_text.
api::ApiError from_browser_error(std::string text);

}  // namespace rez::api_error

namespace rez::api {

// Actions only the person at the window takes. Who the caller is comes from
// the credential the gate verified: the window is the machine token saying
// x-rez-client: ui (actor::caller_is_window); the terminal credential and
// every grant are refused whatever they send. Called on the handler's own
// thread (a plain handler); elsewhere nobody is the window.
// None for the window, else 403 {"error": sentence}.
std::optional<Refusal> window_only(std::string sentence);
// None for the window, else 403 "<action> is a human act — do it from
// Settings → Database, or run the equivalent `rez db …` command at a real
// terminal." The action is a short lower-case phrase ("switching the live
// database").
std::optional<Refusal> require_human(std::string_view action);

// The outcome of a Range header against a file of known size.
struct RangeRequest {
  enum class Kind : std::uint8_t { Unsatisfiable, Span, Unusable };
  Kind kind = Kind::Unusable;
  std::uint64_t start = 0;  // Span: both ends inclusive
  std::uint64_t end = 0;
  static RangeRequest unsatisfiable() { return {Kind::Unsatisfiable, 0, 0}; }
  static RangeRequest unusable() { return {Kind::Unusable, 0, 0}; }
  static RangeRequest span(std::uint64_t s, std::uint64_t e) { return {Kind::Span, s, e}; }
  bool operator==(const RangeRequest&) const = default;
};

// Most bytes one ranged answer carries; a longer file is read with further
// requests.
inline constexpr std::uint64_t kMaxRangeBytes = 2 * 1024 * 1024;

// Only the first range of a "bytes=" list is served, and at most
// kMaxRangeBytes of it.
RangeRequest parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace rez::api

#pragma once
// Readers of the newest matching record of a JSON-lines text: each walks the
// lines from the last to the first and stops at the first that matches. The
// caller reads the file (or its last part) and hands the text over; none of
// these touches a file. Lines end at "\n" (a "\r" before it is dropped); an
// empty last line after a final newline is not visited. Except for the SSE
// and the generic readers, only lines that parse as JSON objects count;
// every other line is skipped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/time/time.hpp"

namespace rez::tail_scan {

// Visits the lines of `text` newest first until `take` answers true; true
// when it did.
bool each_line_newest_first(std::string_view text, const std::function<bool(std::string_view line)>& take);

// The newest hand-off line (lines given oldest first) with a text `handoff`,
// `fork` not true, and whose `from` object names the session (`session`,
// when one is given) or else the seat (`seat`); neither given: none.
std::optional<json::Value> latest_handoff(const std::vector<std::string_view>& lines,
                                          const std::optional<std::string>& session,
                                          const std::optional<std::string>& seat);

// The newest record whose `type` is exactly "assistant".
std::optional<json::Value> last_assistant_record(std::string_view text);

// The context the newest assistant reply used: the sum of input_tokens,
// cache_read_input_tokens and cache_creation_input_tokens of its
// /message/usage (each a JSON integer from 0, else 0); a reply summing to 0
// gives way to the one before it.
std::optional<std::uint64_t> claude_context_usage(std::string_view text);

// The newest "token_count" payload's last-turn input tokens
// (/info/last_token_usage/input_tokens) and, when it holds one, the
// model's context window (info's model_context_window).
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> codex_context_usage(std::string_view text);

// The newest line holding "\"rate_limits\"" (others are not parsed) whose
// payload `read` accepts: `read` gets the payload and the line's time (its
// RFC 3339 `timestamp`, else `fallback`) and answers whether it took a
// reading; true when one did.
bool codex_rate_limits(std::string_view text, time::Instant fallback,
                       const std::function<bool(const json::Value& payload, time::Instant at)>& read);

// What follows "data:" on the last line that starts with it (a leading
// blank kept).
std::optional<std::string> last_sse_data(std::string_view text);

// The newest line that parses as any JSON value.
std::optional<json::Value> last_json_line(std::string_view text);
// The same over at most the last `n` lines, and why it stopped.
struct Within {
  enum class Stop : std::uint8_t { Found, UsedUp, RanOut } stop = Stop::RanOut;
  std::optional<json::Value> value;
};
Within last_json_line_within(std::string_view text, std::size_t n);

}  // namespace rez::tail_scan

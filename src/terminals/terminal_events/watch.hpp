#pragma once
// What a terminal is watched for: output patterns (a row that matches gives
// `output_matched`) and the quiet time after which it counts as idle, with
// the per-terminal state of one look at its screen after another.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "terminals/terminal_events/events.hpp"

namespace re2 {
class RE2;
}
namespace rez::vt {
struct RowText;
struct RowTexts;
}

namespace rez::terminal_events {

inline constexpr std::size_t kMaxPatterns = 16;
inline constexpr std::int64_t kDefaultIdleMs = 20000;
inline constexpr std::uint64_t kMaxIdleSec = 86400;
// History rows a look covers, above the screen.
inline constexpr std::uint64_t kLookHistory = 200;

// One output pattern as callers send and read it.
struct PatternSpec {
  std::string id;
  std::string text;
  bool regex = false;
  bool case_sensitive = false;
  std::optional<std::uint64_t> cooldown_ms;
  bool operator==(const PatternSpec&) const = default;
  static const json::Record<PatternSpec>& json_record();
};

// What one terminal is watched for (the body and answer of the watchers routes).
struct Watchers {
  std::optional<std::uint64_t> idle_sec;  // absent: 20 s; 0: no idle reports
  std::vector<PatternSpec> patterns;
  bool operator==(const Watchers&) const = default;
  static const json::Record<Watchers>& json_record();
};

struct PatternWatcher {
  PatternSpec spec;
  bool fired = false;
  std::int64_t last_fired_at = 0;
  std::shared_ptr<const re2::RE2> re;
  // The same expression for searching many rows at once, one per line of a
  // text: none when the expression reads the text's own ends (\A, \z, the
  // m flag) and so could tell that text from one row.
  std::shared_ptr<const re2::RE2> lines_re;
};

// A logical row of a look: its first screen line's number and its text
// joined across soft wraps.
struct Row {
  std::uint64_t row = 0;
  std::string text;
  bool operator==(const Row&) const = default;
};

// The watch state of one terminal; guarded by its tap's watch lock.
struct WatchState {
  std::optional<std::string> scope_name;
  int scope_attempts = 0;
  std::int64_t idle_ms = kDefaultIdleMs;
  bool idle = false;
  std::int64_t idle_at_activity = 0;  // the last-activity value idle was declared at
  std::vector<PatternWatcher> patterns;
  std::uint64_t bytes_seen = 0;  // the bytes-fed value of the last pattern look
  std::vector<std::pair<std::uint64_t, std::uint32_t>> previous;  // row text hash, rows with it
};

// Checks and compiles a whole set; the first refusal's sentence.
Result<std::vector<PatternWatcher>, std::string> compile_watchers(const Watchers& w);
// Installs a checked set: the threshold, and the new list, where a watcher
// identical to an old one keeps its firing state.
void install_watchers(WatchState& st, const Watchers& w, std::vector<PatternWatcher> compiled);
Watchers view_of(const WatchState& st);

std::vector<Row> logical_rows(const std::vector<vt::RowText>& lines, std::uint64_t first_row);
// Compares the rows with the previous look, keeps this one, and gives the
// `output_matched` events the watchers' cooldowns allow (one per watcher).
std::vector<Event> scan_patterns(WatchState& st, const std::vector<Row>& rows, std::int64_t now_ms);
// The escaped excerpt of at most 160 characters around a match (byte offsets).
std::string excerpt(std::string_view text, std::size_t match_start, std::size_t match_end);

// What one look read of a session.
struct Look {
  std::int64_t now_ms = 0;
  std::int64_t last_activity = 0;  // 0 before any output
  bool running = false;
  std::uint32_t pid = 0;
  std::uint64_t bytes_fed = 0;
};
// Reads the main screen's history count and appends the last `n` history
// rows followed by the screen rows; false without a screen.
using RowsReader = std::function<bool(std::uint64_t n, std::uint64_t& history, vt::RowTexts& rows)>;
using ScopeFinder = std::function<std::optional<std::string>(std::uint32_t pid)>;
// One look: the scope name, idle and active, then the patterns when new
// bytes reached the screen. The events to publish, in order.
std::vector<Event> watch_look(WatchState& st, const Look& look, const RowsReader& rows, const ScopeFinder& scope_of);

// The watch state of a terminal's event context (pty::watch_settings).
std::optional<Watchers> watchers_view(const std::shared_ptr<void>& context);
// Checks the whole set before the lock, then installs it; none for a
// context without a tap.
std::optional<Result<Watchers, std::string>> set_watchers(const std::shared_ptr<void>& context, const Watchers& w);
// The state of the agent status the terminal reported last ("working"),
// until a status is removed.
std::optional<std::string> reported_status(const std::shared_ptr<void>& context);
// The memory scope a look found for the terminal, if any.
std::optional<std::string> scope_name(const std::shared_ptr<void>& context);

}  // namespace rez::terminal_events

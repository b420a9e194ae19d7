#pragma once
// The tab-UI state through which the window and the Interactive add-on in
// Claude Code meet, kept per project and tab in memory only: the window's
// wish (show or hide the pane), the add-on's reports (pane on screen, its
// width, the prompts Claude waits on) and the hold of a typed action. Beside
// it, the pure checks of the two actions that type into the tab's terminal:
// whether the prompt is free, where the pane's divider is, and the mouse
// reports of a drag.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::pty {
struct TerminalInfo;
}

namespace rez::tab_ui {

inline constexpr std::size_t kMaxTabs = 256;
inline constexpr std::size_t kMaxPending = 12;
inline constexpr std::int64_t kWishMs = 120000;
inline constexpr std::int64_t kWidthMs = 600000;
inline constexpr std::int64_t kPendingMs = 45000;
inline constexpr std::int64_t kListensMs = 10000;
inline constexpr std::int64_t kHoldAfterMs = 500;
inline constexpr std::int64_t kAtAheadMs = 86400000;
inline constexpr std::string_view kPaneTitle = "\u273B Zudevo Ravudivadad";

// One prompt as the add-on sends it.
struct PendingIn {
  std::string id, kind, title;
  std::optional<std::string> detail, agent;
  std::optional<std::int64_t> at;
  static const json::Record<PendingIn>& json_record();
};
// One prompt as kept and answered.
struct PendingPrompt {
  std::string id, kind, title;
  std::optional<std::string> detail, agent;
  std::optional<std::int64_t> at;
  bool operator==(const PendingPrompt&) const = default;
};
json::Value prompt_json(const PendingPrompt& p);

// The body of PUT /api/tab-ui/:tab; every field optional.
struct PutBody {
  std::optional<std::string> want;
  std::optional<bool> shown;
  std::optional<std::string> note;
  std::optional<std::vector<PendingIn>> pending;
  std::optional<std::uint16_t> columns, limit;
  std::optional<bool> docked;
  static const json::Record<PutBody>& json_record();
};
// The body of POST /api/tab-ui/:tab/width.
struct WidthBody {
  std::uint16_t columns = 0;
  static const json::Record<WidthBody>& json_record();
};

// The add-on's report of the pane's width; replaces the previous one whole.
struct WidthReport {
  std::optional<std::uint16_t> columns, limit;
  std::optional<bool> docked;
};

enum class Want : std::uint8_t { Show, Hide };

// What the routes answer about one tab, as believed at one moment.
struct TabUiView {
  std::string tab, project;
  std::optional<Want> want;
  std::optional<std::int64_t> want_at;
  std::optional<bool> shown;
  std::optional<std::int64_t> shown_at;
  std::optional<std::string> note;
  std::optional<std::int64_t> seen_at;
  std::optional<std::uint16_t> columns, limit;
  std::optional<bool> docked;
  std::optional<std::int64_t> columns_at;
  std::vector<PendingPrompt> pending;
  std::optional<std::int64_t> pending_at;
  std::uint64_t rev = 0;
  std::int64_t updated_at = 0;
};
json::Value view_json(const TabUiView& v);

// The stored record of one tab; times are Unix ms, 0 when never set.
struct TabUiEntry {
  std::vector<PendingPrompt> pending;
  std::int64_t pending_at = 0;
  std::optional<std::string> note;
  std::optional<Want> want;
  std::int64_t want_at = 0;
  std::optional<bool> shown;
  std::int64_t shown_at = 0;
  std::int64_t seen_at = 0;
  WidthReport width;
  std::int64_t columns_at = 0;
  std::uint64_t rev = 0;
  std::int64_t updated_at = 0;
  std::int64_t hold_until = 0, action_ends_at = 0;
  std::uint64_t touched = 0;
};

// The entries by key ("<project>/<tab>"), at most kMaxTabs, and the touch
// counter. Every operation below expects the caller to hold `mu`.
struct TabUiRegistry {
  std::mutex mu;
  std::map<std::string, TabUiEntry, std::less<>> entries;
  std::uint64_t touches = 0;
};
// The process-wide registry, made on first use.
TabUiRegistry& registry();

// 1 to 128 ASCII letters, digits, "_" and "-".
bool is_plain_id(std::string_view s);
// "<project>/<tab>", or the 400 refusal (the tab is checked first).
Result<std::string, api::ApiError> tab_key(std::string_view tab, const std::optional<std::string>& project);
// Control and invisible characters made spaces, white space runs made one
// space, both ends trimmed, then cut to `max` characters.
std::string clean_text(std::string_view text, std::size_t max);
// The reported prompts as kept, or the first refusal (400).
Result<std::vector<PendingPrompt>, api::ApiError> check_pending(const std::vector<PendingIn>& in, std::int64_t now);
// The 409 refusal of an action that cannot be done now.
api::ApiError conflict(std::string sentence);

// Drops the entry touched longest ago when `key` is new and the registry is full.
void make_room(TabUiRegistry& r, std::string_view key);
// The entry as believed at `now`.
TabUiView snapshot(const TabUiEntry& e, std::string_view key, std::int64_t now);
// A read (a poll of the add-on creates the entry and stamps seenAt).
TabUiView view_tab(TabUiRegistry& r, std::string_view key, bool poll, std::int64_t now);
TabUiView apply_wish(TabUiRegistry& r, std::string_view key, std::optional<Want> want, std::optional<bool> shown,
                     const std::optional<std::string>& note, std::int64_t now);
TabUiView apply_width_report(TabUiRegistry& r, std::string_view key, const WidthReport& report, std::int64_t now);
// The view, and whether the list changed (what a change notice is sent for).
std::pair<TabUiView, bool> apply_pending(TabUiRegistry& r, std::string_view key, std::vector<PendingPrompt> list,
                                         std::int64_t now);
// Grants a typed action of `duration_ms` unless the tab is held.
bool begin_action(TabUiRegistry& r, std::string_view key, std::int64_t now, std::int64_t duration_ms);
// The project's tabs with prompts believed, by tab id.
std::vector<std::pair<std::string, TabUiView>> list_waiting_tabs(const TabUiRegistry& r, std::string_view project,
                                                                 std::int64_t now);
// Whether the add-on polled within the last 10 s.
bool mod_listens(const TabUiView& v, std::int64_t now);

// None when the prompt is free, else why not.
std::optional<std::string> prompt_refusal(const std::vector<std::string>& rows, std::uint64_t cursor_row,
                                          std::uint64_t cursor_col);
// Whether "│" stands at the 1-based column, every character before it one column wide.
bool divider_at(std::string_view row, std::uint64_t column);
struct DividerSpan {
  std::uint64_t row = 0;  // 1-based
  std::uint64_t from_col = 0, to_col = 0;
  bool operator==(const DividerSpan&) const = default;
};
Result<DividerSpan, std::string> divider_drag_span(std::uint64_t columns, std::uint64_t width, std::uint64_t wanted,
                                                   const std::vector<std::string>& rows, std::size_t count);
// Press, up to four moves, release, in xterm's SGR mouse encoding.
std::vector<std::string> drag_reports(std::uint64_t from, std::uint64_t to, std::uint64_t row);

// The live terminal of the tab (the newest one not ended and not a run
// terminal), or 404 "No terminal is open for this tab.".
Result<pty::TerminalInfo, api::ApiError> terminal_for_tab(std::string_view tab, std::string_view project);
// Both write as the writer "tab-ui" of the terminal's claims: false when
// another writer holds the terminal and nothing was written.
inline constexpr std::string_view kBusy = "someone else is typing in this terminal right now";
// Writes "/interactive", waits 250 ms, writes "\r"; the first write error.
Result<bool, std::string> type_open_command(const std::string& terminal_id);
// Writes the reports 30 ms apart; after a failed write only the release
// still goes; the first write error.
Result<bool, std::string> write_drag(const std::string& terminal_id, const std::vector<std::string>& reports);

}  // namespace rez::tab_ui

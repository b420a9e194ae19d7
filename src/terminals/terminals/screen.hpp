#pragma once
// Reading what a terminal shows as text, from the screen the service keeps
// for it (no window needed): the recent lines (history, then the screen,
// soft-wrapped rows joined or not) or the visible screen, with the
// terminal's size, alternate-screen flag and cursor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::terminals {

enum class ReadSource : std::uint8_t { RecentUnwrapped = 0, Recent = 1, Visible = 2, Detection = 3 };
std::string_view source_name(ReadSource s);
// Surrounding blanks ignored, "-" read as "_", else exact: "source '<name>'
// is not one of: recent_unwrapped, recent, visible, detection".
Result<ReadSource, std::string> parse_read_mode(std::string_view name);

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_"; else
// "'<id>' is not a terminal id — they look like seat-reviewer or t2-3f9a".
Result<void, std::string> check_terminal_id(std::string_view id);

inline constexpr std::uint64_t kDefaultReadLines = 200;
inline constexpr std::uint64_t kMaxReadLines = 100000;
// Absent: 200; 0 reads as 1; above 100000 as 100000.
std::uint64_t settle_read_lines(std::optional<std::uint64_t> lines);

struct PaneText {
  ReadSource source = ReadSource::RecentUnwrapped;
  std::string text;  // the kept lines joined with "\n", blank lines at the end dropped
  pty::ScreenLines screen;  // size, alternate screen and cursor (its lines moved out)
};
// The recent sources keep the last `lines` (settled) lines; the visible
// ones every row. "no such terminal: <id>" for an unknown terminal or one
// that keeps no screen.
Result<PaneText, std::string> read_pane_text(std::string_view id, ReadSource source, std::optional<std::uint64_t> lines);

// {"source", "text", "fellBack": false, "from": "daemon", "cols", "rows",
// "altScreen", "cursor": {row, col, visible, wrapPending}}.
json::Value read_json(const PaneText& read);
// {"paneId": id, "read": read_json(...)}, or the source's or the read's sentence.
Result<json::Value, std::string> read_pane(std::string_view id, std::string_view source, std::optional<std::uint64_t> lines);

}  // namespace rez::terminals

#pragma once
// Read-only forms of an emulator's state: the repaint (escape sequences that
// rebuild the view in a fresh terminal), the styled transcript and the
// state summary.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "term/vt/terminal.hpp"

// Only the record's name: the emulator's fuzz target compiles these files
// with a compiler whose library has no std::expected, which the record
// framework's headers need.
namespace rez::json {
template <class R>
class Record;
}  // namespace rez::json

namespace rez::snapshot {

struct ScreenSnapshot {
  std::string bytes;
};

struct ScreenTranscript {
  std::string bytes;
  std::uint64_t lines = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool alt_screen = false;
};

struct GridCursor {
  std::uint64_t row = 0;
  std::uint64_t col = 0;
  bool visible = true;
  bool wrap_pending = false;
  bool operator==(const GridCursor&) const = default;
  // Written as TerminalCursor {row, col, visible, wrapPending}.
  static const json::Record<GridCursor>& json_record();
};

struct GridInfo {
  std::string core;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t history_lines = 0;
  std::uint64_t scrollback_cap = 0;
  bool alt_screen = false;
  GridCursor cursor;
  std::optional<std::string> title;
  std::vector<std::string> modes;
  std::uint64_t bytes_fed = 0;
  std::uint64_t approx_bytes = 0;
  bool operator==(const GridInfo&) const = default;
  // Written as TerminalSnapshot, every key always, title null when none.
  static const json::Record<GridInfo>& json_record();
};

ScreenSnapshot render_ansi(const vt::Terminal& t, const std::optional<std::string>& title, std::uint64_t history_rows);
ScreenTranscript transcript(const vt::Terminal& t, std::uint64_t history_rows);
// Fills everything but core, scrollback_cap and bytes_fed.
GridInfo grid_info(const vt::Terminal& t, const std::optional<std::string>& title);

// Cells up to and including the last one that is not blank.
std::size_t row_content_length(const vt::Row& row);

}  // namespace rez::snapshot

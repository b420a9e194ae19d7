#pragma once
// Saved screen histories: with each journal write, and while the person
// keeps terminal history on, what each journaled terminal last showed (its
// scrollback as text, with its size) is kept in "<stem>.history/<key>.gz"
// beside the checkout's journal file, so that a restored terminal can show
// its earlier output again. One gzip stream: "ZORUZOR1", a space, a JSON
// header line {savedAt, cols, rows, lines}, then the text. At most 16 MiB
// for one folder and 2 MiB for one file; an oversized history loses its
// oldest lines first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result/result.hpp"

namespace rez::session_history {

inline constexpr std::uint64_t kFolderBudget = 16u << 20;
inline constexpr std::uint64_t kFileCap = 2u << 20;
inline constexpr std::uint64_t kReadCap = 64u << 20;  // decompressed

// What the writer is given: lines end with CR LF as the terminal produced them.
struct HistorySnapshot {
  std::string text;
  std::uint64_t lines = 0;  // 0: nothing to keep
  std::uint16_t cols = 0, rows = 0;
};

struct SavedHistory {
  std::string text;
  std::int64_t saved_at = 0;  // ms since the epoch
  std::uint64_t lines = 0;
  std::uint16_t cols = 80, rows = 24;  // clamped to 2..1024 and 2..512
};

std::filesystem::path folder_path(const std::filesystem::path& folder, std::string_view name);
std::filesystem::path file_path(const std::filesystem::path& folder, std::string_view name, std::string_view key);
// The sizes of the entries directly in the history folder; 0 when it cannot be listed.
std::uint64_t folder_size(const std::filesystem::path& folder, std::string_view name);

// Writes the pane's history within the budgets: the bytes written, or 0
// when the file was removed because there is nothing to keep or no room.
Result<std::uint64_t> write(const std::filesystem::path& folder, std::string_view name,
                                             std::string_view key, HistorySnapshot snapshot, std::int64_t saved_at);
// The saved history, or none for any failure (a link, a FIFO, a file that
// is not one of these, more than 64 MiB decompressed).
std::optional<SavedHistory> read(const std::filesystem::path& folder, std::string_view name, std::string_view key);

// Removes the ".gz" files of the session's folder whose pane key is not in
// `keys`, then the folder when it is empty. Never fails.
void prune_session(const std::filesystem::path& folder, std::string_view stem, const std::set<std::string>& keys);
// (Every saved history at once goes with terminal_control::purge_screen_history.)

// "YYYY-MM-DD HH:MM UTC" of a time in ms since the epoch (before 1970 too).
std::string utc_minute_text(std::int64_t ms);
// What a restored terminal is shown before its new output: the saved text
// between attribute resets and a dim "-- restored from <time> --" line;
// empty without a saved history.
std::string restored_preamble(const std::optional<SavedHistory>& saved);

}  // namespace rez::session_history

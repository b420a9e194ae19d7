#pragma once
// Small readings both session readers (Claude's and Codex's, Antigravity's)
// make of the files and texts they list.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text/text.hpp"

namespace rez::claude_sessions {

// A stat's modification time in milliseconds since the Unix epoch; 0 for
// a time before it.
inline std::int64_t file_mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The first n characters of s.
inline std::string clip_chars(std::string_view s, std::size_t n) { return std::string(text::truncate_chars(s, n)); }

}  // namespace rez::claude_sessions

#pragma once
// Agent programs' transcripts read one line at a time: JSON-lines files,
// a name ending in ".zst" decompressed while reading. The file is opened
// without blocking and must be a regular file, so a FIFO or a device in its
// place never holds the reader.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace rez::transcript {

inline constexpr std::size_t kMaxLine = 1u << 20;

// The file's length and last write as it was opened, before any line.
struct Opened {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // Unix ms (negative before 1970)
};

struct ReadOptions {
  std::size_t max_line = kMaxLine;  // longer lines are skipped to their line feed
  bool no_links = false;            // refuse a symbolic link in the file's place
  Opened* opened = nullptr;         // filled when the file opens
  std::uint64_t max_bytes = UINT64_MAX;  // bytes read at most (after decompression)
  std::size_t* skipped = nullptr;   // when given: over-long lines, plus one for a failed read
};

// Calls `line` for every line (without its line feed; a last line without
// one included) until it returns false. False when the file cannot be opened
// or is not a regular file; a read or decompression failure part-way ends
// the file quietly after the lines read so far.
bool for_each_line(const std::filesystem::path& path, const std::function<bool(std::string_view)>& line,
                   ReadOptions options = {});

}  // namespace rez::transcript

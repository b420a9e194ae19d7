#pragma once
// Two small process-wide caches behind the plain changelog: the line count
// of a changelog.jsonl, kept valid while the file's size and modification
// time are unchanged (so an append does not reread a long file), and the
// time of each project's last change.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace rez::changelog {

struct LineCount {
  std::uint64_t lines = 0;
  bool ends_with_newline = true;
  bool operator==(const LineCount&) const = default;
};

// The number of "\n" bytes, plus one when the file is not empty and its last
// byte is not "\n". A missing or unopenable file is 0 lines ending with a
// newline. Read in 64 KiB blocks only when the cached entry's size or
// modification time no longer match the file.
LineCount line_count(const std::filesystem::path& path);

// After an append of `bytes` (`added` lines) that should leave `new_count`
// lines: carries the cached entry forward when the file grew by exactly
// those bytes and the count by `added`; otherwise forgets it, so the next
// count reads the file.
void note_appended(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t new_count,
                   std::uint64_t added = 1);

}  // namespace rez::changelog

namespace rez::project {

// Keeps, per (projects root, id), the latest change time seen (Unix ms) and
// when it was noted; returns the stored (never smaller) time.
std::int64_t note_activity(const std::filesystem::path& root, std::string_view id, std::int64_t unix_ms);

struct Activity {
  std::int64_t unix_ms = 0;
  std::int64_t noted_mono_ms = 0;  // the monotonic clock when last noted
};
// The mark of a project, when one was noted in this process.
bool last_activity(const std::filesystem::path& root, std::string_view id, Activity& out);

}  // namespace rez::project

#pragma once
// What the panels show of files: a diff document, a file at a version, and
// the blame runs of a file. Reads only: no program of the repository runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::git {

// A NUL among the first 8000 bytes.
bool looks_binary(std::string_view bytes);
// The bytes of a file below the repository folder, never through a link
// and never outside the repository.
Result<std::string> read_worktree_file(const std::filesystem::path& folder, const std::string& path);
// The diff document of the work tree, the staged side, one commit against
// its first parent, or an untracked file as added lines.
Result<json::Value> diff(const std::filesystem::path& folder, const std::optional<std::string>& path, bool staged,
                         const std::optional<std::string>& commit);
Result<json::Value> diff_untracked(const std::filesystem::path& folder, const std::string& path);
// {content, truncated, binary, size} of the file at "worktree", "index",
// "head" or a commit hash, cut at the cap (400,000 bytes up to 64 MiB).
Result<json::Value> file_content(const std::filesystem::path& folder, const std::string& path, std::string_view rev,
                                 std::uint64_t max);
json::Value content_document(std::string_view bytes, std::uint64_t cap);

struct BlameChunk {
  std::uint64_t start_line = 0, lines = 0;
  std::string hash, short_hash, author, when_rel, subject;
  std::int64_t author_time = 0;
  bool uncommitted = false;
  static const json::Record<BlameChunk>& json_record();
};
Result<std::vector<BlameChunk>> blame(const std::filesystem::path& folder, const std::string& path);

}  // namespace rez::git

#pragma once
// One file's changes hunk by hunk: listed with an id that is the hash of
// the hunk's exact text (so an id names a hunk only while the file still
// shows that very hunk), and staged, unstaged or rolled back by those ids.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/git_ops/runner.hpp"

namespace rez::git_ops {

// Which diff: the files on disk against the index, the index against HEAD,
// the files on disk against HEAD.
enum class HunkSide : std::uint8_t { unstaged, staged, head };

struct FileHunks {
  std::string header;               // the diff's lines before the first hunk
  std::vector<std::string> hunks;   // each from its "@@ " line, line ends kept
};
inline constexpr std::uint32_t kMostContext = 10;
// The diff of one path (taken literally, prefixes and conversions of the
// user's configuration switched off), split. Refused: a path outside the
// repository, git's words, a diff past the output cap, a binary file, bytes
// that are not UTF-8.
Result<FileHunks> read_hunks(const std::filesystem::path& folder, const std::string& path, HunkSide side,
                             std::uint32_t context);

struct HunkRanges {
  std::uint64_t old_start = 0, old_lines = 0, new_start = 0, new_lines = 0;
};
// The two ranges of a hunk's first line; a missing count is 1, an
// unreadable start 0.
HunkRanges hunk_ranges(std::string_view hunk);
// FNV-1a 64 of the text, 16 lower-case hex digits.
std::string hunk_id(std::string_view hunk);
// The hunk's listing object; `lines` the half-open range of the file on
// disk it is about, or null for both.
json::Value hunk_json(std::size_t index, const std::string& hunk,
                      std::optional<std::pair<std::uint64_t, std::uint64_t>> lines);
// [start, end) of index lines moved to the file on disk through the
// unstaged hunks above it; none when one overlaps it.
std::optional<std::pair<std::uint64_t, std::uint64_t>> map_through_unstaged(std::uint64_t start, std::uint64_t end,
                                                                           const std::vector<std::string>& unstaged);

// {path, staged, context, hunks}.
Result<json::Value> hunk_listing(const std::filesystem::path& folder, const std::string& path, bool staged,
                                 std::uint32_t context);
// {path, unstaged, staged}, both at context 0.
Result<json::Value> hunks_both_sides(const std::filesystem::path& folder, const std::string& path);
// {path, staged: false, context: 0, base: "head", hunks}.
Result<json::Value> hunks_from_head(const std::filesystem::path& folder, const std::string& path);

// "apply", "--recount", and "--unidiff-zero" for hunks listed without context.
std::vector<std::string> apply_args(std::uint32_t context);
// The patch of the chosen hunks: the header and each chosen hunk once, in
// the file's order; none when an id is not a hunk of the listing.
std::optional<std::string> patch_of(const FileHunks& listing, const std::vector<std::string>& ids);

inline constexpr std::size_t kMostHunkIds = 200;
inline constexpr std::size_t kMostPatchBytes = 262144;
// "stage", "unstage" or "discard" the hunks: {ok, remaining}.
OpResult<json::Value> apply_hunks(const std::filesystem::path& folder, const std::string& path,
                                  const std::string& action, const std::vector<std::string>& ids,
                                  std::uint32_t context);

}  // namespace rez::git_ops

#pragma once
// Files under a root folder (a project's code folder, a folder of the Files
// panel): a relative path tested and turned into a real path under the folder, and the text read, the create and the checked
// text write built on it. Nothing here reaches outside the folder, into its
// own `.git` or into the program's settings folder. Every function touches
// the disk: callers run them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::tree_files {

// Whether `path` is `base` or lies below it, component by component (both
// canonical).
bool is_inside(const std::filesystem::path& base, const std::filesystem::path& path);

// Why a file operation did not act: a sentence for the person (answered
// 400), or a conflict whose message is the text of a small JSON object
// (answered 409): {"error":"exists"} or {"error":"conflict","hash":…}.
struct FsError {
  enum class Kind : std::uint8_t { Refusal, Conflict };
  Kind kind = Kind::Refusal;
  std::string message;
  bool operator==(const FsError&) const = default;
};

inline constexpr std::size_t kTextReadCap = 2000000;    // bytes a text read takes at most
inline constexpr std::size_t kBinarySniff = 8000;       // bytes looked at for a NUL
inline constexpr std::size_t kTextWriteCap = 4000000;   // the largest text a write takes

// The trimmed text; "that path must be relative, not absolute", "that path
// may not contain '..'" (components split at "/" and "\").
Result<std::string> check_relative(std::string_view text);
// Whether a component (split at "/" and "\") is exactly ".git".
bool has_git_segment(std::string_view text);
// Nothing, or "this is REZ's own settings folder; the file routes do not
// reach it" for a path inside the program's configuration folder.
Status guard_settings_folder(const std::filesystem::path& path);

// The canonical root, or "could not resolve the project root: <error>".
Result<std::filesystem::path, FsError> canonical_root(const std::filesystem::path& root);
// The canonical form of the (canonical) root's own .git, when it has one.
std::optional<std::filesystem::path> root_git_dir(const std::filesystem::path& canonical_root);

// The read side: the canonical path of an entry that exists below the root.
Result<std::filesystem::path, FsError> resolve_existing(const std::filesystem::path& root, std::string_view rel);
// The write side: the canonical parent joined with the final name (which
// need not exist, and is not resolved: a link stays the link). Parents are
// never made here.
Result<std::filesystem::path, FsError> resolve_new(const std::filesystem::path& root, std::string_view rel);
// resolve_new, then the target looked at without following links: refused
// when it is a link or a folder; `exists` says whether something is there.
struct WriteTarget {
  std::filesystem::path path;
  bool exists = false;
};
Result<WriteTarget, FsError> resolve_write_target(const std::filesystem::path& root, std::string_view rel);

// A text file as read: `content` and `hash` are absent for a file that is
// not text (a NUL among its first 8000 bytes, or bytes that are not UTF-8).
// At most 2,000,000 bytes are read; `truncated` says the file is longer (a
// cut inside a character is moved back to the last whole one); `hash` is
// the SHA-256 of the bytes kept, 64 lower-case hexadecimal digits.
struct RepoFile {
  std::string path;  // the relative text as given, trimmed
  std::optional<std::string> content;
  bool truncated = false;
  bool binary = false;
  std::uint64_t size = 0;
  std::optional<std::string> hash;
  std::int64_t mtime_ms = 0;
};
// "no file path given", the path rules, "'{rel}' is not a file", "read
// {path}: {error}". A missing file is one of these refusals.
Result<RepoFile, FsError> read_file(const std::filesystem::path& root, std::string_view rel);

// Creates an empty file or one folder ("file" or "dir"), never replacing
// anything: a taken name is the conflict {"error":"exists"}. With
// `mkdir_parents` the missing folders leading to it are made first (never
// through a link). Gives the trimmed relative path.
Result<std::string, FsError> create_entry(const std::filesystem::path& root, std::string_view rel,
                                          std::string_view kind, bool mkdir_parents);

// Writes the text whole (a temporary sibling renamed into place) and gives
// its SHA-256 hex. Refused: more than 4,000,000 bytes ("that file is {KB}
// KB — the working-tree write cap is 3906 KB"), a NUL byte, the write
// target's rules; with an expected hash, a file whose current hash differs
// is the conflict {"error":"conflict","hash":current} (a missing file's hash
// is the empty text).
Result<std::string, FsError> write_file_checked(const std::filesystem::path& root, std::string_view rel,
                                                std::string_view content,
                                                std::optional<std::string_view> expected_hash);

}  // namespace rez::tree_files

#pragma once
// The operations of a file tree under a root, beside the text read and
// write of files.hpp: list one folder level, look at a path without reading
// it, read and write pictures and documents as Base64, delete one file,
// and the structural actions (rename, copy, move to the Trash). The
// project's code folder and the Files panel's folders both run them; each
// takes the root and the relative text as the caller sent it. Every
// function touches the disk: callers run them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "files/tree_files/files.hpp"

namespace rez::tree_files {

inline constexpr std::uint64_t kBlobCap = 20000000;           // bytes of a blob read or written
inline constexpr std::size_t kBlobBase64Cap = 26666668;       // characters of a blob write before decoding
inline constexpr std::size_t kCopyEntries = 5000;             // entries a copy takes (the source counts)
inline constexpr std::uint64_t kCopyBytes = 536870912;        // bytes of file content a copy takes

// The conflict of a name that is taken: {"error":"exists"}.
FsError exists_conflict();
// The refusal of a path that is not there: the text {"error":"not_found"}.
FsError not_found();

struct RepoEntry {
  std::string name;
  std::string kind;  // "dir" or "file"
  std::optional<std::uint64_t> size;
  static const json::Record<RepoEntry>& json_record();
};
struct RepoListing {
  std::string root;
  std::vector<RepoEntry> entries;
  static const json::Record<RepoListing>& json_record();
};
// One folder level: folders first, then by name (bytes); `.git` is never
// listed; a link is a file with its own size.
Result<RepoListing, FsError> list_dir(const std::filesystem::path& root, std::string_view rel);

struct RepoStat {
  bool exists = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::string kind = "file";  // "file", "dir" or "symlink"
  static const json::Record<RepoStat>& json_record();
};
// Never follows a link; a path (or a parent) that is not there is `exists`
// false, no failure.
Result<RepoStat, FsError> stat_path(const std::filesystem::path& root, std::string_view rel);

struct RepoBlob {
  std::string path;
  std::string mime;
  std::uint64_t size = 0;
  std::string base64;
  bool truncated = false;
  static const json::Record<RepoBlob>& json_record();
};
// The extension in ASCII lower case; empty when there is none.
std::string extension_lower(std::string_view path);
// The mime of a blob type (`writable`: the nine picture and PDF rows only),
// none for a type this does not take.
std::optional<std::string_view> blob_mime(std::string_view ext, bool writable);
// A picture, PDF, Word or Excel file as Base64; over the ceiling (`max`
// below 20,000,000, else 20,000,000) nothing is read: `truncated`, no bytes.
Result<RepoBlob, FsError> read_blob(const std::filesystem::path& root, std::string_view rel,
                                    std::optional<std::uint64_t> max);
// Decodes the Base64 text (what follows the last comma, white space and `=`
// skipped) and writes it whole; gives the number of bytes.
Result<std::uint64_t, FsError> write_blob(const std::filesystem::path& root, std::string_view rel,
                                          std::string_view base64);
// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

// Removes one regular file (never a folder, never through a link).
Result<void, FsError> delete_file(const std::filesystem::path& root, std::string_view rel);

// The suffix of a temporary copy's name (".rez-copy-<suffix>" beside its
// target): "<process id>-<wall-clock ns since 1970, 0 before>-<counter>",
// the counter process-wide, so no two calls give the same text.
std::string scratch_suffix();
// Removes what the path names without complaint: a real folder with all it
// holds, else the file or the link itself (never what a link points to).
void remove_path(const std::filesystem::path& path);

// Renames or moves an entry inside the root; a taken `to` is the conflict.
Result<void, FsError> rename_entry(const std::filesystem::path& root, std::string_view from, std::string_view to);

struct CopyResult {
  std::string path;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};
// Copies a file or a whole folder under a hidden temporary name beside the
// target, then renames it into place: a failure leaves nothing behind.
Result<CopyResult, FsError> copy_entry(const std::filesystem::path& root, std::string_view from, std::string_view to);

struct Trashed {
  std::string name;  // the final name of the trashed path
  std::string to;    // where it went
};
// Moves an entry (a link as the link) to the person's Trash.
Result<Trashed, FsError> trash_entry(const std::filesystem::path& root, std::string_view rel);

}  // namespace rez::tree_files

#pragma once
// Which files of a project's repository the knowledge graph reads: the
// walk within a graph scope (ignore files honoured, hidden entries,
// dependency and build folders, generated names, binaries and files over
// 512 KiB left out, no symbolic link followed), the test of one changed
// file, and the SHA-256 texts and the durable append its users share.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "kg/kg_scope/kg_scope.hpp"
#include "zid/tree/tree.hpp"

namespace rez::walk {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kSizeCap = 524288;      // bytes; a file of exactly this size is kept
inline constexpr std::size_t kBinaryProbe = 8192;      // a zero byte among these makes a file binary

struct FileEntry {
  fs::path path;  // relative to the root; from the walk with forward slashes
  std::uint64_t size = 0;
  bool is_doc = false;
  std::optional<tree::Language> language;
};

// Who looks for a zero byte among a file's first bytes: the walk (opening
// every file it keeps), or a caller that reads each file whole anyway and
// leaves out those `looks_binary` names.
enum class Probe : std::uint8_t { Walk, Caller };
// The kept files below root within the scope, sorted by path component by
// component. Never fails: what cannot be read is left out.
std::vector<FileEntry> walk_scoped(const fs::path& root, const kg_scope::GraphScope& scope,
                                   Probe probe = Probe::Walk);
// Whether a file's bytes hold a zero byte among their first kBinaryProbe.
bool looks_binary(std::string_view bytes);
std::vector<FileEntry> walk_files(const fs::path& root);

// One job's walks: sources of one job that walk the same root within the
// same scope share the first one's walk instead of reading every folder
// again; the first bytes of each file are still read per source that asks
// the walk to probe them.
class WalkMemo {
 public:
  std::vector<FileEntry> scoped(const fs::path& root, const kg_scope::GraphScope& scope, Probe probe = Probe::Walk);

 private:
  struct Walk {
    fs::path root;
    kg_scope::GraphScope scope;
    std::vector<FileEntry> files;  // as a caller's probe lists them
  };
  std::mutex mu_;
  std::vector<Walk> walks_;
};
// walk_scoped, through the memo when there is one.
std::vector<FileEntry> walk_scoped(const fs::path& root, const kg_scope::GraphScope& scope, WalkMemo* memo,
                                   Probe probe = Probe::Walk);
// One file, relative to root, tested as the walk would (its link followed;
// the walk's ignore files honoured, so an ignored file is no entry).
std::optional<FileEntry> classify_file(const fs::path& root, const fs::path& relative);
// Whether a file of this path would be a document (`FileEntry::is_doc`) if
// it is an entry at all: the test of its extension alone, no file read.
bool has_doc_extension(const fs::path& relative);

// Lock files, source maps, SVGs and minified files (on the lower-cased name).
bool is_generated_name(std::string_view name);
// Any component hidden (a leading ".") or a skipped folder name.
bool in_skipped_folder(const fs::path& path);
bool is_skipped_folder_name(std::string_view name);
std::string extension_lower(const fs::path& path);
// The parent folder, "." when there is none.
std::string parent_or_dot(std::string_view path);

// The folders that hold a list of files, for the folder nodes: every folder
// from each file's own up to the root ".", in path order ("." first), and
// the links in the order they are made: the root part_of "project:<id>",
// each folder contained in its parent, then each file (id "<prefix>:<path>")
// contained in its folder. The ids are "dir:" + folder path.
struct FolderLink {
  std::string from;
  std::string to;
  std::string rel;
  bool operator==(const FolderLink&) const = default;
};
struct FolderPlan {
  std::vector<std::string> folders;
  std::vector<FolderLink> links;
};
FolderPlan folder_plan(std::string_view project_id, std::string_view file_id_prefix,
                       const std::vector<std::string>& files);
// A folder node's title: "." for the root, else its last component.
std::string folder_title(std::string_view folder);

// 64 lowercase hexadecimal digits of the SHA-256 of a file's content (empty
// when it cannot be read); graph_util::sha256_hex is the same of a text.
std::string file_sha256_hex(const fs::path& path);
// The same of bytes already read.
std::string sha256_hex_of(std::string_view bytes);

// Appends the bytes and flushes them to the disk before answering.
Status append_synced(const fs::path& path, std::string_view bytes);

}  // namespace rez::walk

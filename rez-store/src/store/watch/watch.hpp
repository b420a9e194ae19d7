#pragma once
// Rules of the store watcher (watched folders, ignored names, kinds of store
// paths, debounce, rate limit) and the known-file registry: what every store
// file looked like when the store last wrote or examined it, the list of
// unreadable files and the write observer.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "store/watch/stamp.hpp"

namespace rez::store::watch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- watcher rules ----

struct WatchedFolder {
  fs::path folder;
  bool recursive = false;
  bool operator==(const WatchedFolder&) const = default;
};

std::vector<WatchedFolder> watched_folders(const fs::path& root);
std::optional<bool> folder_rule(const fs::path& root, const fs::path& folder);
bool is_ignored_name(std::string_view name);

struct PathKind {
  enum class Kind {
    Task, Record, Prd, Scope, Brainstorm, Document, Comment, AttachmentFile, HandoffFile, FileEntry, FolderEntry,
    RootDocument, Text, Artifact, Canvas, Podcast, Asset, Changelog, Log, ConflictNote
  };
  Kind kind;
  std::string a;  // id, the document's name or the collection
  std::string b;  // Record: the id
  bool operator==(const PathKind&) const = default;
};

std::optional<PathKind> classify(std::string_view rel);
std::optional<std::string> rel_path(const fs::path& root, const fs::path& path);
std::optional<std::string> json_id(std::string_view name);

class Debounce {
 public:
  void add(const fs::path& p, Clock::time_point now);
  std::optional<Clock::duration> deadline(Clock::time_point now) const;
  std::vector<fs::path> take();
  bool empty() const { return pending_.empty(); }

 private:
  std::set<fs::path> pending_;
  std::optional<Clock::time_point> first_, last_;
};

class RateLimiter {
 public:
  RateLimiter(Clock::duration window, std::size_t limit) : window_(window), limit_(limit) {}
  bool allow(const fs::path& key, Clock::time_point now);
  Clock::duration wait_time(const fs::path& key, Clock::time_point now) const;
  // Keys refused since the owner last looked; emptied by the call.
  std::set<fs::path> take_held();

 private:
  Clock::duration window_;
  std::size_t limit_;
  std::map<fs::path, std::vector<Clock::time_point>> passes_;
  std::set<fs::path> held_;
};

// ---- known-file registry ----

using Fingerprint = std::array<std::uint8_t, 32>;

struct KnownFile {
  std::optional<FileStamp> stamp;         // a full stamp ...
  std::optional<std::uint64_t> size_only;  // ... or a size alone (append-only files)
  bool deleted = false;
  std::optional<Fingerprint> fingerprint;
  std::optional<std::string> hlc;
};

inline constexpr std::uint64_t kFingerprintLimit = 8u * 1024 * 1024;
inline constexpr std::size_t kRegistryCapacity = 2'000'000;

// Keys: the folder's path text and the file name. Windows folds both to
// lower case and drops the extended-length prefix; Linux names are
// case-sensitive, so keys stay as they are.
std::string folder_key(std::string_view folder_text, bool windows);
std::string name_key(std::string_view name, bool windows);

// `print`, when given, is fingerprint(path's name, content), taken already.
void record_written(const fs::path& path, std::string_view content, const FileStamp& stamp,
                    const Fingerprint* print = nullptr);
void record_removed(const fs::path& path);
void record_appended(const fs::path& path, std::uint64_t size);
void record_stamp(const fs::path& path, std::string_view stamp_text);
void forget_content(const fs::path& path);
void forget_folder(const fs::path& folder);
std::optional<KnownFile> known_state(const fs::path& path);
std::vector<std::string> known_in_folder(const fs::path& folder);
std::vector<std::string> known_folders_under(const fs::path& folder);
std::size_t baseline_folder(const fs::path& folder);
std::size_t baseline_folder_stamps(const fs::path& folder);
std::size_t known_count();
// Lowers the registry's capacity (tests of the overflow); 0 restores the default.
void set_registry_capacity(std::size_t files);
// Reads and clears the overflow flag.
bool take_overflow();

struct Observation {
  enum class Kind { Changed, Unchanged, Removed, Absent, Failed };
  Kind kind = Kind::Absent;
  FileStamp stamp;
  std::optional<std::string> content;
  std::optional<Fingerprint> fingerprint;
  std::optional<std::string> hlc;
};

Observation observe(const fs::path& path);
Observation observe_size(const fs::path& path);

// Normalised as record texts are, with exactly one final "\n" (empty stays empty).
std::string canonical_text(std::string_view text);
Fingerprint fingerprint(std::string_view file_name, std::string_view content);
std::optional<std::string> hlc_in_content(std::string_view content);
bool stamp_matches(const std::optional<std::string>& expected, const std::optional<std::string>& actual);

// The lock of a path among 64 process-wide locks.
std::unique_lock<std::mutex> path_lock(const fs::path& path);
std::string file_name_text(const fs::path& path);

// The stamp of a file from its metadata (following links).
FileStamp stamp_of_stat(std::int64_t sec, std::int64_t nsec, std::uint64_t size);

// ---- unreadable files ----

struct UnreadableFile {
  fs::path path;
  fs::path root;
  std::string rel;
  std::uint64_t line = 0;
  std::string reason;
  std::int64_t first_ms = 0;
};

bool mark_unreadable(const fs::path& path, const fs::path& root, std::uint64_t line, const std::string& reason);
bool is_unreadable(const fs::path& path);
bool clear_unreadable(const fs::path& path);
void clear_unreadable_where(const std::function<bool(const UnreadableFile&)>& test);
std::vector<UnreadableFile> list_unreadable();
fs::path quarantine_dir(const fs::path& root);
// Copies a listed unreadable file into its store's quarantine folder.
// none when not listed or the file is gone; else the copy's path or the error.
Result<std::optional<fs::path>, std::error_code> keep_aside(const fs::path& path);

// ---- write observer ----

// Installed once; later calls are ignored. Called with every written,
// appended or removed store path.
void set_write_observer(std::function<void(const fs::path&)> observer);

}  // namespace rez::store::watch

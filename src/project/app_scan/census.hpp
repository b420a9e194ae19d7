#pragma once
// What an application scan would read, counted before any model call: code
// and configuration files of the application's sources, their bytes and
// languages, and the files left out as too large or secret-looking. Files
// are only looked at, never read; dependency, build, cache and credential
// folders are never entered.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::app_scan {

namespace fs = std::filesystem;

struct CensusSource {
  fs::path root;
  std::vector<std::string> folders;  // relative to the root; empty: the whole root
  bool enabled = true;
};

struct SourceCensus {
  std::uint64_t files = 0, bytes = 0, code_files = 0, code_bytes = 0, large = 0, secret_like = 0;
  std::map<std::string, std::uint64_t> languages;
  std::uint64_t missing_sources = 0, refused_sources = 0;
  bool truncated = false;
  json::Value to_json() const;
};

// The folder guard: whether a source's (canonical) root may be scanned.
using FolderGuard = std::function<bool(const fs::path&)>;

bool is_secret_file(std::string_view name);
// False for a folder (not a link) that is never entered.
bool enters_folder(const fs::directory_entry& e);
// Whether a folder of this name is one a scan never enters.
bool never_entered(std::string_view folder_name);

// What the file system says of an entry without reading it: its device,
// inode, size and modification and change times (nanoseconds).
struct EntryStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const EntryStamp&) const = default;
};

// One entry met by walk_source: a real folder, a regular file, or anything
// else (a link, a device, a socket), named by its path below the start.
struct WalkEntry {
  std::string_view path;  // the start, then "/" and the names below it
  std::string_view name;
  bool folder = false;   // a folder that is not a link
  bool regular = false;  // a regular file that is not a link
  int dir_fd = -1;       // the open folder holding it
  // The file's size without following a link; none when it cannot be read.
  std::optional<std::uint64_t> size() const;
  // The same look, told whole.
  std::optional<EntryStamp> stamp() const;
};
enum class WalkStep { go_on, skip, stop };
// Every entry below `from` (a link to a folder at `from` itself is
// followed), folder by folder: a folder is entered when the visit says
// go_on and it is not one a scan never enters (those are not visited); a
// link is never followed; stop ends the walk. Folders that cannot be read
// are left out. Each folder is read once with its own descriptor, and
// sizes are asked of it by name, so no full path is looked up again.
void walk_source(const fs::path& from, const std::function<WalkStep(const WalkEntry&)>& visit);
// The same below a folder already open (the descriptor is the walk's and is
// closed by it), named `path`: a folder met by one walk is walked on by
// another without its path looked up again.
void walk_source_at(int folder_fd, std::string path, const std::function<WalkStep(const WalkEntry&)>& visit);
SourceCensus census_sources(const std::vector<CensusSource>& sources, const FolderGuard& allowed);

}  // namespace rez::app_scan

#pragma once
// The walk before a scan: every file of the sources the scan may read, with
// its map path, category and language, and the tallies of what was left out.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app_scan/scan_files/scan_files.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::driver {

struct ScanFileEntry {
  std::string map_path;
  std::string rel_path;
  // The path the walk met the file by (the source's root, then the
  // relative path), as text: a path is made of it only to read the file.
  std::string abs;
  std::string lang;  // language or kind; empty when none
  std::string category;
  std::uint64_t size = 0;
  std::size_t source = 0;
  // The file's stamp as the walk saw it (file_stamp_text); empty when it
  // could not be taken or is too fresh to be trusted.
  std::string stamp;
};

// A stamp moved this shortly before it was seen is not trusted: a change
// later in the same tick of the file system's clock could leave it as it was.
inline constexpr std::int64_t kStampSettleNs = 100'000'000;
// The stamp of a file as text (device, inode, size, modification and change
// times), or empty when either time is within kStampSettleNs of `now_ns`
// (or after it). Two equal texts mean a file no one wrote in between.
std::string file_stamp_text(std::uint64_t device, std::uint64_t inode, std::uint64_t size, std::int64_t mtime_ns,
                            std::int64_t ctime_ns, std::int64_t now_ns);

struct Preflight {
  std::vector<scan_files::Source> sources;
  std::vector<ScanFileEntry> files;
  std::map<std::string, std::uint64_t> categories, languages;
  std::uint64_t secret_like = 0, large = 0;
  bool truncated = false;
  std::optional<std::string> warning;
  bool refuse_model_scan = false;
  json::Value counts() const;
};

inline constexpr std::size_t kLargeApplication = 5'000;
inline constexpr std::size_t kRefusedApplication = 25'000;

// Sources that do not exist are left out; each file is listed once. The walk
// stops at 400,000 files or after `seconds`; a listing (`commits` false)
// asks git nothing.
Preflight preflight(const std::vector<scan_files::Source>& sources, unsigned seconds = 20, bool commits = true);

// What a listing of a large application says before a model scan: the files
// found, whether a model scan is refused and why, and the 12 folders holding
// the most files (by map path, with their counts).
struct ScanGate {
  std::uint64_t files = 0;
  bool refused = false;
  std::string message;
  json::Value folders;
  static const json::Record<ScanGate>& json_record();
};
inline constexpr std::size_t kGateLargeListing = 3'000;
inline constexpr std::size_t kGateRefusedListing = 30'000;
struct FileListing {
  std::vector<ScanFileEntry> files;
  std::optional<ScanGate> gate;
};
// The files a light scan reads (the preflight's walk, at most 60 seconds)
// and the gate when more than 3,000 were found or the count stopped.
FileListing list_files(const std::vector<scan_files::Source>& sources);
// What a large listing says: a warning, or why a model scan is refused.
std::string large_listing_text(std::size_t files, bool stopped, bool refused);
// The gate of a listing's files; none below the large-listing mark.
std::optional<ScanGate> listing_gate(const std::vector<ScanFileEntry>& files, bool stopped);
// The category and language (or kind) of a file name; none for a file the
// scan does not read.
std::optional<std::pair<std::string, std::string>> classify_file(const std::string& name);
std::vector<std::string> detect_frameworks(const std::vector<std::string>& packages,
                                           const std::vector<ScanFileEntry>& files);

}  // namespace rez::driver

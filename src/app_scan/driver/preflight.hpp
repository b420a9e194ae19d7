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
#include "base/json/value.hpp"

namespace rez::driver {

struct ScanFileEntry {
  std::string map_path;
  std::string rel_path;
  std::filesystem::path abs;
  std::string lang;  // language or kind; empty when none
  std::string category;
  std::uint64_t size = 0;
  std::size_t source = 0;
};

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

// Sources that do not exist are left out; each file is listed once.
Preflight preflight(const std::vector<scan_files::Source>& sources);
// The category and language (or kind) of a file name; none for a file the
// scan does not read.
std::optional<std::pair<std::string, std::string>> classify_file(const std::string& name);
std::vector<std::string> detect_frameworks(const std::vector<std::string>& packages,
                                           const std::vector<ScanFileEntry>& files);

}  // namespace rez::driver

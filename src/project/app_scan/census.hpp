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
SourceCensus census_sources(const std::vector<CensusSource>& sources, const FolderGuard& allowed);

}  // namespace rez::app_scan

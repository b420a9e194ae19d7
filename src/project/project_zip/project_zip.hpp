#pragma once
// Project archives: a layout v2 project folder packed into one zip (one
// top folder named after the project, the blobs its pointer files name
// under .rez-blobs, the manifest .rez-export.json last) and unpacked again
// as a new project, under its own id or another. An import checks the
// whole archive before it writes, unpacks into a private staging folder
// and moves the project into place with one rename.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::project_zip {

namespace fs = std::filesystem;

struct ZipExportBody {
  std::string to;
  static const json::Record<ZipExportBody>& json_record();
};
struct ZipExportSummary {
  std::string project;
  std::string to;
  std::uint64_t files = 0;
  std::uint64_t blobs = 0;
  std::uint64_t bytes = 0;
  static const json::Record<ZipExportSummary>& json_record();
};

struct ZipImportBody {
  std::string from;
  std::optional<std::string> as;
  static const json::Record<ZipImportBody>& json_record();
};
struct ZipImportSummary {
  std::string project;
  std::string from;
  std::uint64_t files = 0;
  std::uint64_t blobs = 0;
  std::optional<std::string> renamed_from;
  std::uint64_t left_out = 0;
  static const json::Record<ZipImportSummary>& json_record();
};

// Top-level folders an export never holds: repo, .git, node_modules, .local.
bool is_never_exported_dir(std::string_view name);
// Paths that only make sense on this machine (state.json, kg/, ...).
bool is_machine_local_path(std::string_view rel);
// The exportable files under `folder`, relative to `walk_root`, appended.
void collect_files(const fs::path& walk_root, const fs::path& folder, std::vector<std::string>& out);

Result<ZipExportSummary> export_zip(const fs::path& root, std::string_view id, std::string_view to);
Result<ZipImportSummary> import_zip(const fs::path& root, std::string_view from, const std::optional<std::string>& as);

}  // namespace rez::project_zip

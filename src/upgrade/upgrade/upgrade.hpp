#pragma once
// The in-place upgrade of a projects folder from the older single-file
// layout to the split layout: each project read strictly, written through
// the split stores, read back and compared, its older files backed up and
// only then the folder switched (rez.json is the commit point) and the older
// files retired; then the root's workspace document and shared folders.
// A run stopped anywhere is finished or undone by the next one; a second
// run changes nothing. A dry run reports and writes nothing.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::upgrade {

namespace fs = std::filesystem;

struct ProjectUpgrade {
  std::string project;
  std::string outcome;  // upgraded, already-v2, resumed, would-upgrade, skipped, failed
  std::optional<std::string> reason;
  json::OrderedMap<std::uint64_t> counts;  // in the report's order
  std::vector<std::string> moved;
  std::vector<std::string> notes;
  std::optional<std::string> backup;
  static const json::Record<ProjectUpgrade>& json_record();
  json::Value to_json() const;
};

struct WorkspaceUpgrade {
  std::string outcome;  // upgraded, would-upgrade, already-v2
  std::vector<std::string> moved;
  std::vector<std::string> notes;
  static const json::Record<WorkspaceUpgrade>& json_record();
  json::Value to_json() const;
};

struct UpgradeOptions {
  std::vector<std::string> projects;  // empty: every project of the folder
  std::optional<std::string> stamp;
  bool dry_run = false;
  bool workspace = false;
};

struct UpgradeReport {
  std::string root;
  bool dry_run = false;
  std::vector<ProjectUpgrade> projects;
  std::optional<WorkspaceUpgrade> workspace;
  std::uint64_t upgraded = 0, already = 0, skipped = 0, failed = 0;
  std::optional<std::string> backup;
  bool restart_recommended = false;
  bool new_projects_v2 = false;
  static const json::Record<UpgradeReport>& json_record();
  json::Value to_json() const;
};

struct RunContext {
  bool dry_run = false;
  std::optional<std::string> stamp;
};

// One project folder; an error text means "failed" with that reason.
Result<ProjectUpgrade, std::string> upgrade_project(const fs::path& root, std::string_view id, const RunContext& ctx);
// The root's workspace.json and shared folders; none when there is nothing.
Result<std::optional<WorkspaceUpgrade>, std::string> upgrade_workspace(const fs::path& root, std::string_view stamp,
                                                                       bool dry_run);
// Files of source missing in target are copied; a differing one stays in
// target and the source's goes to the backup, with a note.
Result<void, std::string> merge_folder(const fs::path& source, const fs::path& target, const fs::path& backup,
                                       std::vector<std::string>& notes);
Result<UpgradeReport, std::string> run(const fs::path& root, const UpgradeOptions& options);

// Folders of the root holding project.json whose name is a project id, sorted.
std::vector<std::string> project_folders(const fs::path& root);
bool is_v1_project(const fs::path& root, std::string_view name);

}  // namespace rez::upgrade

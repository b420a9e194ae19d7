#pragma once
// Where the workspace document of a projects root is stored, and the one
// way every service reads and writes it: load (defaults filled, upgraded,
// written back, cached until any of its files changes) and save (validated,
// written whole under the "workspace" write lock).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "project/config/workspace.hpp"

namespace rez::config {

namespace fs = std::filesystem;

struct WorkspaceStore {
  explicit WorkspaceStore(fs::path r) : root(std::move(r)) {}
  fs::path root;
  std::mutex m;
  std::optional<std::pair<std::uint64_t, Workspace>> cached;  // guarded by m
};

// The service's store of a projects root: one per root for the process.
WorkspaceStore& store_for(const fs::path& root);

// With the shared database connected the document is the one row of
// rez.workspace instead of files.
bool database_configured();

// The file this machine edits: workspace.local.json in the split form,
// else workspace.json.
fs::path workspace_files(const fs::path& root);
// The main file, then (split form only) the five companions.
std::vector<fs::path> workspace_file_list(const fs::path& root);
std::uint64_t workspace_stamp(const fs::path& root);

// A copy the caller owns, or the loader's sentence.
Result<Workspace> load_workspace(WorkspaceStore& store);

// Straight from the main file, no defaults, upgrade or cache.
bool ai_mcp_shared(const fs::path& root);
std::optional<std::string> terminal_grid(const fs::path& root);

// The pinned project the spaces give: the first pin of the selected space
// when it names a space of the document, else of "all"; none without ui or
// pins.
std::optional<std::string> pinned_project_of(const Workspace& w);
// What ui.pinnedProjectId must become before a document of version 29 or
// later with a ui is saved (the value may be none); none when it already
// holds it.
struct DerivedPin {
  std::optional<std::string> value;
};
std::optional<DerivedPin> derived_pinned_project(const Workspace& w);

// The save's checks, first failure wins.
Status validate_workspace(const Workspace& w);

}  // namespace rez::config

namespace rez::links {
// Validates, then writes the document whole under the "workspace" write
// lock, dropping the store's cached copy before and after the write, and
// announces "workspace" on the change bus (also when the write failed).
// ui.pinnedProjectId is stored as the spaces' pins give it.
Status save_workspace(config::WorkspaceStore& store, const config::Workspace& w);
}  // namespace rez::links

#pragma once
// Where the workspace document of a projects root is stored, and the one
// way every service reads and writes it: load (defaults filled, upgraded,
// written back, cached until any of its files changes) and save (validated,
// written whole under the "workspace" write lock).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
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
  std::optional<std::pair<std::uint64_t, std::shared_ptr<const Workspace>>> cached;  // guarded by m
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
// The same document, shared and read-only: a reader of a setting or two
// pays no copy of the whole document while it stays as it is.
Result<std::shared_ptr<const Workspace>> read_workspace(WorkspaceStore& store);

// While one lives on a thread, read_workspace of a store answers there
// the document it first read of that store, without looking at the files
// again: the several readers of one request pay one look. The outermost of
// nested ones holds; a save on the thread ends what it remembers.
class ReadingScope {
 public:
  ReadingScope();
  ~ReadingScope();
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;

 private:
  bool outer_ = false;
};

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

// The checks of the settings blocks the engines own, run where the save has
// always run them: `terminal_and_ai` after the agents' permission words (the
// terminal looks, the external terminal's id, the hand-off settings, the
// loadouts against the tiers), `tiers` last (the model tiers and the roles'
// tiers), `spaces` after them (the workspaces, their types, templates and
// pins), `loadout_names` before the write when a loadout changed (the names
// it gives, known on this machine; `before` the stored loadouts, if any).
// Each answers the first failure's sentence. The control plane fills them;
// one left unset lets its blocks through as they are stored.
struct EngineChecks {
  std::optional<std::string> (*terminal_and_ai)(const Workspace& w) = nullptr;
  std::optional<std::string> (*tiers)(const Workspace& w) = nullptr;
  std::optional<std::string> (*loadout_names)(const std::filesystem::path& root, const Workspace& w,
                                              const std::map<std::string, json::Value>* before) = nullptr;
  // The rules of the whole spaces data (workspaces, types, templates, pins).
  std::optional<std::string> (*spaces)(const Workspace& w) = nullptr;
};
void set_engine_checks(EngineChecks checks);
EngineChecks engine_checks();

}  // namespace rez::config

namespace rez::links {
// Validates, then writes the document whole under the "workspace" write
// lock, dropping the store's cached copy before and after the write, and
// announces "workspace" on the change bus (also when the write failed).
// ui.pinnedProjectId is stored as the spaces' pins give it.
Status save_workspace(config::WorkspaceStore& store, const config::Workspace& w);
}  // namespace rez::links

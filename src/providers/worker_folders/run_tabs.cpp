/*
 * Works out which Worker folder a run tab belongs to and what the tab is called. A request
 * resolves the project's code folder, confines the asked path to it, reads the wrangler
 * configuration, and from folder and name builds the key and label. The scope check goes the other
 * way, testing that a folder still holds the Worker a tab names, and it uses the same fallback to
 * the folder's name. Nothing is cached, so each call reads the disk again.
 */
#include "providers/worker_folders/run_tabs.hpp"

#include "providers/cloudflare/worker_scripts.hpp"

#include <system_error>

#include "providers/cloudflare_workers/folders.hpp"
#include "providers/worker_folders/tree.hpp"
#include "repo/repofs/repofs.hpp"

namespace rez::cloudflare {

namespace fs = std::filesystem;

namespace {

// The word before the dot in a label. Tail reads "Logs", so labels and kinds do not match word for
// word.
std::string_view label_word(RunKind kind) {
  switch (kind) {
    case RunKind::Dev: return "Dev";
    case RunKind::Tail: return "Logs";
    case RunKind::Deploy: return "Deploy";
    case RunKind::Setup: return "Setup";
  }
  return "";
}

}  // namespace

std::string run_key(RunKind kind, std::string_view dir, std::string_view name) {
  switch (kind) {
    case RunKind::Dev: return dev_script_id(dir, name);
    case RunKind::Tail: return tail_script_id(dir, name);
    case RunKind::Deploy: return deploy_script_id(dir, name);
    case RunKind::Setup: return setup_script_id(dir, name);
  }
  // Reached only by a value outside the enum, since the switch returns for all four kinds.
  return dev_script_id(dir, name);
}

// Reads the snapshot defensively: a missing field or one of the wrong type ends in none or skips
// that element, and never throws. None covers both "nothing selected" and "the main worktree is
// selected", so callers cannot tell them apart.
std::optional<std::string> selected_worktree(const json::Value& snapshot, std::string_view project_id) {
  const json::Value* projects = snapshot.is_object() ? snapshot.find("projects") : nullptr;
  if (!projects || !projects->is_array()) return std::nullopt;
  for (const auto& p : projects->as_array()) {
    const json::Value* id = p.is_object() ? p.find("projectId") : nullptr;
    // The first project with this id decides; the later returns inside the loop do not go on to a
    // duplicate.
    if (!id || !id->is_string() || id->as_string() != project_id) continue;
    const json::Value* selected = p.find("selected");
    if (!selected || !selected->is_string()) return std::nullopt;
    const json::Value* trees = p.find("worktrees");
    if (!trees || !trees->is_array()) return std::nullopt;
    for (const auto& w : trees->as_array()) {
      const json::Value* path = w.is_object() ? w.find("path") : nullptr;
      // The selection must still be among the listed worktrees, so a selected "/gone" that was
      // removed yields none.
      if (!path || !path->is_string() || path->as_string() != selected->as_string()) continue;
      const json::Value* main = w.find("isMain");
      // A worktree without a boolean isMain counts as not main and is returned.
      if (main && main->is_bool() && main->as_bool()) return std::nullopt;
      return path->as_string();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Result<RunTab, JobFailure> worker_run_tab(RunKind kind, const CodeFolderOf& code_folder_of, std::string_view project_id,
                                          std::string_view path) {
  auto code = code_folder_of(project_id);
  if (!code) return std::unexpected(std::move(code.error()));
  auto folder = confine_to(*code, fs::path(std::string(path)));
  if (!folder) return std::unexpected(text_failure(std::move(folder.error().message)));
  auto summary = find_wrangler_config(*folder);
  if (!summary)
    return std::unexpected(text_failure(kind == RunKind::Setup ? "no wrangler config found in " + folder->string()
                                                               : "no wrangler.json/.jsonc/.toml in " + folder->string()));
  std::string name = summary->name.value_or("");
  // An empty name counts as missing. A nameless configuration in workers/edge-fn gives "edge-fn",
  // and "worker" is left for a path without a last part.
  if (name.empty()) name = folder->filename().string();
  if (name.empty()) name = "worker";
  // Checked after the configuration, so a folder without one is refused with 400 before the 404
  // for missing setup steps can arise.
  if (kind == RunKind::Setup) {
    auto record = read_worker_record(*folder);
    if (!record || setup_steps(*record).empty())
      return std::unexpected(JobFailure{404, folder->string() + " has no setup steps"});
  }
  std::error_code ec;
  // lexically_relative compares path text without touching the disk, so the root is resolved
  // first; a symlink left in it would spoil the match with the resolved folder.
  const fs::path root = fs::canonical(*code, ec);
  if (ec) return std::unexpected(text_failure(ec.message()));
  std::string dir = folder->lexically_relative(root).string();
  // The code folder itself comes out as ".". Dev and setup keep that, while logs and deploy use an
  // empty dir, giving "cloud-dev:.:api" but "cloud-deploy::api". Changing either would stop new
  // keys from matching tabs already open.
  if (dir.empty() || dir == "." || dir.starts_with(".."))
    dir = kind == RunKind::Dev || kind == RunKind::Setup ? "." : "";
  return RunTab{run_key(kind, dir, name), std::string(label_word(kind)) + " \u00b7 " + name};
}

std::optional<std::string> check_worker_folder(const fs::path& working_folder, std::string_view folder,
                                               std::string_view name) {
  auto inside = repofs::confine(working_folder, folder);
  if (!inside) return std::move(inside.error().message);
  const std::string shown(folder);
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined is reported as not a
  // directory.
  if (!fs::is_directory(*inside, ec)) return "'" + shown + "' is not a directory";
  const auto config = find_wrangler_config(*inside);
  if (!config) return "no wrangler config found at '" + shown + "'";
  // A configuration that names no Worker: its folder's name stands for it,
  // as the Worker's run tabs name it.
  if (!config->name || config->name->empty()) {
    // A path ending in a separator has an empty filename(), so the parent is taken: "/r/code/"
    // becomes "/r/code", whose name is "code".
    const fs::path at = inside->filename().empty() ? inside->parent_path() : *inside;
    if (at.filename().string() == name) return std::nullopt;
    return "the wrangler config at '" + shown + "' has no name";
  }
  if (*config->name != name)
    return "the wrangler config at '" + shown + "' names worker '" + *config->name + "', not '" + std::string(name) + "'";
  return std::nullopt;
}

}  // namespace rez::cloudflare

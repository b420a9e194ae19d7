#include "providers/worker_folders/run_tabs.hpp"

#include "providers/cloudflare/worker_scripts.hpp"

#include <system_error>

#include "providers/cloudflare_workers/folders.hpp"
#include "providers/worker_folders/tree.hpp"

namespace rez::cloudflare {

namespace fs = std::filesystem;

namespace {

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
  return dev_script_id(dir, name);
}

std::optional<std::string> selected_worktree(const json::Value& snapshot, std::string_view project_id) {
  const json::Value* projects = snapshot.is_object() ? snapshot.find("projects") : nullptr;
  if (!projects || !projects->is_array()) return std::nullopt;
  for (const auto& p : projects->as_array()) {
    const json::Value* id = p.is_object() ? p.find("projectId") : nullptr;
    if (!id || !id->is_string() || id->as_string() != project_id) continue;
    const json::Value* selected = p.find("selected");
    if (!selected || !selected->is_string()) return std::nullopt;
    const json::Value* trees = p.find("worktrees");
    if (!trees || !trees->is_array()) return std::nullopt;
    for (const auto& w : trees->as_array()) {
      const json::Value* path = w.is_object() ? w.find("path") : nullptr;
      if (!path || !path->is_string() || path->as_string() != selected->as_string()) continue;
      const json::Value* main = w.find("isMain");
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
  if (name.empty()) name = folder->filename().string();
  if (name.empty()) name = "worker";
  if (kind == RunKind::Setup) {
    auto record = read_worker_record(*folder);
    if (!record || setup_steps(*record).empty())
      return std::unexpected(JobFailure{404, folder->string() + " has no setup steps"});
  }
  std::error_code ec;
  const fs::path root = fs::canonical(*code, ec);
  if (ec) return std::unexpected(text_failure(ec.message()));
  std::string dir = folder->lexically_relative(root).string();
  if (dir.empty() || dir == "." || dir.starts_with(".."))
    dir = kind == RunKind::Dev || kind == RunKind::Setup ? "." : "";
  return RunTab{run_key(kind, dir, name), std::string(label_word(kind)) + " \u00b7 " + name};
}

}  // namespace rez::cloudflare

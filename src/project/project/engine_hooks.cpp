/*
 * Holds five process-wide function pointers and forwards calls through them, so this code can use
 * engines it does not include. set_engine_hooks stores the pointers; each forwarder loads its own
 * and gives an empty or passing answer while it is null. rematerialize_project first chooses the
 * folder to work in, then calls rematerialize.
 */
#include "project/project/engine_hooks.hpp"

#include <atomic>

#include "project/project_store/project.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::project {

namespace {
std::atomic<decltype(EngineHooks::mcp_server_ids)> g_mcp_server_ids{nullptr};
std::atomic<decltype(EngineHooks::check_service_choices)> g_check_service_choices{nullptr};
std::atomic<decltype(EngineHooks::check_shell_setting)> g_check_shell_setting{nullptr};
std::atomic<decltype(EngineHooks::resolve_terminal_profile)> g_resolve_terminal_profile{nullptr};
std::atomic<decltype(EngineHooks::rematerialize)> g_rematerialize{nullptr};
}  // namespace

// Replaces all five, so a member left null clears that hook. Each store stands alone: a reader
// running at the same time may meet new hooks beside old ones.
void set_engine_hooks(EngineHooks hooks) {
  g_mcp_server_ids.store(hooks.mcp_server_ids, std::memory_order_release);
  g_check_service_choices.store(hooks.check_service_choices, std::memory_order_release);
  g_check_shell_setting.store(hooks.check_shell_setting, std::memory_order_release);
  g_resolve_terminal_profile.store(hooks.resolve_terminal_profile, std::memory_order_release);
  g_rematerialize.store(hooks.rematerialize, std::memory_order_release);
}

std::vector<std::string> mcp_server_ids(const std::filesystem::path& root) {
  // Loaded once, so the null test and the call use the same pointer even if another thread stores
  // a new one in between.
  auto f = g_mcp_server_ids.load(std::memory_order_acquire);
  return f ? f(root) : std::vector<std::string>{};
}

Status check_service_choices(const json::Value& choices) {
  auto f = g_check_service_choices.load(std::memory_order_acquire);
  return f ? f(choices) : Status{};
}

Status check_shell_setting(const json::Value& setting) {
  auto f = g_check_shell_setting.load(std::memory_order_acquire);
  return f ? f(setting) : Status{};
}

Status resolve_terminal_profile(std::string_view name, std::string_view reference) {
  auto f = g_resolve_terminal_profile.load(std::memory_order_acquire);
  return f ? f(name, reference) : Status{};
}

json::Value rematerialize(const std::filesystem::path& root, const std::string& project_id,
                          const std::filesystem::path& workdir) {
  auto f = g_rematerialize.load(std::memory_order_acquire);
  return f ? f(root, project_id, workdir) : json::Value();
}

json::Value rematerialize_project(const std::filesystem::path& root, const std::string& id) {
  namespace fs = std::filesystem;
  auto dir = project_dir(root, id);
  if (!dir) return json::Value();
  fs::path workdir = *dir;
  if (auto meta = get_meta(root, id); meta && meta->repo && !meta->repo->empty()) {
    // A relative repo counts from the project's folder: "code" under /r/p gives /r/p/code.
    const fs::path repo = fs::path(*meta->repo).is_absolute() ? fs::path(*meta->repo) : *dir / *meta->repo;
    std::error_code ec;
    // With the error_code form a missing or unreadable repository doesn't throw; it leaves workdir
    // at the project's folder.
    if (fs::is_directory(repo, ec)) workdir = repo;
  }
  return rematerialize(root, id, workdir);
}

}  // namespace rez::project

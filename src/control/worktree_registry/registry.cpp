/*
 * Keeps in memory which worktree path each project has selected, and names the JSON members of a
 * Worktree. Changes take the lock exclusively while lookups share it.
 */
#include "control/worktree_registry/registry.hpp"

#include <mutex>

#include "base/json/record.hpp"

namespace rez::worktrees {

const json::Record<Worktree>& Worktree::json_record() {
  static const auto rec = json::record<Worktree>(
      "Worktree", json::field("path", &Worktree::path), json::field("head", &Worktree::head),
      json::field("branch", &Worktree::branch).skip_if_empty(), json::field("isMain", &Worktree::is_main));
  return rec;
}

// A second call for the same project replaces its path.
void Registry::set(std::string_view project_id, std::string path) {
  std::unique_lock lock(m_);
  selected_[std::string(project_id)] = std::move(path);
}

bool Registry::clear(std::string_view project_id) {
  std::unique_lock lock(m_);
  auto it = selected_.find(project_id);
  if (it == selected_.end()) return false;
  selected_.erase(it);
  return true;
}

// Returns a copy, so the answer stays valid after the lock is released and the entry changes.
std::optional<std::string> Registry::selected(std::string_view project_id) const {
  std::shared_lock lock(m_);
  if (auto it = selected_.find(project_id); it != selected_.end()) return it->second;
  return std::nullopt;
}

// An empty keep drops every selection; an id in keep without a selection adds nothing.
void Registry::keep_selected(const std::set<std::string, std::less<>>& keep) {
  std::unique_lock lock(m_);
  std::erase_if(selected_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

std::shared_ptr<Registry> make_registry(std::filesystem::path root) { return std::make_shared<Registry>(std::move(root)); }

}  // namespace rez::worktrees

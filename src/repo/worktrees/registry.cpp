/*
 * Holds the selected worktree path of each project in one map: set and clear lock it exclusively,
 * while selected shares the lock and returns a copy that stays valid after later changes. Clearing
 * an absent selection returns false.
 */
#include "repo/worktrees/registry.hpp"

#include <mutex>

namespace rez::worktrees {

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

std::optional<std::string> Registry::selected(std::string_view project_id) const {
  std::shared_lock lock(m_);
  if (auto it = selected_.find(project_id); it != selected_.end()) return it->second;
  return std::nullopt;
}

std::shared_ptr<Registry> make_registry() { return std::make_shared<Registry>(); }

}  // namespace rez::worktrees

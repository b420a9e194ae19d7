#include "kg/kg_watch/watches.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "kg/kg/settings.hpp"
#include "kg/kg_scope/project_scope.hpp"
#include "kg/kg_watch/kg_watch.hpp"
#include "project/project_store/project.hpp"

namespace rez::kg_watch {

namespace {

struct Watches {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Watch>> by_project;
};

Watches& watches_state() {
  static Watches* w = new Watches;  // stopped by stop_all, never destroyed
  return *w;
}

}  // namespace

bool ensure_watch(const std::filesystem::path& root, const std::string& project_id) {
  auto& w = watches_state();
  {
    std::lock_guard lock(w.mu);
    if (w.by_project.contains(project_id)) return true;
  }
  if (!kg::load_settings(root).watch) return false;
  auto meta = project::get_meta(root, project_id);
  if (!meta || meta->kg_watch == false || !meta->repo) return false;
  const std::filesystem::path repo = *meta->repo;
  std::error_code ec;
  if (!std::filesystem::is_directory(repo, ec)) return false;
  auto scope = kg_scope::for_project(root, project_id);
  if (!scope) return false;
  std::lock_guard lock(w.mu);
  if (w.by_project.contains(project_id)) return true;
  w.by_project.emplace(project_id, start(root, project_id, repo, *scope));
  return true;
}

bool is_watched(const std::string& project_id) {
  auto& w = watches_state();
  std::lock_guard lock(w.mu);
  return w.by_project.contains(project_id);
}

void stop_watch(const std::string& project_id) {
  std::unique_ptr<Watch> gone;
  {
    auto& w = watches_state();
    std::lock_guard lock(w.mu);
    auto it = w.by_project.find(project_id);
    if (it == w.by_project.end()) return;
    gone = std::move(it->second);
    w.by_project.erase(it);
  }
  gone->stop();
}

void stop_all() {
  std::map<std::string, std::unique_ptr<Watch>> gone;
  {
    auto& w = watches_state();
    std::lock_guard lock(w.mu);
    gone.swap(w.by_project);
  }
  for (auto& [id, watch] : gone) watch->stop();
}

}  // namespace rez::kg_watch

#include "kg/kg_watch/watches.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "kg/kg/settings.hpp"
#include "kg/kg_scope/project_scope.hpp"
#include "kg/kg_watch/kg_watch.hpp"
#include "project/project_store/project.hpp"
#include "service/logs/logs.hpp"

namespace rez::kg_watch {

namespace {

struct Watches {
  std::mutex mu;
  std::condition_variable started;  // a start of `starting` ended
  std::map<std::string, std::unique_ptr<Watch>> by_project;
  std::deque<std::string> order;  // the watched projects, oldest first
  std::set<std::string> starting;  // being started, outside the lock
};

// At most this many projects are watched at once: each watch holds an
// inotify descriptor (of the few the user may have) and two threads, so a
// root of many projects whose graphs are opened in turn keeps the latest
// only, and an older one is watched again at its next open.
constexpr std::size_t kMostWatched = 5;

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
  // The start walks the repository's folders: it runs outside the lock, so
  // no other project's open waits for it, and one start of a project at a
  // time, so two opens never leave two watches.
  std::unique_lock lock(w.mu);
  w.started.wait(lock, [&] { return !w.starting.contains(project_id); });
  if (w.by_project.contains(project_id)) return true;
  w.starting.insert(project_id);
  lock.unlock();
  auto watch = start(root, project_id, repo, *scope);
  std::vector<std::unique_ptr<Watch>> evicted;
  lock.lock();
  w.starting.erase(project_id);
  if (watch) {
    while (w.by_project.size() >= kMostWatched && !w.order.empty()) {
      auto oldest = w.by_project.find(w.order.front());
      if (oldest != w.by_project.end()) {
        evicted.push_back(std::move(oldest->second));
        w.by_project.erase(oldest);
      }
      w.order.pop_front();
    }
    w.order.push_back(project_id);
    w.by_project.emplace(project_id, std::move(*watch));
  }
  lock.unlock();
  w.started.notify_all();
  for (auto& old : evicted) old->stop();
  if (!watch) {
    logs::warn("kg", "watch(" + project_id + "): " + watch.error().message + " \xE2\x80\x94 not watched");
    return false;
  }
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
    std::erase(w.order, project_id);
  }
  gone->stop();
}

void stop_all() {
  std::map<std::string, std::unique_ptr<Watch>> gone;
  {
    auto& w = watches_state();
    std::lock_guard lock(w.mu);
    gone.swap(w.by_project);
    w.order.clear();
  }
  for (auto& [id, watch] : gone) watch->stop();
}

}  // namespace rez::kg_watch

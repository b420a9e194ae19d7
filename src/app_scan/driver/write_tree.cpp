// Where an application scan's feature set goes: the feature tree of the
// application's own project, reached through the project's folders.
#include <mutex>
#include <shared_mutex>

#include "app_scan/driver/driver.hpp"
#include "project/application/sources.hpp"
#include "project/projects/projects.hpp"

namespace rez::driver {

namespace {

// Guards g_tree_writer: readers share the lock, and the setter takes it alone.
std::shared_mutex g_tree_writer_lock;
FeatureTreeWriter g_tree_writer;

}  // namespace

void set_feature_tree_writer(FeatureTreeWriter writer) {
  std::unique_lock lock(g_tree_writer_lock);
  g_tree_writer = std::move(writer);
}

// Hands out a copy, so the lock is released before the caller runs the writer.
FeatureTreeWriter feature_tree_writer() {
  std::shared_lock lock(g_tree_writer_lock);
  return g_tree_writer;
}

// The first matching prefix wins, and an empty one returns the path unchanged. The slash check
// keeps "web" from matching "webx/y.ts"; with "api", "api/x/y.ts" becomes "x/y.ts".
std::optional<std::string> member_path(const std::vector<std::string>& prefixes, std::string_view path) {
  for (const auto& p : prefixes) {
    if (p.empty()) return std::string(path);
    if (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/')
      return std::string(path.substr(p.size() + 1));
  }
  return std::nullopt;
}

// Needs project_id and the named sources in place. If the projects can't be listed, the prefixes
// stay empty and member_path then matches nothing.
void attach_feature_tree(ScanJob& job, const fs::path& root) {
  job.tree_root = root;
  job.member_prefixes.clear();
  auto metas = projects::list(root);
  if (!metas) return;
  for (const auto& e : application::effective_sources(*metas, job.project_id)) {
    if (e.kind != "folder" || e.project_id != job.project_id) continue;
    for (const auto& s : job.sources)
      if (s.root == fs::path(e.path)) job.member_prefixes.push_back(s.name);
  }
}

}  // namespace rez::driver

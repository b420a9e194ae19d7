/*
 * Turns the stored project list into a scope. for_project finds the project and goes through its
 * descendants for folders to exclude; for_graph calls it first and replaces only the include list,
 * when the project has no folders of its own. An unreadable list is an error in both, while the
 * later lookups of for_graph fall back to the first scope.
 */
#include "kg/kg_scope/project_scope.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "project/project_store/project.hpp"
#include "project/project_tree/tree.hpp"
#include "project/projects/projects.hpp"
#include "project/targets/view.hpp"

namespace rez::kg_scope {

std::string repo_for_compare(std::string_view repo) {
  std::string s(text::trim(repo));
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? "/" : s;
}

Result<GraphScope> for_project(const std::filesystem::path& root, std::string_view id) {
  auto metas = projects::list_meta(root);
  if (!metas) {
    return fail("could not read the project list to work out this project's scope: " + metas.error().message);
  }
  auto self = std::find_if(metas->begin(), metas->end(), [&](const project::Meta& m) { return m.id == id; });
  if (self == metas->end()) return GraphScope{};
  std::vector<std::string> exclude;
  for (const auto& d : project_tree::descendants(*metas, id)) {
    if (d.meta.scope.empty()) continue;
    // A descendant that names no repo counts as sharing the project's; one that does matches only
    // if the project names the same one.
    bool same_repo = !d.meta.repo ||
                     (self->repo && repo_for_compare(*self->repo) == repo_for_compare(*d.meta.repo));
    if (same_repo) exclude.insert(exclude.end(), d.meta.scope.begin(), d.meta.scope.end());
  }
  return make(self->scope, exclude);
}

Result<GraphScope> for_graph(const std::filesystem::path& root, std::string_view id) {
  auto s = for_project(root, id);
  if (!s) return s;
  auto meta = project::get_meta(root, id);
  if (!meta || !meta->scope.empty()) return s;
  auto folders = targets::scan_folders(*meta, "graph");
  // With no folders from the targets the include list stays empty, which means the whole
  // repository less the excludes.
  if (!folders || folders->empty()) return s;
  return make(*folders, s->exclude);
}

}  // namespace rez::kg_scope

#include "project/project/routes.hpp"

#include <atomic>

#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"

namespace rez::project {

namespace {
std::atomic<decltype(GraphHooks::auto_index)> g_auto_index{nullptr};
std::atomic<decltype(GraphHooks::forget)> g_forget{nullptr};
std::atomic<decltype(GraphHooks::tree_changed)> g_tree_changed{nullptr};
}  // namespace

void set_graph_hooks(GraphHooks hooks) {
  g_auto_index.store(hooks.auto_index, std::memory_order_release);
  g_forget.store(hooks.forget, std::memory_order_release);
  g_tree_changed.store(hooks.tree_changed, std::memory_order_release);
}

GraphHooks graph_hooks() {
  return {g_auto_index.load(std::memory_order_acquire), g_forget.load(std::memory_order_acquire),
          g_tree_changed.load(std::memory_order_acquire)};
}

Result<std::optional<api::Project>, api::Failure> lookup(const state::ControlPlaneState& st, std::string_view id) {
  // Answered as the project routes answer every failure: {"error": sentence}.
  // A project that cannot be looked at (a projects root that is a file, a
  // folder that cannot be read) is a store failure, 400 with the system's
  // own sentence; only one that is not there is 404.
  auto there = exists(st.root, id);
  if (!there) return std::unexpected(api::error_body(400, std::move(there.error().message)));
  if (!*there) return std::unexpected(api::error_body(404, "no such project: " + std::string(id)));
  api::Project p;
  p.id = std::string(id);
  p.dir = st.root / std::string(id);
  // A project whose document does not read is still there: its handlers
  // give the read's own sentence.
  if (auto meta = get_meta(st.root, id)) p.meta = meta_to_value(*meta);
  return std::optional<api::Project>(std::move(p));
}

void router(api::Routes& routes) {
  bind_lifecycle_routes(routes);
  bind_settings_routes(routes);
  bind_assets_routes(routes);
  bind_tanstack_routes(routes);
  bind_health_routes(routes);
  bind_tree_routes(routes);
  bind_zip_routes(routes);
  // The rows of this module served later, each with the work that serves it.
  routes.later({"POST /api/projects/:id/navigate"}, "API handlers: styles, instructions, scans, git");
  routes.later({"GET /api/projects/:id/feedback"}, "API handlers: installs, trash, terminals");
}

}  // namespace rez::project

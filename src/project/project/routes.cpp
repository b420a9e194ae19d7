#include "project/project/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/project/project.hpp"

namespace rez::project {

void install_project_lookup() {
  api::set_project_lookup([](const state::ControlPlaneState& st,
                             std::string_view id) -> Result<std::optional<api::Project>, api::Failure> {
    auto there = exists(st.root, id);
    if (!there) return std::unexpected(api::Failure(api::ApiError{400, there.error().message}));
    // Answered as the project routes answer every failure: {"error": sentence}.
    if (!*there)
      return std::unexpected(
          api::Failure(api::Refusal{404, json::Object{{"error", "no such project: " + std::string(id)}}}));
    api::Project p;
    p.id = std::string(id);
    p.dir = st.root / std::string(id);
    // A project whose document does not read is still there: its handlers
    // give the read's own sentence.
    if (auto meta = get_meta(st.root, id)) p.meta = meta_to_value(*meta);
    return std::optional<api::Project>(std::move(p));
  });
}

void router(api::Routes& routes) {
  install_project_lookup();
  bind_lifecycle_routes(routes);
  bind_plan_routes(routes);
  bind_settings_routes(routes);
  bind_assets_routes(routes);
  bind_changelog_routes(routes);
  bind_tree_routes(routes);
  bind_documents_routes(routes);
  bind_records_routes(routes);
  bind_record_write_routes(routes);
  bind_collections_routes(routes);
  routes.later_rest();
}

}  // namespace rez::project

#include "v2/quarantine/routes.hpp"

#include "base/json/write.hpp"
#include "control/api/errors.hpp"
#include "control/router/router.hpp"
#include "control/state/state.hpp"
#include "project/project/project.hpp"
#include "store/handle/handle.hpp"
#include "v2/collections/collections.hpp"
#include "v2/layout/parts.hpp"
#include "v2/quarantine/quarantine.hpp"

namespace rez::quarantine {

namespace {
http::Response answer(const json::Value& v) { return http::Response::json_text(200, json::write(v)); }
}  // namespace

http::Response list_route(const std::filesystem::path& root, std::string_view id, std::string_view query) {
  auto dir = project::project_dir(root, id);
  if (!dir) return api::error_response(api::from_text(dir.error().message));
  const std::string project(id);
  if (!store::projects::has_project_file(root, project)) return answer(json::Object{{"files", json::Array{}}});
  if (http::query_value(query, "validate") == "1") {
    v2_project::install_readers();
    collections::install_readers();
    auto h = store::projects::open_store(root, project);
    if (!h) return api::error_response(api::from_text(h.error()));
    store::revalidate_all(**h);
  }
  return answer(list_json(*dir));
}

Status bind_routes(router::Router& r, std::shared_ptr<state::ControlPlaneState> st) {
  return r.set_handler("GET", "/api/projects/:id/quarantine", [st](router::Call& c) {
    return list_route(st->root, c.param("id").value_or(""), c.request.query);
  });
}

}  // namespace rez::quarantine

/*
 * Serves the list of a project's unreadable files, on request after reading the project's files
 * anew.
 */
#include "v2/quarantine/routes.hpp"

#include "base/json/write.hpp"
#include "control/errors/errors.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "store/handle/handle.hpp"
#include "v2/collections/collections.hpp"
#include "v2/project_records/ids.hpp"
#include "v2/layout/parts.hpp"
#include "v2/quarantine/quarantine.hpp"

namespace rez::quarantine {

namespace {
http::Response answer(const json::Value& v) { return http::Response::json_text(200, json::write(v)); }
}  // namespace

http::Response list_route(const std::filesystem::path& root, std::string_view id, const QuarantineQuery& q) {
  auto dir = project::project_dir(root, id);
  if (!dir) return api::error_response(api::from_text(dir.error().message));
  const std::string project(id);
  // Without a project file the answer is an empty list with status 200, whatever validate says,
  // and no store is opened.
  if (!store::projects::has_project_file(root, project)) return answer(json::Object{{"files", json::Array{}}});
  if (q.validate == "1" || q.validate == "true") {
    // Readers must be in place before revalidate_all, since files are read through them.
    v2_project::install_readers();
    collections::install_readers();
    auto h = store::projects::open_store(root, project);
    if (!h) return api::error_response(api::from_text(h.error()));
    store::revalidate_all(**h);
  }
  // Built last, so that the list includes what the revalidation has just changed.
  return answer(files_report(*dir));
}

namespace {

http::Response list_quarantine(api::Context& cx, const QuarantineQuery& q, const api::Param<"id">& path_id) {
  return list_route(cx.state().root, path_id.value, q);
}

}  // namespace

void router(api::Routes& routes) { routes.get("/api/projects/:id/quarantine", &list_quarantine); }

}  // namespace rez::quarantine

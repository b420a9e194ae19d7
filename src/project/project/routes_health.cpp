// GET /api/projects/:id/health: the repository health report, kept ten
// minutes; `refresh` 1, true or yes computes it afresh.
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/errors/errors.hpp"
#include "project/project/routes.hpp"
#include "project/project_store/project.hpp"
#include "project/repo_health/report.hpp"

namespace rez::project {

namespace {

Result<json::Value, api::Failure> repo_health(api::Context& cx, const api::Project& p) {
  auto q = api::query_fields(cx.request().query, {"refresh"});
  if (!q) return std::unexpected(api::Failure(std::move(q.error())));
  const auto& r = (*q)[0];
  const bool refresh = r && (*r == "1" || *r == "true" || *r == "yes");
  auto loaded = project::get(cx.state().root, p.id);
  if (!loaded) return std::unexpected(api::error_body(500, loaded.error().message));
  return health::cached(cx.state().root, *loaded, refresh);
}

}  // namespace

void bind_health_routes(api::Routes& routes) { routes.get("/api/projects/:id/health", &repo_health); }

}  // namespace rez::project

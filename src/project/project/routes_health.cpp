// GET /api/projects/:id/health: the repository health report, kept ten
// minutes; `refresh` 1 or true computes it afresh.
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "project/project/health_query.hpp"
#include "project/project/routes.hpp"
#include "project/project_store/project.hpp"
#include "project/repo_health/report.hpp"

namespace rez::project {

namespace {

Result<json::Value, api::Failure> repo_health(api::Context& cx, const ProjectHealthQuery& q, const api::Project& p) {
  const bool refresh = q.refresh == "1" || q.refresh == "true";
  auto loaded = project::get(cx.state().root, p.id);
  if (!loaded) return std::unexpected(api::error_body(500, loaded.error().message));
  return health::cached(cx.state().root, *loaded, refresh);
}

}  // namespace

void bind_health_routes(api::Routes& routes) { routes.get("/api/projects/:id/health", &repo_health); }

}  // namespace rez::project

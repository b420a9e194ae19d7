#include "ai/surface_audit/routes.hpp"

#include "ai/surface_audit/audit.hpp"
#include "base/json/body.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::surface_audit {

namespace {

Result<json::Value, api::Failure> audit_route(api::Context& cx, const api::Param<"id">& id) {
  auto meta = project::get_meta(cx.state().root, id.value);
  if (!meta) return std::unexpected(api::error_body(404, meta.error().message));
  auto repo = resolve::project_repo_path(meta->repo, meta->working_dir, id.value);
  if (!repo) return std::unexpected(api::error_body(400, repo.error().message));
  return json::Value(audit_checkout(*repo));
}

Result<json::Value, api::Failure> review_route(api::Context& cx) {
  const auto& req = cx.request();
  auto body = json::read_body<json::Value>(req.headers.get("content-type"), req.body);
  if (!body) return std::unexpected(api::Failure(api::from_body(std::move(body.error()))));
  std::string error;
  auto def = body->is_object() ? read_server(*body, error) : std::nullopt;
  if (!def) return std::unexpected(api::error_body(422, error.empty() ? std::string("the review body is a JSON object") : error));
  if (def->command || def->url || !def->args.empty()) return json::Value(report(check_server(*def)));
  return std::unexpected(api::error_body(
      400, "name a server (`command`, `args` or `url`) or a `projectId` to review every server that could reach it"));
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/mcp-servers/review", &review_route);
  routes.get("/api/projects/:id/surface-audit", &audit_route);
}

}  // namespace rez::surface_audit

#include "ai/surface_audit/routes.hpp"

#include "ai/surface_audit/audit.hpp"
#include "base/json/record.hpp"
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

// One server definition to review, or a project whose servers are meant;
// the definition's keys stand beside projectId (an object only).
struct ReviewBody {
  std::optional<std::string> project_id;
  ServerDef server;
  static const json::Record<ReviewBody>& json_record() {
    static const auto r = json::record<ReviewBody>(
        "ReviewBody", json::field("projectId", &ReviewBody::project_id).defaulted(), json::flatten(&ReviewBody::server));
    return r;
  }
};

Result<json::Value, api::Failure> review_route(api::Context& cx, const ReviewBody& b) {
  const auto& def = b.server;
  if (def.command || def.url || !def.args.empty()) return json::Value(report(check_server(def)));
  return std::unexpected(api::error_body(
      400, "name a server (`command`, `args` or `url`) or a `projectId` to review every server that could reach it"));
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/mcp-servers/review", &review_route);
  routes.get("/api/projects/:id/surface-audit", &audit_route);
}

}  // namespace rez::surface_audit

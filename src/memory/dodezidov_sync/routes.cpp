#include "memory/dodezidov_sync/routes.hpp"

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "memory/dodezidov/dodezidov.hpp"
#include "memory/dodezidov_sync/dodezidov_sync.hpp"

namespace rez::dodezidov_sync {

namespace {

using ProjectIdParam = api::Param<"projectId">;

http::Response error_routes(std::uint16_t status, const std::string& sentence) {
  const auto r = dodezidov::error_json(status, sentence);
  return http::Response::json_text(r.status, json::write(r.body));
}

// The body's options; a body that is missing, not JSON or of the wrong
// shape reads as {}.
SyncOptions options_routes(const http::Request& rq) {
  SyncOptions o;
  auto type = rq.headers.get("content-type");
  if (!type || std::string_view(*type).find("json") == std::string_view::npos) return o;
  auto v = json::parse(rq.body);
  if (!v || !v->is_object()) return o;
  SyncOptions read;
  if (const auto* d = v->find("dryRun"); d && !d->is_null()) {
    if (!d->is_bool()) return o;
    read.dry_run = d->as_bool();
  }
  if (const auto* s = v->find("sources"); s && !s->is_null()) {
    if (!s->is_array()) return o;
    std::vector<std::string> names;
    for (const auto& n : s->as_array()) {
      if (!n.is_string()) return o;
      names.push_back(n.as_string());
    }
    read.sources = std::move(names);
  }
  if (const auto* l = v->find("limit"); l && !l->is_null()) {
    if (l->kind() == json::Kind::Uint)
      read.limit = l->as_uint();
    else if (l->kind() == json::Kind::Int && l->as_int() >= 0)
      read.limit = static_cast<std::uint64_t>(l->as_int());
    else
      return o;
  }
  return read;
}

http::Response sync_route(api::Context& cx, const ProjectIdParam& id) {
  const SyncOptions o = options_routes(cx.request());
  if (!o.dry_run) {
    (void)dodezidov::settings_from_workspace(cx.state().root);
    if (!dodezidov::enabled()) {
      const auto r = dodezidov::disabled_answer();
      return http::Response::json_text(r.status, json::write(r.body));
    }
  }
  // A run on request answers in time whatever the engine does: what it
  // could not send by then stays changed for the next run.
  SyncOptions timed = o;
  timed.deadline = std::chrono::steady_clock::now() + kRequestEngineTime;
  auto report = sync_project(cx.state().root, id.value, timed);
  if (!report) return error_routes(400, report.error().message);
  return http::Response::json_text(200, json::write(report_json(*report)));
}

http::Response status_route(api::Context& cx, const ProjectIdParam& id) {
  auto st = status(cx.state().root, id.value);
  if (!st) return error_routes(400, st.error().message);
  return http::Response::json_text(200, json::write(*st));
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/dodezidov/sync/:projectId", &sync_route);
  routes.get("/api/dodezidov/sync/:projectId/status", &status_route);
}

}  // namespace rez::dodezidov_sync

#include "memory/dodezidov_sync/routes.hpp"

#include "base/json/body.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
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

// The body of a run on request: every key may be left out or null.
struct SyncBody {
  std::optional<bool> dry_run;
  std::optional<std::vector<std::string>> sources;
  std::optional<std::uint64_t> limit;
  static const json::Record<SyncBody>& json_record() {
    static const auto r = json::record<SyncBody>("SyncBody", json::field("dryRun", &SyncBody::dry_run).defaulted(),
                                                 json::field("sources", &SyncBody::sources).defaulted(),
                                                 json::field("limit", &SyncBody::limit).defaulted());
    return r;
  }
};

// A body the record refuses (a `dryRun` that is not a boolean, say) is
// answered with the reader's sentence and nothing runs; no body is every
// default.
Result<http::Response, api::Failure> sync_route(api::Context& cx, const ProjectIdParam& id) {
  SyncOptions o;
  if (!cx.request().body.empty()) {
    auto read = json::read_body<SyncBody>(cx.request().headers.get("content-type"), cx.request().body);
    if (!read) return std::unexpected(api::Failure(api::from_body(read.error())));
    o.dry_run = read->dry_run.value_or(false);
    o.sources = std::move(read->sources);
    o.limit = read->limit;
  }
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
REZ_JSON_RECORD(rez::dodezidov_sync::SyncBody);

#include "automations/routes.hpp"

#include "automations/n8n/connect.hpp"
#include "automations/n8n/errors.hpp"
#include "automations/n8n/executions.hpp"
#include "automations/n8n/secrets.hpp"
#include "automations/n8n/workflows.hpp"
#include "automations/n8n_engine/engine.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"

namespace rez::automations {

namespace {

using Reply = Result<json::Value, api::Failure>;

Reply n8n_answer(n8n::N8nResult<json::Value> r) {
  if (!r) return std::unexpected(api::Failure(n8n::error_response(r.error())));
  return std::move(*r);
}

// {active}: a workflow switched on or off.
struct ActiveBody {
  bool active = false;
  static const json::Record<ActiveBody>& json_record();
};
const json::Record<ActiveBody>& ActiveBody::json_record() {
  static const auto r = json::record<ActiveBody>("N8nActiveBody", json::field("active", &ActiveBody::active));
  return r;
}

// {body?}: the webhook payload of a run by hand.
struct RunNowBody {
  std::optional<json::Value> body;
  static const json::Record<RunNowBody>& json_record();
};
const json::Record<RunNowBody>& RunNowBody::json_record() {
  static const auto r = json::record<RunNowBody>("N8nRunBody", json::field("body", &RunNowBody::body));
  return r;
}

// GET /api/automation/health
json::Value engine_health(api::Context&) { return n8n_engine::status(); }

// POST /api/automation/start: the managed engine started unless it answers.
Reply engine_start(api::Context&) {
  if (auto started = n8n_engine::ensure(); !started) return std::unexpected(api::error_body(503, started.error().message));
  return n8n_engine::status();
}

// GET /api/automation/n8n/status
json::Value n8n_status(api::Context& cx) { return n8n::status(cx.state().root, n8n::vault_secrets()); }

// POST /api/automation/n8n/connect {start?, projects?}: any body, or none,
// is taken; what is not an object gives the defaults.
Reply n8n_connect(api::Context& cx) {
  bool start = true;
  if (auto body = json::parse(cx.request().body); body && body->is_object())
    if (const auto* s = body->find("start"); s && s->is_bool()) start = s->as_bool();
  return n8n_answer(n8n::connect(cx.state().root, n8n::vault_secrets(), start));
}

// GET /api/automation/n8n/executions
Reply n8n_executions(api::Context&, const ExecutionsQuery& q) {
  return n8n_answer(n8n::list_executions(n8n::vault_secrets(), q.status, q.workflow_id, q.limit.value_or(50)));
}

// POST /api/automation/n8n/workflows/:id/activate {active}
Reply n8n_activate(api::Context&, const api::Param<"id">& id, const ActiveBody& body) {
  return n8n_answer(n8n::set_workflow_active(n8n::vault_secrets(), id.value, body.active));
}

// POST /api/automation/n8n/workflows/:id/run {body?}
Reply n8n_run(api::Context&, const api::Param<"id">& id, const RunNowBody& body) {
  return n8n_answer(n8n::run_workflow(n8n::vault_secrets(), id.value, body.body));
}

// GET /api/automation/n8n/workflows
Reply n8n_workflows(api::Context&) { return n8n_answer(n8n::workflows_overview(n8n::vault_secrets())); }

}  // namespace

const json::Record<ExecutionsQuery>& ExecutionsQuery::json_record() {
  static const auto r = json::record<ExecutionsQuery>("ExecutionsQuery", json::field("status", &ExecutionsQuery::status),
                                                      json::field("workflowId", &ExecutionsQuery::workflow_id),
                                                      json::field("limit", &ExecutionsQuery::limit));
  return r;
}

const json::Record<LibraryQuery>& LibraryQuery::json_record() {
  static const auto r = json::record<LibraryQuery>("LibraryQuery", json::field("q", &LibraryQuery::q).defaulted(),
                                                   json::field("category", &LibraryQuery::category),
                                                   json::field("page", &LibraryQuery::page));
  return r;
}

void router(api::Routes& routes) {
  routes.get("/api/automation/health", &engine_health);
  routes.post("/api/automation/start", &engine_start);
  routes.get("/api/automation/n8n/status", &n8n_status);
  routes.post("/api/automation/n8n/connect", &n8n_connect);
  routes.get("/api/automation/n8n/executions", &n8n_executions);
  routes.post("/api/automation/n8n/workflows/:id/activate", &n8n_activate);
  routes.post("/api/automation/n8n/workflows/:id/run", &n8n_run);
  routes.get("/api/automation/n8n/workflows", &n8n_workflows);
  // A bad query is refused before the route's 501.
  routes.query<LibraryQuery>("GET", "/api/automation/n8n/library");
  routes.later({"GET /api/automation/mcp-http/health",
                "POST /api/automation/mcp-http/start", "GET /api/automation/n8n/library",
                "GET /api/automation/n8n/library/categories", "GET /api/automation/n8n/templates",
                "GET /api/automation/n8n/templates/:source/:id", "POST /api/automation/n8n/templates/import"},
               "API handlers: runs, voice, automations opt-in");
}

}  // namespace rez::automations

REZ_QUERY_RECORD(rez::automations::ExecutionsQuery);
REZ_QUERY_RECORD(rez::automations::LibraryQuery);

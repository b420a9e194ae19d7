#include "automations/routes.hpp"

#include "automations/n8n/connect.hpp"
#include "automations/n8n/errors.hpp"
#include "automations/n8n/executions.hpp"
#include "automations/n8n/secrets.hpp"
#include "automations/n8n/workflows.hpp"
#include "automations/n8n_engine/engine.hpp"
#include "automations/n8n_templates/templates.hpp"
#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/gate/gate.hpp"
#include "control/state/state.hpp"
#include "project/project/engine_hooks.hpp"
#include "project/project/switches.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"

namespace rez::automations {

namespace {

using Reply = Result<json::Value, api::Failure>;

Reply n8n_answer(n8n::N8nResult<json::Value> r) {
  if (!r) return std::unexpected(api::Failure(n8n::error_response(r.error())));
  return std::move(*r);
}

// {start?, projects?}: a connect press; a body that does not read is none.
struct ConnectBody {
  std::optional<bool> start;
  bool projects = false;
  static const json::Record<ConnectBody>& json_record();
};
const json::Record<ConnectBody>& ConnectBody::json_record() {
  static const auto r = json::record<ConnectBody>("N8nConnectBody", json::field("start", &ConnectBody::start),
                                                  json::field("projects", &ConnectBody::projects).defaults_to(false));
  return r;
}

// {body?}: a run now; null, or a body that does not read, is no payload.
struct RunBody {
  std::optional<json::Value> body;
  static const json::Record<RunBody>& json_record();
};
const json::Record<RunBody>& RunBody::json_record() {
  static const auto r = json::record<RunBody>("N8nRunBody", json::field("body", &RunBody::body));
  return r;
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

// GET /api/automation/health
json::Value engine_health(api::Context&) { return n8n_engine::status(); }

// POST /api/automation/start: the managed engine started unless it answers.
Reply engine_start(api::Context&) {
  if (auto started = n8n_engine::ensure(); !started) return std::unexpected(api::error_body(503, started.error().message));
  return n8n_engine::status();
}

// GET /api/automation/mcp-http/health
json::Value sidecar_health(api::Context&) { return n8n_engine::mcp_http_status(); }

// POST /api/automation/mcp-http/start
Reply sidecar_start(api::Context& cx) {
  auto started = n8n_engine::ensure_mcp_http(cx.state().root);
  if (!started) return std::unexpected(api::error_body(503, started.error().message));
  return std::move(*started);
}

// GET /api/automation/n8n/status
json::Value n8n_status(api::Context& cx) { return n8n::status(cx.state().root, n8n::vault_secrets()); }

// n8n's MCP server switched on for every project that lacks it, each one's
// agent files brought up to date: {changed, failed: ["<id>: <why>"]}. A
// project that cannot be read is passed over; a list that cannot be read
// counts as no projects.
json::Value enable_n8n_for_projects(const std::filesystem::path& root) {
  std::int64_t changed = 0;
  json::Array failed;
  auto listed = projects::list(root);
  for (const auto& meta : listed ? *listed : std::vector<project::Meta>{}) {
    auto p = project::get(root, meta.id);
    if (!p || std::find(p->ai.mcp.begin(), p->ai.mcp.end(), "n8n") != p->ai.mcp.end()) continue;
    if (auto on = project::ai_mcp_enable(root, meta.id, "n8n", true); !on) {
      failed.emplace_back(meta.id + ": " + on.error().message);
      continue;
    }
    (void)project::rematerialize_project(root, meta.id);
    ++changed;
  }
  return json::Value(json::Object{{"changed", changed}, {"failed", std::move(failed)}});
}

// POST /api/automation/n8n/connect {start?, projects?}: any body, or none,
// is taken; what is not an object gives the defaults. With `projects`, a
// press that connects also switches n8n's MCP server on for every project.
Reply n8n_connect(api::Context& cx) {
  // Connecting files n8n's keys, token and owner password in the vault:
  // every program the service starts holds the terminal credential, so it
  // is an agent here, and an agent's press needs the owner's yes.
  if (const auto& seat = cx.call().seat)
    if (const auto* o = std::get_if<gate::Owner>(&*seat); o && o->terminal)
      return std::unexpected(api::Failure(api::Refusal{
          403, json::Object{{"error", "connecting n8n files its keys in the vault, which needs the owner's yes: the "
                                      "owner presses Connect in Settings > Automations"},
                            {"code", "approval_required"}}}));
  const auto body =
      json::read_optional_body<ConnectBody>(cx.request().headers.get("content-type"), cx.request().body)
          .value_or(ConnectBody{});
  auto report = n8n::connect(cx.state().root, n8n::vault_secrets(), body.start.value_or(true));
  if (report && body.projects && report->is_object())
    if (const auto* c = report->find("connected"); c && c->is_bool() && c->as_bool())
      report->as_object().push_back("projects", enable_n8n_for_projects(cx.state().root));
  return n8n_answer(std::move(report));
}

// GET /api/automation/n8n/executions
Reply n8n_executions(api::Context&, const ExecutionsQuery& q) {
  return n8n_answer(n8n::list_executions(n8n::vault_secrets(), q.status, q.workflow_id, q.limit.value_or(50)));
}

// POST /api/automation/n8n/workflows/:id/activate {active}
Reply n8n_activate(api::Context&, const api::Param<"id">& id, const ActiveBody& body) {
  return n8n_answer(n8n::set_workflow_active(n8n::vault_secrets(), id.value, body.active));
}

// POST /api/automation/n8n/workflows/:id/run {body?}: a body that cannot be
// read counts as none; `body` null is no payload.
Reply n8n_run(api::Context& cx, const api::Param<"id">& id) {
  auto body = json::read_optional_body<RunBody>(cx.request().headers.get("content-type"), cx.request().body);
  return n8n_answer(n8n::run_workflow(n8n::vault_secrets(), id.value, body ? std::move(body->body) : std::nullopt));
}

// {source, id, name?}: a template to import.
struct ImportBody {
  std::string source;
  std::string id;
  std::optional<std::string> name;
  static const json::Record<ImportBody>& json_record();
};
const json::Record<ImportBody>& ImportBody::json_record() {
  static const auto r = json::record<ImportBody>("N8nImportBody", json::field("source", &ImportBody::source),
                                                 json::field("id", &ImportBody::id), json::field("name", &ImportBody::name));
  return r;
}

// GET /api/automation/n8n/templates
json::Value n8n_templates_list(api::Context&) { return n8n_templates::curated_list(); }

// GET /api/automation/n8n/templates/:source/:id
Reply n8n_template_get(api::Context&, const api::Param<"source">& source, const api::Param<"id">& id) {
  return n8n_answer(n8n_templates::preview(source.value, id.value));
}

// POST /api/automation/n8n/templates/import
Reply n8n_template_import(api::Context&, const ImportBody& body) {
  return n8n_answer(n8n_templates::import(n8n::vault_secrets(), body.source, body.id, body.name));
}

// GET /api/automation/n8n/library
Reply n8n_library(api::Context&, const LibraryQuery& q) {
  return n8n_answer(n8n_templates::library_search(q.q, q.category, q.page.value_or(1)));
}

// GET /api/automation/n8n/library/categories
Reply n8n_library_categories(api::Context&) { return n8n_answer(n8n_templates::library_categories()); }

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
  routes.get("/api/automation/n8n/templates", &n8n_templates_list);
  routes.get("/api/automation/n8n/templates/:source/:id", &n8n_template_get);
  routes.post("/api/automation/n8n/templates/import", &n8n_template_import);
  routes.get("/api/automation/n8n/library", &n8n_library);
  routes.get("/api/automation/n8n/library/categories", &n8n_library_categories);
  routes.get("/api/automation/mcp-http/health", &sidecar_health);
  routes.post("/api/automation/mcp-http/start", &sidecar_start);
}

}  // namespace rez::automations

REZ_QUERY_RECORD(rez::automations::ExecutionsQuery);
REZ_QUERY_RECORD(rez::automations::LibraryQuery);

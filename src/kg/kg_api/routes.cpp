#include "kg/kg_api/routes.hpp"

#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "control/state/state.hpp"
#include "kg/context/pack.hpp"
#include "kg/kg/job_table.hpp"
#include "kg/kg/settings.hpp"
#include "kg/kg_api/ask_route.hpp"
#include "kg/kg_api/errors.hpp"
#include "kg/kg_api/settings_patch.hpp"
#include "kg/traverse_host/host.hpp"
#include "control/api/param.hpp"
#include "net/http/http.hpp"

namespace rez::kg_api {

namespace {

// GET /api/kg/settings: the settings and "localEmbedder" false (this build
// has no local model).
Result<json::Value, api::Failure> get_settings(api::Context& cx) {
  json::Value v = json::to_value(kg::load_settings(cx.state().root));
  v.get_object()->push_back("localEmbedder", false);
  return v;
}

// PUT /api/kg/settings: the patch merged key by key; nothing is saved when
// any key is refused.
Result<json::Value, api::Failure> put_settings(api::Context& cx) {
  const auto& req = cx.request();
  auto body = json::read_body<json::Value>(req.headers.get("content-type"), req.body);
  if (!body) return std::unexpected(api::Failure(api::from_body(std::move(body.error()))));
  auto patched = patch_settings(kg::load_settings(cx.state().root), *body);
  if (!patched) return std::unexpected(error_reply_for(std::move(patched.error().message)));
  if (auto saved = kg::save_settings(cx.state().root, patched->settings); !saved) {
    return std::unexpected(error_reply_for(std::move(saved.error().message)));
  }
  kg::load_settings(cx.state().root);
  return json::to_value(patched->settings);
}

// The project behind :id, or its refusal as the knowledge-graph routes
// answer it.
Result<api::Project, api::Failure> kg_project(api::Context& cx, const std::string& id) {
  auto p = api::Project::resolve(cx, id);
  if (!p) {
    if (const auto* e = std::get_if<api::ApiError>(&p.error().form())) return std::unexpected(error_reply_for(e->message));
    return std::unexpected(std::move(p.error()));
  }
  return p;
}

// GET /api/projects/:id/kg/jobs: the project's kept jobs, oldest first.
Result<json::Value, api::Failure> get_jobs(api::Context& cx, const api::Param<"id">& id) {
  if (auto p = kg_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  json::Array out;
  for (const auto& j : kg::job_table().list_jobs(id.value)) out.push_back(json::to_value(j));
  return json::Value(std::move(out));
}

// GET /api/projects/:id/kg/jobs/:job_id: one job of the project.
Result<json::Value, api::Failure> get_job(api::Context& cx, const api::Param<"id">& id,
                                          const api::Param<"job_id">& job_id) {
  if (auto p = kg_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  auto j = kg::job_table().get_job(job_id.value);
  if (!j || j->projectId != id.value) return std::unexpected(error_reply_for("no such kg job: " + job_id.value));
  return json::to_value(*j);
}

// POST /api/projects/:id/kg/context: the context pack of a question.
Result<json::Value, api::Failure> post_context(api::Context& cx, const context::ContextRequest& req,
                                               const api::Param<"id">& id) {
  if (auto p = kg_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  traverse_host::ServiceHost host(cx.state().root);
  auto pack = context::build_pack(host, id.value, req);
  if (!pack) return std::unexpected(error_reply_for(std::move(pack.error().message)));
  return json::to_value(*pack);
}

// The sentence of every Cypher and mirror route where the service has no
// Postgres database with Apache AGE (this build connects none).
constexpr const char* kNoAge = "Cypher needs the next database with Apache AGE — Settings → Database.";

struct CypherBody {
  std::string query;
  std::uint64_t limit = 20;
  static const json::Record<CypherBody>& json_record() {
    static const auto r = json::record<CypherBody>("CypherBody", json::field("query", &CypherBody::query),
                                                   json::field("limit", &CypherBody::limit).defaults_to(20));
    return r;
  }
};

// POST /api/projects/:id/kg/cypher: the project first, then the database
// check, which no connected mirror passes yet.
Result<json::Value, api::Failure> post_cypher(api::Context& cx, const CypherBody&, const api::Param<"id">& id) {
  if (auto p = kg_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  return std::unexpected(error_reply(404, kNoAge));
}

// POST /api/projects/:id/kg/age/rebuild: the same check before a rebuild.
Result<json::Value, api::Failure> post_age_rebuild(api::Context& cx, const api::Param<"id">& id) {
  if (auto p = kg_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  return std::unexpected(error_reply(404, kNoAge));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/kg/jobs", &get_jobs);
  routes.get("/api/projects/:id/kg/jobs/:job_id", &get_job);
  routes.get("/api/kg/settings", &get_settings);
  routes.put("/api/kg/settings", &put_settings);
  routes.post("/api/projects/:id/kg/context", &post_context);
  routes.post("/api/projects/:id/kg/cypher", &post_cypher);
  routes.post("/api/projects/:id/kg/age/rebuild", &post_age_rebuild);
  ask_routes(routes);
  routes.later({"GET /api/projects/:id/knowledge", "GET /api/projects/:id/kg/status",
                "POST /api/projects/:id/kg/reindex", "GET /api/projects/:id/kg/nodes/*nid",
                "GET /api/projects/:id/kg/graph", "GET /api/projects/:id/kg/search",
                "GET /api/kg/registry", "POST /api/kg/reindex-all"},
               "Knowledge-graph API");
}

}  // namespace rez::kg_api

#include "kg/kg_api/routes.hpp"

#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/time/time.hpp"
#include "control/state/state.hpp"
#include "kg/context/pack.hpp"
#include "kg/age/age.hpp"
#include "kg/kg/job_table.hpp"
#include "kg/kg/open_store.hpp"
#include "kg/kg/settings.hpp"
#include "kg/kg_api/ask_route.hpp"
#include "kg/kg_api/errors.hpp"
#include "kg/kg_api/knowledge.hpp"
#include "project/project_store/project.hpp"
#include "kg/kg_api/queries.hpp"
#include "kg/kg_api/read_routes.hpp"
#include "project/projects/projects.hpp"
#include "kg/kg_api/reindex_all.hpp"
#include "kg/kg_api/settings_patch.hpp"
#include "kg/traverse_host/host.hpp"
#include "control/api/param.hpp"
#include "kg/kg_jobs/pipeline.hpp"
#include "kg/kg_jobs/wiring.hpp"
#include "kg/kg_sources/kg_sources.hpp"
#include "net/http/http.hpp"
#include "base/json/write.hpp"
#include "service/runtime/blocking.hpp"
#include "zid/embed/embed.hpp"
#include "zid/graph_store/graph_store.hpp"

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
  // The open projects' watches follow the new settings.
  kg_jobs::restart_watches(cx.state().root);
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

// GET /api/projects/:id/knowledge: the knowledge base derived from the
// project's guide, with its tags counted and the entries filtered.
Result<KnowledgeAnswer, api::Failure> get_knowledge(api::Context& cx, const KnowledgeQuery& q,
                                                    const api::Param<"id">& id) {
  if (auto p = kg_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  auto loaded = project::get(cx.state().root, id.value);
  if (!loaded) return std::unexpected(error_reply_for(loaded.error().message));
  return knowledge_answer(loaded->steps, q.q, q.tag);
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

// POST /api/projects/:id/kg/reindex: a new job of the project, answered at
// once; the job runs in the background.
// A body the request record refuses (a mode that is not full or incremental,
// say) is a 400 with the reader's sentence, and no job is made.
Result<http::Response, api::Failure> post_reindex(api::Context& cx, const api::Param<"id">& id) {
  if (auto p = kg_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  jobs::ReindexRequest req;
  if (!cx.request().body.empty()) {
    auto read = json::read_body<jobs::ReindexRequest>(cx.request().headers.get("content-type"), cx.request().body);
    if (!read && read.error().status != 422) return std::unexpected(api::Failure(api::from_body(read.error())));
    if (!read) return std::unexpected(error_reply(400, read.error().text));
    req = std::move(*read);
  }
  req.trigger = "manual";
  req.changed_paths.reset();
  auto job = kg::job_table().start_job(id.value, req);
  if (!job) {
    const auto& text = job.error().message;
    const bool busy = text.find("already running") != std::string::npos || text.find("kg jobs are queued") != std::string::npos;
    return std::unexpected(busy ? error_reply(409, text) : error_reply_for(text));
  }
  runtime::spawn_blocking([root = cx.state().root, started = *job] { kg_jobs::run_job(root, started); });
  return http::Response::json_text(202, json::write(json::to_value(*job)));
}

// GET /api/projects/:id/kg/status: the index counts and meta, the sources,
// the running and the last job, the engines and the settings.
Result<json::Value, api::Failure> get_status(api::Context& cx, const api::Param<"id">& id) {
  if (auto p = kg_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  traverse_host::ServiceHost host(cx.state().root);
  auto handle = host.open_graph(id.value);
  if (!handle) return std::unexpected(error_reply_for(std::move(handle.error().message)));
  auto& store = *handle.value().store;
  auto stats = store.stats();
  if (!stats) return std::unexpected(error_reply_for(std::move(stats.error().message)));
  auto meta = store.meta();
  if (!meta) return std::unexpected(error_reply_for(std::move(meta.error().message)));
  json::Value meta_v = json::to_value(*meta);
  if (auto* o = meta_v.get_object()) {
    o->erase("cursors");
    if (auto v = store.lexical_version(); v != 0) o->push_back("lexicalVersion", v);
  }
  auto running = kg::job_table().find_job(id.value);
  std::optional<jobs::Job> last;
  for (auto& j : kg::job_table().list_jobs(id.value))
    if (!running || j.id != running->id) last = std::move(j);
  // Read first: the settings copy is what tells the embedder's state after a start.
  const auto settings = kg::load_settings(cx.state().root);
  json::Object engine;
  engine.push_back("lexical", true);
  engine.push_back("vector", stats->vectors);
  engine.push_back("embeddings", embed::status_value(embed::active_model_name()));
  engine.push_back("graph", "none");
  engine.push_back("code", meta->code_engine.value_or("tree-sitter"));
  json::Object out;
  out.push_back("indexed", stats->chunks != 0);
  out.push_back("stats", json::to_value(*stats));
  out.push_back("meta", std::move(meta_v));
  out.push_back("sources", json::Value(kg_sources::descriptors()));
  out.push_back("running", running ? json::to_value(*running) : json::Value());
  out.push_back("last", last ? json::to_value(*last) : json::Value());
  out.push_back("engine", json::Value(std::move(engine)));
  out.push_back("settings", json::to_value(settings));
  out.push_back("age", meta->age ? json::to_value(*meta->age) : json::Value());
  return json::Value(std::move(out));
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
// Postgres database with Apache AGE.
constexpr const char* kNoAge = age::kNeedsAge;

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
Result<json::Value, api::Failure> post_cypher(api::Context& cx, const CypherBody& body, const api::Param<"id">& id) {
  if (auto p = kg_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  if (!age::graph_store_handle()) return std::unexpected(error_reply(404, kNoAge));
  auto store = kg::open_store(cx.state().root, id.value);
  if (!store) return std::unexpected(error_reply_for(std::move(store.error().message)));
  auto result = age::cypher(id.value, body.query, body.limit, age::reader_of(**store));
  if (!result) {
    auto& text = result.error().message;
    if (text.find("Apache AGE") != std::string::npos) return std::unexpected(error_reply(404, std::move(text)));
    return std::unexpected(error_reply_for(std::move(text)));
  }
  return age::to_json(*result);
}

// POST /api/projects/:id/kg/age/rebuild: the same check before a rebuild.
Result<json::Value, api::Failure> post_age_rebuild(api::Context& cx, const api::Param<"id">& id) {
  if (auto p = kg_project(cx, id.value); !p) return std::unexpected(std::move(p.error()));
  if (!age::graph_store_handle()) return std::unexpected(error_reply(404, kNoAge));
  auto store = kg::open_store(cx.state().root, id.value);
  if (!store) return std::unexpected(error_reply_for(std::move(store.error().message)));
  auto built = age::rebuild(id.value, age::reader_of(**store));
  if (!built) return std::unexpected(error_reply_for(std::move(built.error().message)));
  // The mirror's size goes into the index meta; a meta that cannot be read
  // or written leaves the rebuild counted all the same.
  if (auto meta = (*store)->meta()) {
    meta->age = model::AgeMeta{built->vertices, built->edges, time::now_rfc3339()};
    (void)(*store)->put_meta(*meta);
  }
  return age::to_json(*built);
}

}  // namespace

// POST /api/kg/reindex-all: a full (or the body's) reindex of every project
// that is not archived, one turn after another in the background.
struct ReindexAllBody {
  std::optional<jobs::JobMode> mode;
  static const json::Record<ReindexAllBody>& json_record() {
    static const auto r = json::record<ReindexAllBody>("ReindexAllBody", json::field("mode", &ReindexAllBody::mode).defaulted());
    return r;
  }
};

Result<ReindexAllOut, api::Failure> post_reindex_all(api::Context& cx, const ReindexAllBody& body) {
  const auto root = cx.state().root;
  auto metas = projects::list_meta(root);
  if (!metas) return std::unexpected(error_reply_for(metas.error().message));
  return reindex_all(
      kg::job_table(), *metas, body.mode.value_or(jobs::JobMode::Full),
      [root](const jobs::Job& job) { kg_jobs::run_job(root, job); },
      [](std::function<void()> turns) { runtime::spawn_blocking(std::move(turns)); });
}

void router(api::Routes& routes) {
  // Jobs the triggers start run through the same pipeline; a graph's open
  // sets up its watch and its first index.
  kg_jobs::install();
  routes.post("/api/projects/:id/kg/reindex", &post_reindex);
  routes.post("/api/kg/reindex-all", &post_reindex_all);
  routes.get("/api/projects/:id/kg/status", &get_status);
  routes.get("/api/projects/:id/kg/jobs", &get_jobs);
  routes.get("/api/projects/:id/kg/jobs/:job_id", &get_job);
  routes.get("/api/kg/settings", &get_settings);
  routes.put("/api/kg/settings", &put_settings);
  routes.post("/api/projects/:id/kg/context", &post_context);
  routes.post("/api/projects/:id/kg/cypher", &post_cypher);
  routes.post("/api/projects/:id/kg/age/rebuild", &post_age_rebuild);
  ask_routes(routes);
  read_routes(routes);
  routes.get("/api/projects/:id/knowledge", &get_knowledge);
}

}  // namespace rez::kg_api

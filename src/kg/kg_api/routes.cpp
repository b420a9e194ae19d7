#include "kg/kg_api/routes.hpp"

#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "control/state/state.hpp"
#include "kg/kg/settings.hpp"
#include "kg/kg_api/errors.hpp"
#include "kg/kg_api/settings_patch.hpp"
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

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/kg/settings", &get_settings);
  routes.put("/api/kg/settings", &put_settings);
  routes.later({"GET /api/projects/:id/knowledge", "GET /api/projects/:id/kg/status",
                "POST /api/projects/:id/kg/reindex", "GET /api/projects/:id/kg/jobs",
                "GET /api/projects/:id/kg/jobs/:job_id", "GET /api/projects/:id/kg/nodes/*nid",
                "GET /api/projects/:id/kg/graph", "GET /api/projects/:id/kg/search",
                "POST /api/projects/:id/kg/context", "POST /api/projects/:id/kg/ask",
                "POST /api/projects/:id/kg/cypher", "POST /api/projects/:id/kg/age/rebuild",
                "GET /api/kg/registry", "POST /api/kg/reindex-all"},
               "Knowledge-graph API");
}

}  // namespace rez::kg_api

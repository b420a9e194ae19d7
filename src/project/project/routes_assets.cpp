// A project's assets: GET/POST /api/projects/:id/assets and
// GET /api/projects/:id/assets/:asset_id.
#include <string>
#include <utility>

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/project/assets.hpp"
#include "project/project/lifecycle_bodies.hpp"
#include "project/project_store/project.hpp"
#include "project/project/routes.hpp"

namespace rez::project {

namespace {

http::Response answer(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }
// 404 when the sentence names something that does not exist, else 400.
http::Response refused(std::string text) { return api::error_response(api::from_text(std::move(text))); }

http::Response list_route(api::Context& cx, const api::Param<"id">& path_id) {
  const std::string id = path_id.value;
  auto ids = list_assets(cx.state().root, id);
  if (!ids) return refused(ids.error().message);
  json::Array assets;
  assets.reserve(ids->size());
  for (const std::string& a : *ids) {
    json::Object row;
    row.push_back("id", a);
    row.push_back("url", "/api/projects/" + id + "/assets/" + a);
    assets.push_back(std::move(row));
  }
  json::Object o;
  o.push_back("total", static_cast<std::uint64_t>(assets.size()));
  o.push_back("assets", std::move(assets));
  return answer(std::move(o));
}

http::Response read_route(api::Context& cx, const api::Param<"id">& path_id,
                          const api::Param<"asset_id">& path_asset_id) {
  const std::string id = path_id.value, aid = path_asset_id.value;
  auto bytes = read_asset(cx.state().root, id, aid);
  if (!bytes) return refused(bytes.error().message);
  json::Object o;
  o.push_back("dataUrl", asset_data_url(aid, *bytes));
  return answer(std::move(o));
}

http::Response put_route(api::Context& cx, const AssetPutBody& body, const api::Param<"id">& path_id) {
  auto bytes = decode_asset_base64(body.data_base64);
  if (!bytes) return api::error_response(api::bad_request(bytes.error().message));
  const std::string id = path_id.value;
  // An asset belongs to a project: none is stored (and no folder made) for
  // an id no project has.
  auto there = exists(cx.state().root, id);
  if (!there) return refused(there.error().message);
  if (!*there) return refused("no such project: " + id);
  auto aid = write_asset(cx.state().root, id, *bytes, body.ext);
  if (!aid) return refused(aid.error().message);
  json::Object o;
  o.push_back("assetId", *aid);
  return answer(std::move(o));
}

}  // namespace

void bind_assets_routes(api::Routes& routes) {
  routes.get("/api/projects/:id/assets", &list_route);
  routes.post("/api/projects/:id/assets", &put_route);
  routes.get("/api/projects/:id/assets/:asset_id", &read_route);
}

}  // namespace rez::project

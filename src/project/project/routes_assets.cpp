// A project's assets: GET/POST /api/projects/:id/assets,
// GET /api/projects/:id/assets/:asset_id and where the guide shows them,
// GET /api/projects/:id/visuals.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/project/assets.hpp"
#include "project/project/lifecycle_bodies.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "project/project/routes.hpp"

namespace rez::project {

namespace {

// The success answer of the list, read and put routes; failures go through refused or
// api::error_response instead.
http::Response answer(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }
// 404 when the sentence names something that does not exist, else 400.
http::Response refused(std::string text) { return api::error_response(api::from_text(std::move(text))); }

// Each row's url is the path that read_route is bound to, so a client can follow it as it stands.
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
  // The count is taken before the next line moves the array away; in the other order it would be
  // read from a moved-from array.
  o.push_back("total", static_cast<std::uint64_t>(assets.size()));
  o.push_back("assets", std::move(assets));
  return answer(std::move(o));
}

// The bytes come back inside a JSON object as a data URL, not as a raw file body. There is no
// separate check for the project here: a failure of read_asset is the answer.
http::Response read_route(api::Context& cx, const api::Param<"id">& path_id,
                          const api::Param<"asset_id">& path_asset_id) {
  const std::string id = path_id.value, aid = path_asset_id.value;
  auto bytes = read_asset(cx.state().root, id, aid);
  if (!bytes) return refused(bytes.error().message);
  json::Object o;
  o.push_back("dataUrl", asset_data_url(aid, *bytes));
  return answer(std::move(o));
}

// The body is decoded first, so bad base64 is answered as a bad request before the disk is
// touched.
http::Response put_route(api::Context& cx, const AssetPutBody& body, const api::Param<"id">& path_id) {
  auto bytes = decode_asset_base64(body.data_base64);
  if (!bytes) return api::error_response(api::bad_request(bytes.error().message));
  const std::string id = path_id.value;
  // An asset belongs to a project: none is stored (and no folder made) for
  // an id no project has.
  auto there = exists(cx.state().root, id);
  // Two different failures: the first means the check itself failed, the second that it worked and
  // found no project.
  if (!there) return refused(there.error().message);
  if (!*there) return refused("no such project: " + id);
  auto aid = write_asset(cx.state().root, id, *bytes, body.ext);
  if (!aid) return refused(aid.error().message);
  json::Object o;
  o.push_back("assetId", *aid);
  return answer(std::move(o));
}

// One guide block that shows an asset.
struct AttachedVisual {
  std::string assetId;
  std::string blockId;
  std::string blockType;
  std::string stepId;
  std::string stepTitle;
  // Left empty when the block has no name or its name is not a string.
  std::optional<std::string> name;
  // The function-local static is built once, on the first call, and the language makes that first
  // call thread-safe.
  static const json::Record<AttachedVisual>& json_record() {
    static const auto r = json::record<AttachedVisual>(
        "AttachedVisual", json::field("assetId", &AttachedVisual::assetId),
        json::field("blockId", &AttachedVisual::blockId), json::field("blockType", &AttachedVisual::blockType),
        json::field("stepId", &AttachedVisual::stepId), json::field("stepTitle", &AttachedVisual::stepTitle),
        json::field("name", &AttachedVisual::name));
    return r;
  }
};

// A file of the assets folder that no block shows.
struct UnattachedVisual {
  std::string assetId;
  static const json::Record<UnattachedVisual>& json_record() {
    static const auto r =
        json::record<UnattachedVisual>("UnattachedVisual", json::field("assetId", &UnattachedVisual::assetId));
    return r;
  }
};

// The two lists come from different places: attached from the guide's blocks, unattached from the
// assets folder. An asset shown by two blocks is in attached twice, and one whose file is gone is
// still listed there.
struct Visuals {
  std::vector<AttachedVisual> attached;
  std::vector<UnattachedVisual> unattached;
  static const json::Record<Visuals>& json_record() {
    static const auto r = json::record<Visuals>("Visuals", json::field("attached", &Visuals::attached),
                                                json::field("unattached", &Visuals::unattached));
    return r;
  }
};

http::Response visuals_route(api::Context& cx, const api::Param<"id">& path_id) {
  const std::string id = path_id.value;
  // The id is checked before it becomes part of the folder path further down, and a malformed one
  // is a bad request instead of a missing project.
  if (auto valid = validate_id(id); !valid) return api::error_response(api::bad_request(valid.error().message));
  auto there = exists(cx.state().root, id);
  if (!there) return refused(there.error().message);
  if (!*there) return refused("no such project: " + id);
  auto p = get(cx.state().root, id);
  if (!p) return refused(p.error().message);
  Visuals v;
  for (const auto& step : p->steps)
    for (const auto& block : step.blocks) {
      // assetId is looked up in the block's rest values, whatever the block's type; a block
      // without it, or with a value that is not a string, is skipped.
      const json::Value* asset = block.rest.find("assetId");
      if (!asset || !asset->is_string()) continue;
      const json::Value* name = block.rest.find("name");
      v.attached.push_back({asset->as_string(), block.id, block.type, step.id, step.title,
                            name && name->is_string() ? std::optional(name->as_string()) : std::nullopt});
    }
  // Every entry of the folder, files and folders alike, as the listing
  // yields them; a folder that cannot be listed has none.
  std::error_code ec;
  // With an error code the constructor does not throw: on failure the iterator equals end and the
  // loop does not run.
  std::filesystem::directory_iterator it(cx.state().root / id / "assets", ec), end;
  // A failure midway ends the loop and keeps the entries found so far, so the route still answers
  // 200.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = text::lossy_utf8(it->path().filename().native());
    bool shown = false;
    // attached must be complete by now. With a.png shown by a block and a.png and b.png in the
    // folder, only b.png goes to unattached.
    for (const auto& a : v.attached) shown = shown || a.assetId == name;
    if (!shown) v.unattached.push_back({std::move(name)});
  }
  return http::Response::json_text(200, json::to_json(v));
}

}  // namespace

// The names after the colons must match the api::Param names in the handlers' signatures, "id" and
// "asset_id".
void bind_assets_routes(api::Routes& routes) {
  routes.get("/api/projects/:id/assets", &list_route);
  routes.post("/api/projects/:id/assets", &put_route);
  routes.get("/api/projects/:id/assets/:asset_id", &read_route);
  routes.get("/api/projects/:id/visuals", &visuals_route);
}

}  // namespace rez::project

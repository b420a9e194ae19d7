// The routes of a project's collection declarations: the view of every
// collection with its record count (GET), the whole declared list replaced
// (PUT), one declaration set or removed (PATCH), one removed (DELETE). The
// changes start from the list the project is served, so the first change of
// a project that inherits its family's list stores that list with it.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/collections/declarations.hpp"
#include "project/collections/list.hpp"
#include "project/project_store/project.hpp"
#include "repo/git_panel/queries.hpp"
#include "v2/project_records/records.hpp"
#include "project/collections/route_handlers.hpp"

namespace rez::project::collection_routes {

// The table is built on the first call and then shared, so the reference stays valid for the rest
// of the process. Marking force as defaulted lets a body leave it out.
const json::Record<CollectionsPutBody>& CollectionsPutBody::json_record() {
  static const auto r = json::record<CollectionsPutBody>(
      "CollectionsPutBody", json::field("collections", &CollectionsPutBody::collections),
      json::field("force", &CollectionsPutBody::force).defaulted());
  return r;
}

// set and remove carry no default, since patch_collections has to tell whether each of them was
// given.
const json::Record<CollectionsPatchBody>& CollectionsPatchBody::json_record() {
  static const auto r = json::record<CollectionsPatchBody>(
      "CollectionsPatchBody", json::field("set", &CollectionsPatchBody::set),
      json::field("remove", &CollectionsPatchBody::remove), json::field("force", &CollectionsPatchBody::force).defaulted());
  return r;
}

}  // namespace rez::project::collection_routes

REZ_JSON_RECORD(rez::project::collection_routes::CollectionsPutBody);
REZ_JSON_RECORD(rez::project::collection_routes::CollectionsPatchBody);

namespace rez::project {

namespace {

using Answer = Result<json::Value, api::Failure>;

std::unexpected<api::Failure> failed(api::ApiError e) { return std::unexpected(api::Failure(std::move(e))); }

// Shared by the handlers so that a project that cannot be read gives the same answer in each. The
// store reports plain text, and from_text turns it into an API error.
Result<Project, api::ApiError> load(api::Context& cx, const api::Param<"id">& path_id) {
  auto p = get(cx.state().root, path_id.value);
  if (!p) return std::unexpected(api::from_text(p.error().message));
  return std::move(*p);
}

Answer answer_routes_collections(Result<json::Value, api::ApiError> r) {
  if (!r) return failed(std::move(r.error()));
  return std::move(*r);
}

// Gives "a, b" for two collections and "(none)" for an empty list, so the sentence in no_such
// never ends in nothing.
std::string served_ids(const std::vector<CollectionSpec>& specs) {
  std::string out;
  for (const auto& s : specs) out += (out.empty() ? "" : ", ") + s.id;
  return out.empty() ? "(none)" : out;
}

api::ApiError no_such(std::string_view id, const std::vector<CollectionSpec>& served) {
  return api::ApiError{404, "no such custom collection '" + std::string(id) + "' — declared: " + served_ids(served)};
}

}  // namespace

namespace collection_routes {

// GET /api/projects/:id/collections
Answer view_collections(api::Context& cx, const api::Param<"id">& path_id) {
  auto p = load(cx, path_id);
  if (!p) return failed(std::move(p.error()));
  auto view = collections::collections_view(cx.state().root, *p);
  if (!view) return failed(api::from_text(std::move(view.error().text)));
  return std::move(*view);
}

// PUT /api/projects/:id/collections {collections, force?}
Answer put_collections(api::Context& cx, const CollectionsPutBody& body, const api::Param<"id">& path_id) {
  // Loaded before the write, so a project that cannot be read is answered with load's error and
  // set_collections is not reached.
  auto p = load(cx, path_id);
  if (!p) return failed(std::move(p.error()));
  return answer_routes_collections(collections::set_collections(cx.state().root, p->meta.id, body.collections, body.force,
                                             "collections_set"));
}

// PATCH /api/projects/:id/collections {set?, remove?, force?}
Answer patch_collections(api::Context& cx, const CollectionsPatchBody& body, const api::Param<"id">& path_id) {
  // Tested before the project is loaded, so a body with neither part gets 400 whether or not the
  // project exists.
  if (!body.set && !body.remove)
    return failed(api::ApiError{400,
                                "nothing recognisable to change — accepted: set (a CollectionSpec, replaced by id or "
                                "appended), remove (a collection id), force (drop records with a removed collection)"});
  auto p = load(cx, path_id);
  if (!p) return failed(std::move(p.error()));
  // A copy of the list being served, inherited or declared. The edits below touch only this copy
  // and are stored by one call at the end, so a remove that fails leaves nothing half done.
  std::vector<CollectionSpec> list = collections::served_specs(cx.state().root, *p).specs;
  // The removal comes before the set. With the list a, b, a body that removes a and also sets a
  // ends as b, a: the declaration moves to the end. An unknown id to remove fails the whole
  // request, even when set is valid.
  if (body.remove) {
    auto it = std::find_if(list.begin(), list.end(), [&](const CollectionSpec& s) { return s.id == *body.remove; });
    if (it == list.end()) return failed(no_such(*body.remove, list));
    list.erase(it);
  }
  if (body.set) {
    auto it = std::find_if(list.begin(), list.end(), [&](const CollectionSpec& s) { return s.id == body.set->id; });
    // An existing declaration is replaced whole and keeps its position. Nothing is merged, so a
    // member left out of set does not keep its old value.
    if (it != list.end())
      *it = *body.set;
    else
      list.push_back(*body.set);
  }
  return answer_routes_collections(collections::set_collections(cx.state().root, p->meta.id, std::move(list), body.force,
                                             "collections_patch"));
}

// DELETE /api/projects/:id/collections/:col?force=
Answer delete_collection(api::Context& cx, const git_panel::ForceQuery& q, const api::Param<"id">& path_id,
                         const api::Param<"col">& path_col) {
  auto p = load(cx, path_id);
  if (!p) return failed(std::move(p.error()));
  // Starts from the served list, so removing one inherited collection stores the remaining ones as
  // the project's own.
  std::vector<CollectionSpec> list = collections::served_specs(cx.state().root, *p).specs;
  const std::string col = path_col.value;
  auto it = std::find_if(list.begin(), list.end(), [&](const CollectionSpec& s) { return s.id == col; });
  // Checked before the erase, because erasing the end iterator is undefined.
  if (it == list.end()) return failed(no_such(col, list));
  list.erase(it);
  // force comes from the query here, not from a body. Each of the three changes passes its own
  // name as the last argument.
  return answer_routes_collections(
      collections::set_collections(cx.state().root, p->meta.id, std::move(list), q.force, "collections_remove"));
}

}  // namespace collection_routes

}  // namespace rez::project

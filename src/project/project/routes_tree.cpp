// The project tree's routes: a project's place in the tree, moving it under
// another project, and the branding it is seen with.
#include <string>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"
#include "project/project/routes.hpp"
#include "project/project_tree/tree.hpp"
#include "project/projects/projects.hpp"

namespace rez::project {

// PUT …/parent: a project id, or null for a root project.
struct ParentBody {
  // Keeps three cases apart: key absent, null, and a value. The value stays raw JSON so that
  // set_parent_answer can refuse a wrong type with its own sentence.
  json::Patch<json::Value> parent_id;
  static const json::Record<ParentBody>& json_record() {
    static const auto r = json::record<ParentBody>("ParentBody", json::field("parentId", &ParentBody::parent_id));
    return r;
  }
};

}  // namespace rez::project

// The macro names the type in full from global scope, which is why the namespace is closed before
// it and opened again after.
REZ_JSON_RECORD(rez::project::ParentBody);

namespace rez::project {

namespace {

using Answer = Result<json::Value, api::Failure>;

// The icon as the document writes it; null when there is none.
json::Value icon_of(const Meta& m) {
  // Returning early saves turning the whole meta into JSON just to find that it holds no icon.
  if (!m.icon) return json::Value();
  const json::Value doc = meta_to_value(m);
  const json::Value* icon = doc.find("icon");
  // The pointer refers into doc, a local, so the icon is copied out before doc goes away.
  return icon ? *icon : json::Value();
}

// Everything in the answer comes from one list of metas, so the project, its ancestors and its
// descendants are drawn from the same reading of the store.
Answer project_tree_answer(api::Context& cx, const api::Param<"id">& path_id) {
  const std::string id = path_id.value;
  auto metas = projects::list_meta(cx.state().root);
  if (!metas) return std::unexpected(api::Failure(api::from_text(metas.error().message)));
  // Points into the list, which must not be changed while self is in use.
  const Meta* self = nullptr;
  for (const Meta& m : *metas)
    if (m.id == id) self = &m;
  if (!self) return std::unexpected(api::Failure(api::ApiError{404, "no such project: " + id}));

  json::Object project;
  project.push_back("id", self->id);
  project.push_back("title", self->title);
  project.push_back("icon", icon_of(*self));
  json::Array up;
  // Ancestors carry just id and title. Descendants below also carry icon, depth and parentId,
  // which lets a client rebuild the branch from a flat list.
  for (const Meta& a : project_tree::ancestors(*metas, id)) {
    json::Object o;
    o.push_back("id", a.id);
    o.push_back("title", a.title);
    up.push_back(json::Value(std::move(o)));
  }
  json::Array down;
  for (const auto& d : project_tree::descendants(*metas, id)) {
    json::Object o;
    o.push_back("id", d.meta.id);
    o.push_back("title", d.meta.title);
    o.push_back("icon", icon_of(d.meta));
    o.push_back("depth", static_cast<std::uint64_t>(d.depth));
    // A descendant without a parent id is written with an explicit null, so the key is present on
    // every entry.
    o.push_back("parentId", d.meta.parent_id ? json::Value(*d.meta.parent_id) : json::Value());
    down.push_back(json::Value(std::move(o)));
  }
  json::Object out;
  out.push_back("project", json::Value(std::move(project)));
  out.push_back("ancestors", json::Value(std::move(up)));
  out.push_back("descendants", json::Value(std::move(down)));
  return json::Value(std::move(out));
}

// The three forms of the body part here: {} is refused, {"parentId": null} leaves parent empty and
// makes a root project, and {"parentId": 5} is refused with "got 5".
Answer set_parent_answer(api::Context& cx, const ParentBody& body, const api::Param<"id">& path_id) {
  if (!body.parent_id.given())
    return std::unexpected(api::Failure(
        api::bad_request("body must carry `parentId`: a project id, or null to make this a root project")));
  std::optional<std::string> parent;
  if (body.parent_id.is_set()) {
    const json::Value& v = body.parent_id.value();
    if (!v.is_string())
      return std::unexpected(api::Failure(api::bad_request("parentId must be a string or null, got " + json::write(v))));
    parent = v.as_string();
  }
  // The projects whose graph scope the move changes: this one and its old
  // and new parents.
  std::vector<std::string> moved{path_id.value};
  // The old parent has to be read before set_parent overwrites it. A failed read just leaves it
  // out of the list, and the move itself still decides the answer.
  if (auto before = get_meta(cx.state().root, path_id.value); before && before->parent_id) moved.push_back(*before->parent_id);
  // Must precede the call below, which moves parent away. Moving c from a to b gives the list c,
  // a, b.
  if (parent) moved.push_back(*parent);
  auto meta = project_tree::set_parent(cx.state().root, path_id.value, std::move(parent));
  if (!meta) return std::unexpected(api::Failure(api::from_text(meta.error().message)));
  // Runs after the move has succeeded, so the new scope is worked out from the stored tree. The
  // hook may be unset, and then the step is skipped.
  if (auto rescope = graph_hooks().tree_changed) rescope(cx.state().root, moved);
  json::Object out;
  out.push_back("ok", true);
  out.push_back("meta", meta_to_value(*meta));
  return json::Value(std::move(out));
}

// Reads the project first, then resolves its branding through the tree. A failure in either step
// is answered with a status taken from its message.
Answer branding_resolved_answer(api::Context& cx, const api::Param<"id">& path_id) {
  auto p = get(cx.state().root, path_id.value);
  if (!p) return std::unexpected(api::Failure(api::from_text(p.error().message)));
  auto resolved = project_tree::resolve_branding(cx.state().root, *p);
  if (!resolved) return std::unexpected(api::Failure(api::from_text(resolved.error().message)));
  return resolved->to_json();
}

}  // namespace

void bind_tree_routes(api::Routes& routes) {
  routes.get("/api/projects/:id/tree", &project_tree_answer);
  routes.put("/api/projects/:id/parent", &set_parent_answer);
  routes.get("/api/projects/:id/branding/resolved", &branding_resolved_answer);
}

}  // namespace rez::project

/*
 * Answers the HTTP calls under /api/config that read and edit the workspace: its project groups,
 * types, views and widgets. The router binds paths to thin serve_ wrappers, which take the root,
 * path parameters and body out of the Context and pass them to the _route functions. Those decode
 * the body, call the store that store_for gives for the root, and turn the outcome into JSON. A
 * body that does not decode leaves through body_failure or a bad request, a store failure through
 * refused. Nothing is kept here between calls; the state lives in the store and the project
 * documents.
 */
#include "panels/config_routes/routes.hpp"

#include <cstdio>
#include <utility>

#include "base/json/body.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/record_other_keys.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "service/bus/bus.hpp"
#include "seats/session_journal/journal.hpp"
#include "control/errors/errors.hpp"
#include "control/api/adapter.hpp"
#include "control/router/router.hpp"
#include "control/state/state.hpp"
#include "project/config/edits.hpp"
#include "project/config/store.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "service/logs/logs.hpp"
#include "terminals/terminal_control/terminal_control.hpp"

namespace rez::config {

namespace {
namespace fs = std::filesystem;

// Only the label must be sent; id and order may be left out and then reach save_project_group as
// none.
struct GroupBody {
  std::optional<std::string> id;
  std::string label;
  std::optional<std::int64_t> order;
  static const json::Record<GroupBody>& json_record() {
    static const auto r = json::record<GroupBody>("GroupBody", json::field("id", &GroupBody::id).defaulted(),
                                                  json::field("label", &GroupBody::label),
                                                  json::field("order", &GroupBody::order).defaulted());
    return r;
  }
};

struct HiddenBody {
  bool hidden = false;
  static const json::Record<HiddenBody>& json_record() {
    static const auto r = json::record<HiddenBody>("HiddenBody", json::field("hidden", &HiddenBody::hidden));
    return r;
  }
};

// A new project type, or a preset set of them: `preset`, and every other key
// as it came, which is the type itself when no preset is named.
struct TypeBody {
  std::optional<std::string> preset;
  json::Object type;
  static const json::Record<TypeBody>& json_record() {
    static const auto r = json::record<TypeBody>("TypeBody", json::field("preset", &TypeBody::preset).defaulted(),
                                                 json::other_keys(&TypeBody::type));
    return r;
  }
};

http::Response answer(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }
// Only the message text reaches from_text, so what the client gets for a store failure rests on
// the store's wording.
http::Response refused(std::string text) { return api::error_response(api::from_text(std::move(text))); }
http::Response body_failure(const json::BodyFailure& f) {
  return http::Response::text(static_cast<unsigned>(f.status), f.text, std::string(json::kFailureContentType));
}
http::Response ok() { return answer(json::Object{{"ok", true}}); }
http::Response ok_id(const std::string& id) { return answer(json::Object{{"ok", true}, {"id", id}}); }

// A body read as a JSON object whose members the route takes apart.
Result<json::Object, json::BodyFailure> object_body(Body body) {
  // Used where keys meant for the route travel beside those of the record, as in add_view_route.
  // The content type is checked first, with its own failure, then the syntax (400), then the kind
  // (422).
  if (!json::is_json_content_type(body.first)) return fail_with(json::content_type_failure());
  auto v = json::parse_prefix(body.second);
  if (!v) return fail_with(json::BodyFailure{400, v.error().text()});
  if (!v->is_object()) return fail_with(json::BodyFailure{422, "expected a JSON object"});
  return std::move(v->as_object());
}

// An optional text member: absent or null gives none; another kind refuses.
Result<std::optional<std::string>, json::BodyFailure> text_member(json::Object& o, std::string_view key) {
  // The member is taken out of the object in both accepted cases, so the record decoded from the
  // rest does not meet it. With after 'a' and id 'b', the call for after gives 'a' and leaves only
  // id.
  json::Value* v = o.find(key);
  if (!v || v->is_null()) {
    o.erase(key);
    return std::optional<std::string>();
  }
  if (!v->is_string())
    return fail_with(json::BodyFailure{422, std::string(key) + ": invalid type: expected a string"});
  // Copied before the erase, which ends the value v points to.
  std::string s = v->as_string();
  o.erase(key);
  return std::optional<std::string>(std::move(s));
}

json::Value groups_json(const std::vector<ProjectGroup>& groups) {
  json::Array a;
  for (const auto& g : groups) a.push_back(json::to_value(g));
  return json::Value(std::move(a));
}
}  // namespace

http::Response get_config_route(const fs::path& root) {
  auto w = load_workspace(store_for(root));
  if (!w) return refused(w.error().message);
  return answer(json::Object{{"config", to_value(*w)}});
}

// Replaces the whole workspace with the one sent. The history check and the answer both use the
// document the store returned, not the one from the body, which has been moved from by then.
http::Response put_config_route(const fs::path& root, Body body, std::string_view actor) {
  auto doc = json::read_body<Workspace>(body.first, body.second);
  if (!doc) return body_failure(doc.error());
  auto saved = replace_workspace(store_for(root), std::move(*doc), actor);
  if (!saved) return refused(saved.error().message);
  // With screen history off, no saved screen is kept: every save clears
  // what is left, not only the one that switched it off.
  if (!saved->terminal.restore.history) {
    // Runs only after a successful save, so a refused document deletes no screens.
    const std::size_t n = terminal_control::purge_screen_history(session_journal::sessions_dir());
    if (n > 0) logs::info_with_details("session", "history switched off: " + std::to_string(n) + " saved screen(s) deleted");
  }
  json::Object o;
  o.push_back("ok", true);
  o.push_back("config", to_value(*saved));
  return answer(std::move(o));
}

http::Response save_group_route(const fs::path& root, Body body) {
  auto b = json::read_body<GroupBody>(body.first, body.second);
  if (!b) return body_failure(b.error());
  // The label is saved trimmed, and one of blanks alone counts as empty.
  std::string label(text::trim(b->label));
  if (label.empty()) return api::error_response(api::bad_request("a group needs a non-empty label"));
  auto groups = save_project_group(store_for(root), b->id, std::move(label), b->order);
  if (!groups) return refused(groups.error().message);
  // Sent only once the store has taken the change, so listeners do not react to a refused one.
  bus::publish_projects_changed();
  json::Object o;
  o.push_back("ok", true);
  o.push_back("groups", groups_json(*groups));
  return answer(std::move(o));
}

// Removes the group from the workspace first, then from its member projects, and answers with the
// groups read afresh. If some project could not be written, the answer is a 500 that names it in
// failed, though the group itself is gone.
http::Response remove_group_route(const fs::path& root, std::string_view id) {
  WorkspaceStore& store = store_for(root);
  auto removed = remove_project_group(store, id);
  if (!removed) return refused(removed.error().message);
  // A project joins a group through its own document: the removed group's
  // members are taken out of it one by one, outside the workspace lock. The
  // metas alone are read, so a project whose other parts do not decode is
  // still found (and named below when its document cannot be written).
  json::Array failed;
  // False means the store removed nothing; the projects are then left alone and the call still
  // answers ok with the current groups.
  if (*removed) {
    auto metas = projects::list_meta(root);
    if (!metas) return refused(metas.error().message);
    for (const project::Meta& m : *metas) {
      // A project in no group compares unequal to any id and is skipped.
      if (m.group_id != id) continue;
      auto r = project::edit(root, m.id, "update_meta", [](project::Project& p) -> Result<json::Value> {
        p.meta.group_id.reset();
        return json::Value(json::Object{{"groupId", nullptr}});
      });
      // One failed write does not stop the loop: the remaining members are still tried and the
      // failure is kept for the answer.
      if (r) continue;
      // id is a view with no promised terminating zero, so it is printed by length.
      std::fprintf(stderr, "[tab_bridge] group %.*s: could not clear groupId on %s: %s\n", static_cast<int>(id.size()),
                   id.data(), m.id.c_str(), r.error().message.c_str());
      std::fflush(stderr);
      failed.push_back(json::Value(m.id));
    }
  }
  auto w = load_workspace(store);
  if (!w) return refused(w.error().message);
  if (failed.empty()) {
    bus::publish_projects_changed();
    json::Object o;
    o.push_back("ok", true);
    o.push_back("groups", groups_json(w->project_groups));
    return answer(std::move(o));
  }
  json::Object o;
  // The count must be taken before failed is moved into the answer below.
  o.push_back("error", "group '" + std::string(id) + "' removed, but " + std::to_string(failed.size()) +
                           " project(s) still carry it (meta write failed)");
  o.push_back("failed", json::Value(std::move(failed)));
  o.push_back("groups", groups_json(w->project_groups));
  return http::Response::json_text(500, json::write(json::Value(std::move(o))));
}

http::Response add_type_route(const fs::path& root, Body body) {
  auto b = json::read_body<TypeBody>(body.first, body.second);
  if (!b) return body_failure(b.error());
  ProjectType type;
  // A named preset wins and the other keys are ignored; the empty text is a name too and is
  // refused as unknown. Without a preset, the remaining keys must decode as a whole ProjectType.
  if (const auto& preset = b->preset) {
    if (*preset == "general") type = general_type_preset();
    else if (*preset == "coding") type = coding_type_preset();
    else return api::error_response(api::bad_request("unknown preset '" + *preset + "'. Known: general, coding"));
  } else {
    auto t = json::from_value<ProjectType>(json::Value(std::move(b->type)));
    if (!t) return api::error_response(api::bad_request("invalid project type: " + t.error().detail()));
    type = std::move(*t);
  }
  // Kept aside because type is moved into the store call before the answer needs the id.
  const std::string id = type.id;
  if (auto st = add_project_type(store_for(root), std::move(type)); !st) return refused(st.error().message);
  return ok_id(id);
}

http::Response add_view_route(const fs::path& root, std::string_view type_id, Body body) {
  auto o = object_body(body);
  if (!o) return body_failure(o.error());
  // The after key must come out before the rest is decoded as a View. When it is absent, none is
  // handed to add_view as it is.
  auto after = text_member(*o, "after");
  if (!after) return body_failure(after.error());
  auto v = json::from_value<View>(json::Value(std::move(*o)));
  if (!v) return api::error_response(api::bad_request("invalid view: " + v.error().detail()));
  const std::string id = v->id;
  if (auto st = add_view(store_for(root), type_id, std::move(*v), *after); !st) return refused(st.error().message);
  return ok_id(id);
}

http::Response add_widget_route(const fs::path& root, std::string_view type_id, Body body) {
  auto o = object_body(body);
  if (!o) return body_failure(o.error());
  auto target = text_member(*o, "target");
  if (!target) return body_failure(target.error());
  // Absent and null both end here; an empty text does not, since it is a target as given.
  if (!*target) return body_failure(json::BodyFailure{422, "missing field `target`"});
  auto after = text_member(*o, "after");
  if (!after) return body_failure(after.error());
  WorkspaceStore& store = store_for(root);
  const json::Value* id = o->find("id");
  // An id that is missing, empty or not text is replaced by a made one. With 3 and 2 widgets in
  // two views, component 'chart' gives 'chart_6', and without a text component the id is 'w_6'. If
  // the workspace cannot be loaded the count stays 0, giving 'chart_1'.
  if (!id || !id->is_string() || id->as_string().empty()) {
    // One more than the widgets of every view of every type (rails not
    // counted), named after the component.
    std::size_t n = 0;
    if (auto w = load_workspace(store))
      for (const auto& t : w->project_types)
        for (const auto& v : t.views) n += v.widgets.size();
    const json::Value* c = o->find("component");
    const std::string prefix = c && c->is_string() ? c->as_string() : "w";
    o->set("id", prefix + "_" + std::to_string(n + 1));
  }
  auto w = json::from_value<Widget>(json::Value(std::move(*o)));
  if (!w) return api::error_response(api::bad_request("invalid widget: " + w.error().detail()));
  const std::string wid = w->id;
  // The first star opens the Result, the second the optional, which was checked above to hold a
  // value.
  if (auto st = add_widget(store, type_id, **target, std::move(*w), *after); !st) return refused(st.error().message);
  return ok_id(wid);
}

http::Response delete_type_route(const fs::path& root, std::string_view type_id) {
  if (auto st = delete_project_type(store_for(root), type_id); !st) return refused(st.error().message);
  return ok();
}

http::Response delete_view_route(const fs::path& root, std::string_view type_id, std::string_view view_id) {
  if (auto st = delete_type_view(store_for(root), type_id, view_id); !st) return refused(st.error().message);
  return ok();
}

http::Response set_hidden_route(const fs::path& root, std::string_view type_id, std::string_view view_id, Body body) {
  auto b = json::read_body<HiddenBody>(body.first, body.second);
  if (!b) return body_failure(b.error());
  if (auto st = set_view_hidden(store_for(root), type_id, view_id, b->hidden); !st) return refused(st.error().message);
  // The answer echoes the view and flag of the request; the workspace is not read again.
  json::Object o;
  o.push_back("ok", true);
  o.push_back("viewId", std::string(view_id));
  o.push_back("hidden", b->hidden);
  return answer(std::move(o));
}

http::Response remove_widget_route(const fs::path& root, std::string_view type_id, std::string_view widget_id,
                                   const WidgetTargetQuery& q) {
  // The target says which placement the widget is taken from; it comes by query while the two ids
  // come by path.
  if (auto st = remove_widget(store_for(root), type_id, q.target, widget_id); !st) return refused(st.error().message);
  return ok();
}

namespace {

// Content type and text travel as a pair because the type is judged too: object_body tests the
// first before it parses the second.
Body body(api::Context& cx) { return {cx.request().headers.get("content-type"), cx.request().body}; }
const std::filesystem::path& root(api::Context& cx) { return cx.state().root; }

http::Response serve_get_config(api::Context& cx) { return get_config_route(root(cx)); }
// The only wrapper that hands on who is calling: the actor's client goes to the store with the new
// workspace.
http::Response serve_put_config(api::Context& cx) { return put_config_route(root(cx), body(cx), cx.call().actor.client); }
http::Response serve_save_group(api::Context& cx) { return save_group_route(root(cx), body(cx)); }
http::Response serve_remove_group(api::Context& cx, const api::Param<"id">& path_id) {
  return remove_group_route(root(cx), path_id.value);
}
http::Response serve_add_type(api::Context& cx) { return add_type_route(root(cx), body(cx)); }
http::Response serve_add_view(api::Context& cx, const api::Param<"type_id">& path_type_id) {
  return add_view_route(root(cx), path_type_id.value, body(cx));
}
http::Response serve_add_widget(api::Context& cx, const api::Param<"type_id">& path_type_id) {
  return add_widget_route(root(cx), path_type_id.value, body(cx));
}
http::Response serve_delete_type(api::Context& cx, const api::Param<"type_id">& path_type_id) {
  return delete_type_route(root(cx), path_type_id.value);
}
http::Response serve_delete_view(api::Context& cx, const api::Param<"type_id">& path_type_id,
                                 const api::Param<"view_id">& path_view_id) {
  return delete_view_route(root(cx), path_type_id.value, path_view_id.value);
}
http::Response serve_set_hidden(api::Context& cx, const api::Param<"type_id">& path_type_id,
                                const api::Param<"view_id">& path_view_id) {
  return set_hidden_route(root(cx), path_type_id.value, path_view_id.value, body(cx));
}
http::Response serve_remove_widget(api::Context& cx, const WidgetTargetQuery& q,
                                   const api::Param<"type_id">& path_type_id,
                                   const api::Param<"widget_id">& path_widget_id) {
  return remove_widget_route(root(cx), path_type_id.value, path_widget_id.value, q);
}

}  // namespace

// Binds each method and pattern to its wrapper. The names in the wrappers' api::Param arguments
// repeat the colon names of the patterns, so rename both together. Deleting a type, a view or a
// widget is told apart by path depth and the word before the last id.
void router(api::Routes& routes) {
  routes.get("/api/config", &serve_get_config);
  routes.put("/api/config", &serve_put_config);
  routes.post("/api/config/groups", &serve_save_group);
  routes.del("/api/config/groups/:id", &serve_remove_group);
  routes.post("/api/config/types", &serve_add_type);
  routes.post("/api/config/types/:type_id/views", &serve_add_view);
  routes.post("/api/config/types/:type_id/widgets", &serve_add_widget);
  routes.del("/api/config/types/:type_id", &serve_delete_type);
  routes.del("/api/config/types/:type_id/views/:view_id", &serve_delete_view);
  routes.post("/api/config/types/:type_id/views/:view_id/hidden", &serve_set_hidden);
  routes.del("/api/config/types/:type_id/widgets/:widget_id", &serve_remove_widget);
}

}  // namespace rez::config

REZ_JSON_RECORD(rez::config::TypeBody);

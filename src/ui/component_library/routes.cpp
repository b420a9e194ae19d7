/*
 * Serves the component library over HTTP, turning requests into calls on the library folder and
 * their results into JSON replies. Requests that touch the folder first pass the on/off switch,
 * then open the library, then do their work inside run_task, which makes errors and exceptions
 * into replies. The write routes share that path through write_route and differ only in the
 * operation they hand it. The settings routes stay outside it, so the switch can be read and set
 * while the library is off.
 */
#include "ui/component_library/routes.hpp"

#include <exception>
#include <functional>

#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "project/config/edits.hpp"
#include "project/config/store.hpp"
#include "project/project_store/handler_steps.hpp"
#include "base/text/text.hpp"
#include "repo/repofs/repofs.hpp"
#include "ui/component_library/bodies.hpp"
#include "ui/component_library/changes.hpp"
#include "ui/component_library/queries.hpp"
#include "ui/mockup_library/mockup_library.hpp"

namespace rez::component_library {

namespace {

using Reply = Result<json::Value, api::Failure>;
using SetId = api::Param<"id">;
using SetParam = api::Param<"set">;
using NameParam = api::Param<"name">;

// The library's work on its folder: an error is its reply, an escaped
// exception the lost task's.
Reply run_task(const std::function<Result<json::Object, ApiError>()>& work) {
  try {
    auto r = work();
    // An expected failure keeps the status and message its operation chose.
    if (!r) return std::unexpected(error_reply(r.error()));
    return json::Value(std::move(*r));
  } catch (const std::exception&) {
    // The exception's own text is not put in the reply; the client gets only this sentence with a
    // 500.
    return std::unexpected(api::error_body(500, "the library task stopped"));
  }
}

// The frame's switch step for every route but the listing.
std::optional<api::Failure> refused_when_off(const state::ControlPlaneState& st,
                                             std::optional<std::string_view> project) {
  // Three cases: the switch cannot be read, which is its own error; it is off, which is the off
  // reply; or it is on, where no value means go ahead.
  auto on = is_enabled(st, project);
  if (!on) return std::move(on.error());
  if (!*on) return off_reply();
  return std::nullopt;
}

// The view points into `q`, so it must not outlive the query. An empty project is passed on as
// given, not treated as absent.
std::optional<std::string_view> project_of(const ComponentsQuery& q) {
  if (q.project) return std::string_view(*q.project);
  return std::nullopt;
}

// A library that is off is a normal answer here, with `enabled` false and empty lists, where the
// other library routes refuse.
Reply listing_route(api::Context& cx, const ComponentsQuery& q) {
  auto on = is_enabled(cx.state(), project_of(q));
  if (!on) return std::unexpected(std::move(on.error()));
  if (!*on) return json::Value(json::Object{{"enabled", false}, {"sets", json::Array{}}, {"warnings", json::Array{}}});
  auto root = open_library(cx.state());
  if (!root) return std::unexpected(std::move(root.error()));
  bool props = false, project = false;
  if (q.include) {
    std::string_view rest = *q.include;
    while (true) {
      const auto comma = rest.find(',');
      // On the last word `comma` is npos and substr takes the rest. " props, project" sets both
      // flags; unknown and empty words are ignored.
      const std::string_view word = text::trim(rest.substr(0, comma));
      props = props || word == "props";
      project = project || word == "project";
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::optional<fs::path> code;
  // The project's folder is needed only when `include` names `project` and a project is given. It
  // is resolved before the task, so an unknown project is a 400 and the library is not read for
  // it.
  if (project && q.project && !q.project->empty()) {
    auto p = api::find_project(cx.state().root, *q.project);
    if (!p) return std::unexpected(api::error_body(400, p.error().message));
    auto folder = repofs::resolve_root(cx.state().root, *p, cx.state().worktrees.get());
    if (!folder) return std::unexpected(api::error_body(400, folder.error().message));
    code = *folder;
  }
  // Capturing by reference works because run_task calls the function before it returns.
  return run_task([&]() -> Result<json::Object, ApiError> {
    json::Object listing = listing_json(list(*root));
    // Decoration comes before the compact form because summary() copies a component's `props` text
    // when it finds one.
    if (props || code) mockup_library::decorate_listing(listing, *root, code, props);
    // Only the exact text "1" asks for the compact form, which does its own filtering.
    if (q.summary && *q.summary == "1") return summary(listing, q.set, q.q);
    // A reference into `listing`. Filtering is finished before `enabled` is added below, as adding
    // a key could move the values it refers to.
    json::Array& sets = listing["sets"].as_array();
    if (q.set)
      std::erase_if(sets, [&](const json::Value& s) {
        // A set without a text id cannot match and is dropped too.
        const json::Value* id = s.is_object() ? s.as_object().find("id") : nullptr;
        return !(id && id->is_string() && id->as_string() == *q.set);
      });
    const std::string needle = q.q ? text::to_lower(*q.q) : std::string();
    // The full listing is searched by component id only, while the compact one also looks at story
    // names. Sets left without components stay in the reply.
    if (!needle.empty())
      for (auto& s : sets) {
        json::Value* comps = s.is_object() ? s.as_object().find("components") : nullptr;
        if (!comps || !comps->is_array()) continue;
        std::erase_if(comps->as_array(), [&](const json::Value& c) {
          const json::Value* id = c.is_object() ? c.as_object().find("id") : nullptr;
          return !(id && id->is_string() && text::to_lower(id->as_string()).find(needle) != std::string::npos);
        });
      }
    listing.set("enabled", true);
    return listing;
  });
}

// Reports the resolved switch together with its two sources. A project without a setting of its
// own shows as "inherit", and an empty project name counts as none given.
Reply settings_get(api::Context& cx, const ComponentsQuery& q) {
  auto ws = workspace_switch(cx.state());
  if (!ws) return std::unexpected(std::move(ws.error()));
  std::optional<std::string> own;
  if (q.project && !q.project->empty()) own = project_switch(cx.state(), *q.project);
  return json::Value(json::Object{
      {"enabled", resolve_switch(own, *ws)}, {"workspace", *ws}, {"project", own ? *own : std::string("inherit")}});
}

Reply settings_put(api::Context& cx, const SettingsBody& body) {
  if (auto ok = config::set_component_library(config::store_for(cx.state().root), body.enabled); !ok)
    return std::unexpected(api::error_body(500, ok.error().message));
  // Both values are the same because no project takes part: what was stored is the workspace's
  // switch.
  return json::Value(json::Object{{"enabled", body.enabled}, {"workspace", body.enabled}});
}

// The set and name are checked inside get_component, so while the library is off even a malformed
// name gets the off reply.
Reply component_route(api::Context& cx, const SetParam& set, const NameParam& name, const ComponentsQuery& q) {
  if (auto off = refused_when_off(cx.state(), project_of(q))) return std::unexpected(std::move(*off));
  auto root = open_library(cx.state());
  if (!root) return std::unexpected(std::move(root.error()));
  return run_task([&] { return get_component(*root, set.value, name.value); });
}

// The write routes' frame: switch (workspace only), the route's own check
// before opening, the library opened, the operation.
Reply write_route(api::Context& cx, const std::optional<std::string>& refusal_before_open,
                  const std::function<Result<json::Object, ApiError>(const fs::path&)>& op) {
  if (auto off = refused_when_off(cx.state(), std::nullopt)) return std::unexpected(std::move(*off));
  // An unconfirmed removal ends here, before the library is opened. The switch was tested first,
  // so its refusal wins over a missing confirmation.
  if (refusal_before_open) return std::unexpected(api::error_body(400, *refusal_before_open));
  auto root = open_library(cx.state());
  if (!root) return std::unexpected(std::move(root.error()));
  return run_task([&] { return op(*root); });
}

// Gives the refusal text unless `confirm` is exactly "1"; "true" or an empty value still refuses.
std::optional<std::string> unconfirmed(const ConfirmQuery& q, const char* sentence) {
  if (q.confirm && *q.confirm == "1") return std::nullopt;
  return std::string(sentence);
}

Reply new_set_route(api::Context& cx, const NewSetBody& body) {
  return write_route(cx, std::nullopt, [&](const fs::path& root) -> Result<json::Object, ApiError> {
    // The word is parsed inside the operation, so a wrong one is reported only after the library
    // has been opened.
    auto platform = parse_zevireru(body.zevireru);
    if (!platform) return std::unexpected(ApiError{400, "zevireru must be ios, android, web or custom"});
    return create_set(root, body.id, body.label, *platform);
  });
}

Reply rename_set_route(api::Context& cx, const SetId& id, const RenameSetBody& body) {
  return write_route(cx, std::nullopt,
                     [&](const fs::path& root) { return rename_set(root, id.value, body.label, body.id); });
}

Reply remove_set_route(api::Context& cx, const SetId& id, const ConfirmQuery& q) {
  return write_route(cx, unconfirmed(q, "removing a set removes its components; repeat with ?confirm=1 to do it"),
                     [&](const fs::path& root) { return remove_set(root, id.value); });
}

Reply new_component_route(api::Context& cx, const NewComponentBody& body) {
  return write_route(cx, std::nullopt, [&](const fs::path& root) { return add_component(root, body.set, body.name); });
}

Reply move_route(api::Context& cx, const MoveBody& body) {
  return write_route(cx, std::nullopt, [&](const fs::path& root) -> Result<json::Object, ApiError> {
    // The id is split first because move_component takes set and name apart: "ios/Button" goes in
    // as "ios" and "Button".
    auto parts = parse_component_id(body.id);
    if (!parts) return std::unexpected(std::move(parts.error()));
    return move_component(root, parts->first, parts->second, body.to);
  });
}

// A library without a matching remote still gets a success reply, with `pushed` false and the
// reason, so clients must read that field.
Reply push_route(api::Context& cx) {
  return write_route(cx, std::nullopt, [](const fs::path& root) { return send(root); });
}

Reply rename_component_route(api::Context& cx, const SetParam& set, const NameParam& name,
                             const RenameComponentBody& body) {
  return write_route(cx, std::nullopt,
                     [&](const fs::path& root) { return rename_component(root, set.value, name.value, body.name); });
}

Reply remove_component_route(api::Context& cx, const SetParam& set, const NameParam& name, const ConfirmQuery& q) {
  return write_route(cx, unconfirmed(q, "repeat with ?confirm=1 to remove the component"),
                     [&](const fs::path& root) { return remove_component(root, set.value, name.value); });
}

}  // namespace

// A PATCH or DELETE on /api/components/sets/x fits both the `sets/:id` and the `:set/:name`
// pattern. The fixed ones are registered first, and check_set_id refuses 'sets' as a set id; keep
// both in mind when adding a fixed word at this level.
void router(api::Routes& routes) {
  routes.get("/api/components", &listing_route);
  routes.get("/api/components/settings", &settings_get);
  routes.put("/api/components/settings", &settings_put);
  routes.post("/api/components/sets", &new_set_route);
  routes.patch("/api/components/sets/:id", &rename_set_route);
  routes.del("/api/components/sets/:id", &remove_set_route);
  routes.post("/api/components/items", &new_component_route);
  routes.post("/api/components/move", &move_route);
  routes.post("/api/components/push", &push_route);
  routes.get("/api/components/:set/:name", &component_route);
  routes.patch("/api/components/:set/:name", &rename_component_route);
  routes.del("/api/components/:set/:name", &remove_component_route);
}

}  // namespace rez::component_library

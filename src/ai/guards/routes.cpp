/*
 * Answers HTTP requests for the guard catalogue, the latest journal entries and a project's guard
 * settings. The two GET handlers only read. The PUT handler lays the body over the stored
 * settings, checks the result, saves it and answers with the view that the project's GET also
 * uses, though without the recent entries. Settings live in the project's record and entries in
 * the journal, so the handlers keep no state between requests.
 */
#include "ai/guards/routes.hpp"

#include <algorithm>

#include "ai/guards/engine.hpp"
#include "ai/guards/journal.hpp"
#include "base/json/body.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"

namespace rez::guards {

namespace {

namespace pg = rez::project::guards;

// The threshold decides the last three members: an always-on guard gets level null, always true
// and optIn false, and only a guard switched by level names one.
json::Value guards_row(const GuardRow& r) {
  json::Object o;
  o.push_back("id", r.id);
  o.push_back("label", r.label);
  o.push_back("what", r.what);
  json::Array events;
  for (const char* e : r.events) events.push_back(json::Value(e));
  o.push_back("events", json::Value(std::move(events)));
  o.push_back("level", r.threshold == Threshold::Level ? json::Value(std::string(level_name(r.level))) : json::Value(nullptr));
  o.push_back("always", r.threshold == Threshold::Always);
  o.push_back("optIn", r.threshold == Threshold::OptIn);
  return json::Value(std::move(o));
}

json::Value guards_catalogue_json() {
  json::Array a;
  for (const auto& r : catalogue()) a.push_back(guards_row(r));
  return json::Value(std::move(a));
}

// Shows the stored settings beside what they lead to: the levels in force and, for seats and tabs
// separately, the ids is_on accepts, in catalogue order.
json::Value guards_view(const Settings& s) {
  json::Object o;
  o.push_back("settings", json::to_value(s));
  o.push_back("seats", std::string(level_name(level_in_force(s, true))));
  o.push_back("tabs", std::string(level_name(level_in_force(s, false))));
  json::Object defaults;
  // These texts are written out by hand and must agree with what level_in_force returns for empty
  // settings.
  defaults.push_back("seats", "standard");
  defaults.push_back("tabs", "minimal");
  o.push_back("defaults", json::Value(std::move(defaults)));
  json::Array seats, tabs;
  for (const auto& r : catalogue()) {
    if (is_on(s, r.id, true)) seats.push_back(json::Value(r.id));
    if (is_on(s, r.id, false)) tabs.push_back(json::Value(r.id));
  }
  json::Object on;
  on.push_back("seats", json::Value(std::move(seats)));
  on.push_back("tabs", json::Value(std::move(tabs)));
  o.push_back("on", json::Value(std::move(on)));
  o.push_back("guards", guards_catalogue_json());
  return json::Value(std::move(o));
}

json::Value guards_recent_json(const std::optional<std::string>& project, std::size_t most) {
  json::Array a;
  // Entries come newest first, so stopping at `most` drops the oldest. They are this call's own
  // copies, which makes moving them out harmless to the journal.
  for (auto& e : recent(project)) {
    if (a.size() >= most) break;
    a.push_back(std::move(e));
  }
  return json::Value(std::move(a));
}

json::Value list_route(api::Context&) {
  json::Object o;
  o.push_back("guards", guards_catalogue_json());
  o.push_back("recent", guards_recent_json(std::nullopt, 100));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> get_route(api::Context& cx, const api::Param<"id">& id) {
  auto meta = project::get_meta(cx.state().root, id.value);
  if (!meta) return std::unexpected(api::error_body(404, meta.error().message));
  // A project with no stored settings is shown as one with empty settings, so the defaults apply.
  json::Value v = guards_view(meta->guards.value_or(pg::Settings{}));
  v.as_object().push_back("recent", guards_recent_json(id.value, 20));
  return v;
}

// The body's ids, trimmed, in the order given (the check reports the first
// problem in that order).
std::vector<std::string> guards_ids(const json::Value& list) {
  // Blank and non-string entries vanish silently: [" a ", 3, ""] becomes ["a"]. The caller must
  // have checked that the value is an array.
  std::vector<std::string> out;
  for (const auto& e : list.as_array())
    if (e.is_string())
      if (std::string t(text::trim(e.as_string())); !t.empty()) out.push_back(std::move(t));
  return out;
}

// Sorting comes first because unique removes only neighbouring repeats: b, a, b becomes a, b.
void guards_sorted(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// A partial update: a key the body lacks keeps its stored value. Changes go to a local copy, so an
// early return leaves the stored project as it was.
Result<json::Value, api::Failure> put_route(api::Context& cx, const api::Param<"id">& id) {
  const auto& req = cx.request();
  auto body = json::read_body<json::Value>(req.headers.get("content-type"), req.body);
  if (!body) return std::unexpected(api::Failure(api::from_body(std::move(body.error()))));
  if (!body->is_object())
    return std::unexpected(api::error_body(422, "Failed to deserialize the JSON body into the target type: expected a map"));
  // Asked before the project is loaded, so an agent gets 403 even for an id that does not exist.
  if (!actor::caller_is_window())
    return std::unexpected(api::error_body(
        403, "a project's guards are the person's to set, in the window (project Settings > Guards); an agent cannot change "
             "them"));
  auto loaded = project::get(cx.state().root, id.value);
  if (!loaded) return std::unexpected(api::error_body(404, loaded.error().message));
  pg::Settings s = loaded->meta.guards.value_or(pg::Settings{});
  for (auto [key, slot] : {std::pair{"seats", &s.seats}, std::pair{"tabs", &s.tabs}}) {
    const json::Value* v = body->find(key);
    if (!v) continue;
    // Null clears the level and brings the default back, unlike a missing key, which keeps the
    // stored level.
    if (v->is_null()) {
      slot->reset();
      continue;
    }
    auto level = v->is_string() ? parse_level(v->as_string()) : std::nullopt;
    if (!level)
      return std::unexpected(api::error_body(400, "'" + (v->is_string() ? v->as_string() : json::write(*v)) +
                                                     "' is not a guard level: minimal, standard or strict"));
    *slot = *level;
  }
  // A given list replaces the stored one and [] empties it; a value that is not an array, null
  // included, is ignored.
  if (const json::Value* v = body->find("off"); v && v->is_array()) s.off = guards_ids(*v);
  if (const json::Value* v = body->find("optIn"); v && v->is_array()) s.opt_in = guards_ids(*v);
  // The merged settings are checked, so a bad stored list can fail a request that only changes a
  // level.
  if (auto problem = check_settings(s)) return std::unexpected(api::error_body(400, *problem));
  guards_sorted(s.off);
  guards_sorted(s.opt_in);
  // Settings equal to the empty ones are stored as absent, which get_route reads back as the same
  // thing.
  if (s == pg::Settings{})
    loaded->meta.guards.reset();
  else
    loaded->meta.guards = s;
  if (auto saved = project::save(cx.state().root, *loaded); !saved)
    return std::unexpected(api::error_body(500, saved.error().message));
  return guards_view(s);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/guards", &list_route);
  routes.get("/api/projects/:id/guards", &get_route);
  routes.put("/api/projects/:id/guards", &put_route);
}

}  // namespace rez::guards

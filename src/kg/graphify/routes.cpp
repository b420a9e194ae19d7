#include "kg/graphify/routes.hpp"

#include <mutex>

#include "base/json/record.hpp"
#include "control/state/state.hpp"
#include "kg/graphify/home.hpp"
#include "kg/graphify/install.hpp"
#include "project/application/application.hpp"
#include "project/application/sources.hpp"
#include "project/projects/projects.hpp"
#include "terminals/shell_install/tickets.hpp"

namespace rez::graphify::routes {

namespace {

using Answer = Result<json::Value, api::Failure>;

api::Failure text_failure(std::string text) { return api::Failure(error_from_text(std::move(text))); }

constexpr std::string_view kAllowed[] = {"extract", "update", "query",        "path",   "explain",
                                         "export",  "tree",   "merge-graphs", "global", "god-nodes"};

// The body of PUT /api/graphify/settings.
struct SettingsPatch {
  std::optional<bool> smallViewPresentation;
  std::optional<bool> askBox;
  static const json::Record<SettingsPatch>& json_record() {
    static const auto r =
        json::record<SettingsPatch>("SettingsPatch",
                                    json::field("smallViewPresentation", &SettingsPatch::smallViewPresentation),
                                    json::field("askBox", &SettingsPatch::askBox))
            .deny_unknown();
    return r;
  }
};

// The body of PUT /api/projects/:id/graphify.
struct SwitchBody {
  bool enabled = false;
  static const json::Record<SwitchBody>& json_record() {
    static const auto r = json::record<SwitchBody>("SwitchBody", json::field("enabled", &SwitchBody::enabled));
    return r;
  }
};

json::Value application_entry(const std::string& name, const Marker& m) {
  json::Object o;
  o.push_back("applicationId", name);
  o.push_back("enabled", m.enabled);
  o.push_back("sources", static_cast<std::uint64_t>(m.sources.size()));
  o.push_back("merged", m.merged.has_value());
  return json::Value(std::move(o));
}

// GET /api/graphify
Answer overview(api::Context&) {
  const fs::path h = home();
  json::Object o;
  o.push_back("status", json::to_value(install::status(h)));
  o.push_back("settings", json::to_value(read_settings(h)));
  json::Array apps;
  for (const auto& [name, m] : list_applications(h)) apps.push_back(application_entry(name, m));
  o.push_back("applications", std::move(apps));
  json::Array allowed;
  for (auto a : kAllowed) allowed.push_back(std::string(a));
  o.push_back("allowed", std::move(allowed));
  o.push_back("notice", std::string(kNotice));
  return json::Value(std::move(o));
}

Answer get_settings(api::Context&) { return json::to_value(read_settings(home())); }

Answer put_settings(api::Context&, const SettingsPatch& patch) {
  const fs::path h = home();
  Settings s = read_settings(h);
  if (patch.smallViewPresentation) s.smallViewPresentation = *patch.smallViewPresentation;
  if (patch.askBox) s.askBox = *patch.askBox;
  if (auto w = write_settings(h, s); !w) return std::unexpected(text_failure(w.error()));
  return json::to_value(s);
}

Answer licences(api::Context&) {
  const fs::path h = home();
  json::Value rec = install::read_install_record(h);
  json::Object o;
  o.push_back("label", "Graphify");
  o.push_back("licence", "Apache-2.0");
  o.push_back("notice", std::string(kNotice));
  o.push_back("page", std::string(kSourcePage));
  const json::Value* g = rec.find("graphify");
  o.push_back("graphify", g ? *g : json::Value());
  const json::Value* p = rec.find("packages");
  o.push_back("packages", p && p->is_array() ? *p : json::Value(json::Array{}));
  return json::Value(std::move(o));
}

Answer install_route(api::Context& cx) {
  if (auto seat = require_human_seat(cx, "installing Graphify"); !seat) return std::unexpected(seat.error());
  const auto probes = shell_install::real_probes();
  auto planned = shell_install::plan_install("graphify", probes.os, probes, std::nullopt, std::nullopt);
  if (!planned) return std::unexpected(text_failure(planned.error()));
  // The plan's own members the window shows beside the ticket.
  const auto plan = install::plan(home(), probes.os != shell_install::kWindows);
  json::Value v = std::move(*planned);
  v.as_object().push_back("needsAdmin", plan.needs_admin);
  v.as_object().push_back("link", json::to_value(*plan.link));
  return v;
}

// ------------------------------------------------------------------ the application document

struct Placement {
  std::vector<project::Meta> metas;
  std::optional<std::string> application;  // none: in no application
};

Result<Placement, std::string> place_project(std::string_view id, const fs::path& root) {
  auto metas = projects::list_meta(root);
  if (!metas) return std::unexpected(metas.error().message);
  Placement p{std::move(*metas), std::nullopt};
  const bool known = std::any_of(p.metas.begin(), p.metas.end(), [&](const auto& m) { return m.id == id; });
  if (!known) return std::unexpected("no such project: " + std::string(id));
  if (auto m = application::membership(p.metas, id)) p.application = m->application_id;
  return p;
}

std::string not_in_application(std::string_view id) {
  return "'" + std::string(id) + "' is not part of an application (mark it, or a project above it, as an application first)";
}

Result<json::Value, std::string> build_application_document(const fs::path& h, const std::vector<project::Meta>& metas,
                                                            const std::string& app) {
  auto marker = read_marker(h, app);
  if (!marker) return std::unexpected(marker.error());
  const Marker m = marker->value_or(Marker{});
  json::Array sources;
  for (const auto& s : application::effective_sources(metas, app)) {
    const std::string key = source_key(SourceRef{s.path, s.project_id, s.source_id});
    const auto rec = m.sources.find(key);
    const SourceState* st = rec == m.sources.end() ? nullptr : &rec->second;
    json::Object e;
    e.push_back("key", key);
    e.push_back("path", s.path);
    e.push_back("exists", s.exists);
    e.push_back("refused", json::Value());
    e.push_back("kind", s.kind);
    e.push_back("origin", s.origin);
    e.push_back("built", st && st->lastBuild.has_value());
    const auto opt_text = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); };
    const auto opt_num = [](const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(); };
    e.push_back("lastBuild", st ? opt_text(st->lastBuild) : json::Value());
    e.push_back("mode", st ? json::Value(st->mode) : json::Value());
    e.push_back("nodes", st ? opt_num(st->nodes) : json::Value());
    e.push_back("edges", st ? opt_num(st->edges) : json::Value());
    e.push_back("freshness", st ? freshness(s.path, st->commit) : std::string("unbuilt"));
    sources.push_back(json::Value(std::move(e)));
  }
  const auto status = install::status(h);
  auto views = list_views(h, app);
  if (!views) return std::unexpected(views.error());
  json::Object o;
  o.push_back("applicationId", app);
  o.push_back("enabled", m.enabled);
  o.push_back("installed", status.installed && status.state == "ok");
  o.push_back("install", json::to_value(status));
  o.push_back("sources", std::move(sources));
  o.push_back("views", std::move(*views));
  o.push_back("running", json::Value());
  o.push_back("lastJob", json::Value());
  o.push_back("settings", json::to_value(read_settings(h)));
  o.push_back("notice", std::string(kNotice));
  return json::Value(std::move(o));
}

Answer show_application(api::Context& cx, const api::Param<"id">& id) {
  auto placed = place_project(id.value, cx.state().root);
  if (!placed) return std::unexpected(text_failure(placed.error()));
  const fs::path h = home();
  if (!placed->application) {
    json::Object o;
    o.push_back("applicationId", json::Value());
    o.push_back("notInApplication", not_in_application(id.value));
    o.push_back("enabled", false);
    o.push_back("installed", install::status(h).state == "ok");
    o.push_back("sources", json::Array{});
    o.push_back("views", json::Array{});
    o.push_back("running", false);
    return json::Value(std::move(o));
  }
  auto doc = build_application_document(h, placed->metas, *placed->application);
  if (!doc) return std::unexpected(text_failure(doc.error()));
  return std::move(*doc);
}

Answer switch_application(api::Context& cx, const SwitchBody& body, const api::Param<"id">& id) {
  auto placed = place_project(id.value, cx.state().root);
  if (!placed) return std::unexpected(text_failure(placed.error()));
  if (!placed->application) return std::unexpected(text_failure("no such application: " + not_in_application(id.value)));
  const std::string& app = *placed->application;
  const fs::path h = home();
  {
    std::lock_guard lk(marker_lock());
    auto m = read_marker(h, app);
    if (!m) return std::unexpected(text_failure(m.error()));
    Marker next = m->value_or(Marker{});
    next.enabled = body.enabled;
    if (auto w = write_marker(h, app, next); !w) return std::unexpected(text_failure(w.error()));
  }
  if (body.enabled) (void)write_project_pointers(h, app, application::members(placed->metas, app));
  else remove_project_pointers(h, app);
  auto doc = build_application_document(h, placed->metas, app);
  if (!doc) return std::unexpected(text_failure(doc.error()));
  return std::move(*doc);
}

}  // namespace

api::ApiError error_from_text(std::string text) {
  const bool missing = text.find("no such") != std::string::npos || text.find("No such file") != std::string::npos;
  return api::ApiError{static_cast<std::uint16_t>(missing ? 404 : 400), std::move(text)};
}

Result<void, api::Failure> require_human_seat(const api::Context& cx, std::string_view what) {
  const auto& a = cx.call().actor;
  if (a.credential == actor::Credential::Person && a.client == "ui") return {};
  return std::unexpected(api::Failure(api::ApiError{
      403, std::string(what) +
               " runs only when a person presses it in the window (the human seat); an agent or a script can read the "
               "command and ask the person"}));
}

void router(api::Routes& routes) {
  shell_install::set_graphify_planner([](const shell_install::Probes& probes) {
    return install::plan(home(), probes.os != shell_install::kWindows);
  });
  routes.get("/api/graphify", &overview);
  routes.get("/api/graphify/settings", &get_settings);
  routes.put("/api/graphify/settings", &put_settings);
  routes.get("/api/graphify/licences", &licences);
  routes.post("/api/graphify/install", &install_route);
  routes.get("/api/projects/:id/graphify", &show_application);
  routes.put("/api/projects/:id/graphify", &switch_application);
  routes.later({"POST /api/projects/:id/graphify/estimate", "POST /api/projects/:id/graphify/build",
                "POST /api/projects/:id/graphify/cancel", "GET /api/projects/:id/graphify/jobs",
                "GET /api/projects/:id/graphify/stats", "GET /api/projects/:id/graphify/god-nodes",
                "GET /api/projects/:id/graphify/knowledge", "GET /api/projects/:id/graphify/knowledge/file",
                "GET /api/projects/:id/graphify/page", "POST /api/projects/:id/graphify/query",
                "POST /api/projects/:id/graphify/path", "POST /api/projects/:id/graphify/explain",
                "GET /api/projects/:id/graphify/ask", "POST /api/projects/:id/graphify/ask",
                "POST /api/projects/:id/graphify/export"},
               "Code-graph tool integration");
}

}  // namespace rez::graphify::routes

#include "seats/catalog/routes.hpp"

#include "seats/catalog/answer.hpp"
#include "seats/loaded/view.hpp"
#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/queries.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/skills/skills.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::catalog {

const json::Record<CatalogQuery>& CatalogQuery::json_record() {
  static const auto r = json::record<CatalogQuery>(
      "CatalogQuery", json::field("kind", &CatalogQuery::kind), json::field("source", &CatalogQuery::source),
      json::field("agent", &CatalogQuery::agent), json::field("cli", &CatalogQuery::cli),
      json::field("q", &CatalogQuery::q), json::field("text", &CatalogQuery::text),
      json::field("loads", &CatalogQuery::loads), json::field("project", &CatalogQuery::project),
      json::field("refresh", &CatalogQuery::refresh));
  return r;
}

namespace {

using Answer = Result<json::Value, api::Failure>;

// 404 for what does not exist (and an unknown project), else 400.
api::Failure refused_routes(std::string sentence) {
  const bool missing = sentence.find("no such") != std::string::npos || sentence.find("not found") != std::string::npos ||
                       sentence.find("unknown project") != std::string::npos;
  return api::error_body(missing ? 404 : 400, std::move(sentence));
}

Result<Filter, api::Failure> filter_routes(const CatalogQuery& q) {
  Filter f;
  f.kind = q.kind;
  f.source = q.source;
  f.agent = q.agent;
  f.cli = q.cli;
  f.q = q.q;
  f.text = q.text;
  if (const auto& l = q.loads) {
    if (*l == "true") f.loads = true;
    else if (*l == "false") f.loads = false;
    else return std::unexpected(refused_routes("loads must be true or false, not '" + *l + "'"));
  }
  f.project = q.project;
  if (auto bad = check_filter(f)) return std::unexpected(refused_routes(*bad));
  return f;
}

std::vector<std::string> bank_skills_routes(const state::ControlPlaneState& st) {
  std::vector<std::string> out;
  if (auto listed = skills::list(skills::shared_bank(st.root)))
    for (const auto& s : *listed) out.push_back(s.slug);
  return out;
}

// The scope of a catalogue: the machine, and the project's repository
// folder when a project id is given.
Result<CatalogEnv, std::string> env_for_routes(const state::ControlPlaneState& st, const std::optional<std::string>& id) {
  std::optional<fs::path> folder;
  if (id && !text::trim(*id).empty()) {
    auto p = api::Project::resolve_in(st, *id);
    if (!p) {
      std::string why = "no such project";
      if (const auto* e = std::get_if<api::ApiError>(&p.error().form())) why = e->message;
      return std::unexpected("unknown project '" + *id + "': " + why);
    }
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      const auto* v = p->meta.is_object() ? p->meta.find(key) : nullptr;
      return v && v->is_string() ? std::optional(v->as_string()) : std::nullopt;
    };
    if (auto repo = resolve::project_repo_path(text_of("repo"), text_of("workingDir"), p->id)) folder = fs::path(*repo);
  }
  return env_of(st.root, folder);
}

Result<std::shared_ptr<const Catalogue>, api::Failure> catalogue_routes(api::Context& cx,
                                                                        const std::optional<std::string>& project,
                                                                        bool force) {
  auto env = env_for_routes(cx.state(), project);
  if (!env) return std::unexpected(refused_routes(env.error()));
  return scan_cached(*env, [&] { return bank_skills_routes(cx.state()); }, force);
}

Answer list_catalog(api::Context& cx, const CatalogQuery& q) {
  auto f = filter_routes(q);
  if (!f) return std::unexpected(f.error());
  auto c = catalogue_routes(cx, f->project, env::is_truthy(q.refresh));
  if (!c) return std::unexpected(c.error());
  return answer(**c, *f);
}

Answer catalog_cost(api::Context& cx, const CatalogQuery& q) {
  auto f = filter_routes(q);
  if (!f) return std::unexpected(f.error());
  auto c = catalogue_routes(cx, f->project, env::is_truthy(q.refresh));
  if (!c) return std::unexpected(c.error());
  std::vector<const CatalogItem*> kept;
  std::uint64_t at_start = 0;
  for (const auto& item : (*c)->items)
    if (item_matches(*f, item)) {
      kept.push_back(&item);
      if (item.loads && item.tokens) at_start += *item.tokens;
    }
  json::Object o;
  o.push_back("totals", totals(kept));
  o.push_back("count", kept.size());
  o.push_back("atStartTokens", at_start);
  o.push_back("scannedAt", (*c)->scanned_at);
  o.push_back("project", (*c)->project ? json::Value(*(*c)->project) : json::Value(nullptr));
  return json::Value(std::move(o));
}

Answer refresh_catalog(api::Context& cx, const api::ProjectQuery& q) {
  auto c = catalogue_routes(cx, q.project, true);
  if (!c) return std::unexpected(c.error());
  json::Object o;
  o.push_back("ok", true);
  o.push_back("count", (*c)->items.size());
  o.push_back("scannedAt", (*c)->scanned_at);
  return json::Value(std::move(o));
}

Answer catalog_item(api::Context& cx, const api::ProjectQuery& q, const api::Param<"id">& id) {
  auto c = catalogue_routes(cx, q.project, false);
  if (!c) return std::unexpected(c.error());
  for (const auto& item : (*c)->items)
    if (item.id == id.value) {
      json::Array sessions;
      for (auto& s : loaded::loaded_in(item)) sessions.emplace_back(std::move(s));
      return json::Value(json::Object{{"item", json::to_value(item)}, {"loadedIn", json::Value(std::move(sessions))}});
    }
  return std::unexpected(refused_routes("no such catalogue item '" + id.value + "'"));
}

Answer loaded_sessions(api::Context& cx) {
  json::Array rows;
  for (auto& s : loaded::list_sessions(loaded::catalog_loaded_dir(cx.state().root))) rows.push_back(std::move(s));
  return json::Value(json::Object{{"sessions", json::Value(std::move(rows))}});
}

Answer store_loaded(api::Context& cx, const loaded::Report& report, const api::Param<"session">& session) {
  auto ok = loaded::write_report(loaded::catalog_loaded_dir(cx.state().root), session.value, report);
  if (!ok) return std::unexpected(refused_routes(ok.error().message));
  return std::move(*ok);
}

Answer loaded_view(api::Context& cx, const api::ProjectQuery& q, const api::Param<"session">& session) {
  auto report = loaded::read_report(loaded::catalog_loaded_dir(cx.state().root), session.value);
  if (!report) return std::unexpected(refused_routes(report.error().message));
  std::shared_ptr<const Catalogue> c;
  if (const auto& asked = q.project) {
    auto got = catalogue_routes(cx, asked, false);
    if (!got) return std::unexpected(got.error());
    c = *got;
  } else {
    auto env = env_for_routes(cx.state(), report->project);
    if (!env) env = env_for_routes(cx.state(), std::nullopt);
    if (!env) return std::unexpected(refused_routes(env.error()));
    c = scan_cached(*env, [&] { return bank_skills_routes(cx.state()); }, false);
  }
  return loaded::view(*report, c->items);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/catalog", &list_catalog);
  routes.get("/api/catalog/cost", &catalog_cost);
  routes.post("/api/catalog/refresh", &refresh_catalog);
  routes.get("/api/catalog/item/:id", &catalog_item);
  routes.get("/api/catalog/loaded", &loaded_sessions);
  routes.put("/api/catalog/loaded/:session", &store_loaded);
  routes.get("/api/catalog/loaded/:session", &loaded_view);
}

}  // namespace rez::catalog

REZ_QUERY_RECORD(rez::catalog::CatalogQuery);

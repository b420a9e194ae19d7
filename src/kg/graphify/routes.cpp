/*
 * Answers Graphify's HTTP routes: install and settings, the application's switch, builds,
 * questions, exports and the graph page. A project route turns the project id into its application
 * through place_project or a helper built on it, then works on that application's graphs, jobs or
 * marker and packs the outcome into a JSON object. Helpers return plain Result errors, which the
 * handlers turn into an api::Failure, mostly through text_failure. Nothing is kept here between
 * requests: state lives in the home folder's files and the job registry, and the marker is changed
 * under marker_lock. router binds the handlers to their paths.
 */
#include "kg/graphify/routes.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "net/http/http.hpp"
#include "control/state/state.hpp"
#include "kg/graphify/home.hpp"
#include "kg/graphify/ask.hpp"
#include "kg/graphify/ask_box.hpp"
#include "ai/sidecall/sidecall.hpp"
#include "kg/graphify/estimate.hpp"
#include "kg/graphify/queries.hpp"
#include "kg/graphify/read.hpp"
#include "kg/graphify/serve.hpp"
#include "kg/graphify/install.hpp"
#include "kg/graphify/jobs.hpp"
#include "ai/spend/caps.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/application/application.hpp"
#include "project/application/sources.hpp"
#include "project/application/source_change.hpp"
#include "project/projects/projects.hpp"
#include "terminals/shell_install/tickets.hpp"

namespace rez::graphify::routes {

namespace {

using Answer = Result<json::Value, api::Failure>;

// Passes on the text alone, without a status. Handlers that need a particular one (400, 403, 422,
// 503) call api::error_body with the number instead.
api::Failure text_failure(std::string text) { return error_from_text(std::move(text)); }
api::Failure text_failure(Error e) { return text_failure(std::move(e.message)); }

// Reported as `allowed` by GET /api/graphify. The verbs the handlers below hand on, such as query,
// explain or tree, are literals in the code and are not taken from a request.
constexpr std::string_view kAllowed[] = {"extract", "update", "query",        "path",   "explain",
                                         "export",  "tree",   "merge-graphs", "global", "god-nodes"};

// The body of PUT /api/graphify/settings.
struct SettingsPatch {
  // Optional members tell "not sent" from "sent as false", so a patch can switch one setting off
  // and leave the other as it was.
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
    static const auto r =
        json::record<SwitchBody>("EnableBody", json::field("enabled", &SwitchBody::enabled)).deny_unknown();
    return r;
  }
};

// The body of POST /api/projects/:id/graphify/build; an empty body is a
// code-only build.
struct BuildBody {
  // Left empty when the body names no mode, in which case build_route keeps its own "code-only".
  // `confirm` has an effect only for a semantic build whose estimate asks for it, and then only
  // from the window.
  std::optional<std::string> mode;
  bool confirm = false;
  bool deep = false;
  static const json::Record<BuildBody>& json_record() {
    static const auto r = json::record<BuildBody>("BuildBody", json::field("mode", &BuildBody::mode).defaulted(),
                                                  json::field("confirm", &BuildBody::confirm).defaulted(),
                                                  json::field("deep", &BuildBody::deep).defaulted());
    return r;
  }
};

// A summary for the list of applications: the sources are counted, not listed, and `merged` is
// reduced to whether there is a merged graph. build_application_document gives the full picture.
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
  // The patch is laid over the stored settings, so {"askBox": false} leaves smallViewPresentation
  // alone. The answer is the whole merged record, and it is given only after the write succeeded.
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
  // Null when the install record has no such entry. `packages` falls back to an empty array
  // instead, also when the record holds something other than an array there, so a reader can loop
  // over it without a test.
  o.push_back("graphify", g ? *g : json::Value());
  const json::Value* p = rec.find("packages");
  o.push_back("packages", p && p->is_array() ? *p : json::Value(json::Array{}));
  return json::Value(std::move(o));
}

// Answers with a plan and runs no installation itself. The human seat is checked before anything
// is planned, so an agent or a script gets the 403 and no ticket.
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

// Separates two cases the callers treat differently: an unknown project is an error, while a known
// project outside any application is a success with `application` empty. The metas go back with
// the answer, so members and sources can be worked out from the same reading of the projects.
Result<Placement> place_project(std::string_view id, const fs::path& root) {
  auto metas = projects::list_meta(root);
  if (!metas) return std::unexpected(metas.error());
  Placement p{std::move(*metas), std::nullopt};
  // Tested on p.metas because `metas` has been moved from by now.
  const bool known = std::any_of(p.metas.begin(), p.metas.end(), [&](const auto& m) { return m.id == id; });
  if (!known) return fail("no such project: " + std::string(id));
  if (auto m = application::membership(p.metas, id)) p.application = m->application_id;
  return p;
}

// One text for two uses: show_application sends it as a field of a normal answer, while the other
// routes put "no such application: " before it and send it as an error.
std::string not_in_application(std::string_view id) {
  return "'" + std::string(id) + "' is not part of an application (mark it, or a project above it, as an application first)";
}

// Why the folder may not be scanned, when its canonical path resolves: null
// for a folder the check allows and for one that cannot be resolved.
json::Value folder_refusal(const std::string& path) {
  std::error_code ec;
  // The canonical path has its links resolved, so the check judges the folder a link leads to and
  // not the link's own place.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return json::Value();
  auto why = application::check_folder_allowed(canonical);
  return why ? json::Value(*why) : json::Value();
}

// Joins two views of the sources: what the projects have now (effective_sources) and what the
// marker recorded of earlier builds, matched by source_key. The list follows the projects, so a
// source without a record still appears, as "unbuilt", and a record whose source is gone does not.
Result<json::Value> build_application_document(const fs::path& h, const std::vector<project::Meta>& metas,
                                                            const std::string& app) {
  auto marker = read_marker(h, app);
  if (!marker) return std::unexpected(marker.error());
  // An application without a marker yet is treated as one with a default Marker, not as an error.
  // `st` below points into this copy, which lives until the function returns.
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
    e.push_back("refused", folder_refusal(s.path));
    e.push_back("kind", s.kind);
    e.push_back("origin", s.origin);
    // A record alone is not enough; it must hold a build time. A source can therefore have a
    // `mode` here and still say `built` false.
    e.push_back("built", st && st->lastBuild.has_value());
    const auto opt_text = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); };
    const auto opt_num = [](const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(); };
    e.push_back("lastBuild", st ? opt_text(st->lastBuild) : json::Value());
    e.push_back("mode", st ? json::Value(st->mode) : json::Value());
    e.push_back("nodes", st ? opt_num(st->nodes) : json::Value());
    e.push_back("edges", st ? opt_num(st->edges) : json::Value());
    // Freshness needs the commit kept in the record, so without a record the word is given
    // directly.
    e.push_back("freshness", st ? freshness(s.path, st->commit) : std::string("unbuilt"));
    sources.push_back(json::Value(std::move(e)));
  }
  const auto status = install::status(h);
  auto views = list_views(h, app);
  if (!views) return std::unexpected(views.error());
  json::Object o;
  o.push_back("applicationId", app);
  o.push_back("enabled", m.enabled);
  // Both must hold: an installation that is present but in another state than "ok" counts as not
  // installed. The whole status goes out next to it, so the window can show why.
  o.push_back("installed", status.installed && status.state == "ok");
  o.push_back("install", json::to_value(status));
  o.push_back("sources", std::move(sources));
  o.push_back("views", std::move(*views));
  const auto jobs = jobs::jobs_of(app);
  json::Value running, last;
  // Jobs come in starting order, so the search from the back meets the newest running one first.
  // `lastJob` is the newest whatever its state, which means both fields can show the same job
  // while it runs.
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
    if (it->state == "running") {
      running = json::to_value(*it);
      break;
    }
  }
  if (!jobs.empty()) last = json::to_value(jobs.back());
  o.push_back("running", std::move(running));
  o.push_back("lastJob", std::move(last));
  o.push_back("settings", json::to_value(read_settings(h)));
  o.push_back("notice", std::string(kNotice));
  return json::Value(std::move(o));
}

Answer show_application(api::Context& cx, const api::Param<"id">& id) {
  auto placed = place_project(id.value, cx.state().root);
  if (!placed) return std::unexpected(text_failure(placed.error()));
  const fs::path h = home();
  // Being outside an application is an ordinary answer on this route, with the reason in
  // notInApplication and empty lists. The routes that go through application_placement treat the
  // same case as an error.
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
    // Reading, changing and writing form one step under the lock. Builds update the marker too,
    // and a write between the read and the write here would be lost. Only `enabled` is changed;
    // the recorded sources go back as they were read. The lock is released before the pointer
    // files are touched.
    std::lock_guard lk(marker_lock());
    auto m = read_marker(h, app);
    if (!m) return std::unexpected(text_failure(m.error()));
    Marker next = m->value_or(Marker{});
    next.enabled = body.enabled;
    if (auto w = write_marker(h, app, next); !w) return std::unexpected(text_failure(w.error()));
  }
  // Runs once the marker is stored, so a failed marker write leaves the pointer files alone. The
  // result of writing them is dropped: the switch has already taken effect and is not undone for
  // it.
  if (body.enabled) (void)write_project_pointers(h, app, application::members(placed->metas, app));
  else remove_project_pointers(h, app);
  // Built after the change, and it reads the marker again, so the answer shows the stored state
  // and not the requested one.
  auto doc = build_application_document(h, placed->metas, app);
  if (!doc) return std::unexpected(text_failure(doc.error()));
  return std::move(*doc);
}

// ------------------------------------------------------------------ builds

// The project's application, or the 404 texts.
Result<Placement> application_placement(std::string_view id, const fs::path& root) {
  auto placed = place_project(id, root);
  if (!placed) return placed;
  // After this the callers may dereference placed->application without a test of their own, which
  // they all do.
  if (!placed->application) return fail("no such application: " + not_in_application(id));
  return placed;
}

// Keeps the sources' order and leaves out folders that are not there. The estimate route and the
// semantic build both count documents over this list, so they reach their figures in the same way.
std::vector<std::string> existing_folders(const std::vector<application::EffectiveSource>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    if (s.exists) out.push_back(s.path);
  }
  return out;
}

// For amounts in messages: 10.5 becomes "10.50". snprintf keeps to the buffer, cutting a longer
// number short.
std::string two_decimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

Answer estimate_route(api::Context& cx, const api::Param<"id">& id) {
  auto placed = application_placement(id.value, cx.state().root);
  if (!placed) return std::unexpected(text_failure(placed.error()));
  const auto sources = application::effective_sources(placed->metas, *placed->application);
  json::Object o;
  o.push_back("applicationId", *placed->application);
  // The same calculation as build_route makes for a semantic build, but nothing is started, and
  // neither the switch nor the spending caps are looked at.
  o.push_back("estimate", estimate::semantic_estimate(estimate::count_documents(existing_folders(sources)),
                                                      estimate::light_model()));
  return json::Value(std::move(o));
}

// The checks run in a fixed order: body, application, switch, sources, then for a semantic build
// the estimate, the owner's confirmation, the caps and last the grant. A request turned down at
// any of these has started no job, and the gateway grant is not asked for until the estimate and
// the caps let the pass through. The return type is a whole response because two of the outcomes
// need a status of their own, 409 and 202.
Result<http::Response, api::Failure> build_route(api::Context& cx, const api::Param<"id">& id) {
  std::string mode = "code-only";
  bool confirm = false, deep = false;
  const std::string& raw = cx.request().body;
  // The raw body is read here because an empty one is allowed. Text of nothing but blanks and line
  // breaks skips the parser and leaves the defaults standing.
  if (raw.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto body = json::read<BuildBody>(raw);
    if (!body) return std::unexpected(api::error_body(422, body.error().text()));
    if (const auto& t = body->mode) {
      const auto parsed = parse_mode(*t);
      if (!parsed) return std::unexpected(api::error_body(400, "mode is code-only, update or semantic"));
      // Storing the word that belongs to the parsed mode gives the comparison with "semantic" and
      // the job one spelling to rely on.
      mode = std::string(mode_word(*parsed));
    }
    confirm = body->confirm;
    deep = body->deep;
  }
  auto placed = application_placement(id.value, cx.state().root);
  if (!placed) return std::unexpected(text_failure(placed.error()));
  const std::string& app = *placed->application;
  const fs::path h = home();
  auto marker = read_marker(h, app);
  if (!marker) return std::unexpected(text_failure(marker.error()));
  // Two cases share this answer: no marker at all, and a marker that is switched off.
  if (!*marker || !(*marker)->enabled) {
    return std::unexpected(text_failure("Graphify is not switched on for application '" + app + "' (PUT /api/projects/" +
                                        app + "/graphify {enabled: true} first)"));
  }
  const auto sources = application::effective_sources(placed->metas, app);
  // Looks only at whether the list is empty. Sources whose folders are missing still pass;
  // start_job has its own error for when none of the folders exists.
  if (sources.empty()) {
    return std::unexpected(text_failure("application '" + app +
                                        "' has no sources: give a member project a repository, or link a folder or a "
                                        "GitHub repository"));
  }
  // Both stay empty for code-only and update builds, so their answer carries a null estimate and
  // the job gets no semantic pass.
  json::Value estimate_value;
  std::optional<runner::SemanticPass> semantic;
  if (mode == "semantic") {
    const std::string model = estimate::light_model();
    estimate_value = estimate::semantic_estimate(estimate::count_documents(existing_folders(sources)), model);
    // The amount is for the messages; which way the code goes depends on the estimate's `decision`
    // word. If "usd" is not a number, the 0 stays.
    double usd = 0;
    (void)estimate_value.find("usd")->get_f64(usd);
    const std::string decision = estimate_value.find("decision")->as_string();
    if (decision == "refuse") {
      return std::unexpected(text_failure("the semantic pass is estimated at " + two_decimals(usd) +
                                          " USD, above the 10 USD limit: it is refused. The code-only graph is free"));
    }
    // The flag alone is not enough: an agent that sends confirm: true for a pass estimated at 3.50
    // USD gets the same 409 as a caller who sent none. The same request from the window goes on to
    // the caps.
    if (decision == "ask" && !(confirm && actor::is_window(cx.call().actor))) {
      json::Object o;
      o.push_back("error", "the semantic pass is estimated at " + two_decimals(usd) +
                               " USD, above 2 USD: the owner confirms it in the window");
      o.push_back("needsConfirmation", true);
      o.push_back("estimate", estimate_value);
      // Sent as a response and not as a failure, since the body carries more than an error text:
      // needsConfirmation tells the window to ask the owner, and the estimate is what it shows.
      return http::Response::json_text(409, json::write(json::Value(std::move(o))));
    }
    // Three outcomes: the check itself failed, a cap is reached and its message is the reason, or
    // the inner optional is empty and the pass may go on. A confirmation by the owner does not
    // skip this.
    auto caps = spend::check_caps(std::nullopt, std::nullopt, spend::today());
    if (!caps) return std::unexpected(text_failure(caps.error().message));
    if (*caps) return std::unexpected(text_failure("the semantic pass does not start: " + (*caps)->message));
    auto grant = estimate::gateway_grant(app, model);
    if (!grant) return std::unexpected(text_failure(grant.error()));
    semantic = std::move(*grant);
  }
  jobs::JobRequest req;
  req.application = app;
  // Each effective source goes in as enabled, also one whose folder is missing; existing_folders
  // narrows the estimate only.
  for (const auto& s : sources) req.sources.push_back(jobs::BuildSource{SourceRef{s.path, s.project_id, s.source_id}, true});
  req.by = cx.call().actor.client;
  req.members = application::members(placed->metas, app);
  req.semantic = std::move(semantic);
  req.mode = mode;
  req.deep = deep;
  req.scope = runner::scope_default();
  // Returns as soon as the build thread is started, or with an error when, for example, a job of
  // this application is already running. The 202 carries the job as it stood at the start; its
  // progress is read through the jobs route.
  auto job = jobs::start_job(h, std::move(req));
  if (!job) return std::unexpected(text_failure(job.error()));
  json::Object o;
  o.push_back("job", json::to_value(*job));
  o.push_back("estimate", std::move(estimate_value));
  return http::Response::json_text(202, json::write(json::Value(std::move(o))));
}

Answer cancel_route(api::Context& cx, const api::Param<"id">& id) {
  auto placed = application_placement(id.value, cx.state().root);
  if (!placed) return std::unexpected(text_failure(placed.error()));
  json::Object o;
  o.push_back("applicationId", *placed->application);
  // Raises the stop flag and does not wait, so the job may still show as running just after this
  // answer. With no running job the answer is false, not an error.
  o.push_back("cancelled", jobs::cancel(*placed->application));
  return json::Value(std::move(o));
}

Answer jobs_route(api::Context& cx, const api::Param<"id">& id) {
  auto placed = application_placement(id.value, cx.state().root);
  if (!placed) return std::unexpected(text_failure(placed.error()));
  const std::string& app = *placed->application;
  json::Array list;
  for (const auto& j : jobs::jobs_of(app)) list.push_back(json::to_value(j));
  // The list is in starting order, so its back is the newest job. It is copied here because the
  // list is moved into the answer just below.
  json::Value last = list.empty() ? json::Value() : list.back();
  json::Object o;
  o.push_back("applicationId", app);
  o.push_back("jobs", std::move(list));
  o.push_back("last", std::move(last));
  // The jobs come from this process's registry, the journal from the file in the home folder, so
  // runs from before a restart can be seen only in the journal.
  o.push_back("journal", jobs::read_journal(home(), app));
  return json::Value(std::move(o));
}

// ------------------------------------------------------------------ reading

struct QueryBody {
  std::string question;
  std::optional<std::string> scope;
  std::optional<std::int64_t> budget;
  bool dfs = false;
  static const json::Record<QueryBody>& json_record() {
    static const auto r = json::record<QueryBody>(
        "QueryBody", json::field("question", &QueryBody::question), json::field("scope", &QueryBody::scope),
        json::field("budget", &QueryBody::budget), json::field("dfs", &QueryBody::dfs).defaulted());
    return r;
  }
};

struct PathBody {
  std::string from;
  std::string to;
  std::optional<std::string> scope;
  static const json::Record<PathBody>& json_record() {
    static const auto r = json::record<PathBody>("PathBody", json::field("from", &PathBody::from),
                                                 json::field("to", &PathBody::to), json::field("scope", &PathBody::scope));
    return r;
  }
};

struct ExplainBody {
  std::string node;
  std::optional<std::string> scope;
  bool all = false;
  static const json::Record<ExplainBody>& json_record() {
    static const auto r = json::record<ExplainBody>("ExplainBody", json::field("node", &ExplainBody::node),
                                                    json::field("scope", &ExplainBody::scope),
                                                    json::field("all", &ExplainBody::all).defaulted());
    return r;
  }
};

struct ExportBody {
  std::string kind;
  std::optional<std::string> scope;
  static const json::Record<ExportBody>& json_record() {
    static const auto r = json::record<ExportBody>("ExportBody", json::field("kind", &ExportBody::kind),
                                                   json::field("scope", &ExportBody::scope));
    return r;
  }
};

// A text field of the query; an empty one counts as absent.
std::optional<std::string> given_param(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The usual first step of the reading routes. It returns the name by value, as the placement it
// comes from ends with this call, and the error is already an api::Failure that the handlers pass
// on unchanged.
Result<std::string, api::Failure> app_of(api::Context& cx, const std::string& id) {
  auto placed = application_placement(id, cx.state().root);
  if (!placed) return std::unexpected(text_failure(placed.error()));
  return *placed->application;
}

Answer stats_route(api::Context& cx, const GraphifyQuery& q, const api::Param<"id">& id) {
  auto app = app_of(cx, id.value);
  if (!app) return std::unexpected(app.error());
  const fs::path h = home();
  auto g = resolve_graph(h, *app, given_param(q.scope));
  if (!g) return std::unexpected(text_failure(g.error()));
  auto stats = read::graph_stats(g->graph);
  if (!stats) return std::unexpected(text_failure(stats.error()));
  auto views = list_views(h, *app);
  if (!views) return std::unexpected(text_failure(views.error()));
  json::Object o;
  o.push_back("applicationId", *app);
  // The scope that resolve_graph settled on, not the one asked for, so a caller who sent none
  // learns which graph the numbers belong to.
  o.push_back("scope", g->scope);
  o.push_back("stats", std::move(*stats));
  o.push_back("views", std::move(*views));
  return json::Value(std::move(o));
}

Answer god_nodes_route(api::Context& cx, const GraphifyQuery& q, const api::Param<"id">& id) {
  auto app = app_of(cx, id.value);
  if (!app) return std::unexpected(app.error());
  // Any larger count is the most the route gives (50).
  std::optional<std::int64_t> top;
  // The limit is applied before the conversion: 18446744073709551615 becomes 50, where a plain
  // cast to a signed number would give -1. A count of 0 is handed on as it is, and with no count
  // `top` stays empty and the choice is left to god_nodes.
  if (q.top) top = static_cast<std::int64_t>(std::min<std::uint64_t>(*q.top, 50));
  auto v = ask::god_nodes(home(), *app, given_param(q.scope), top);
  if (!v) return std::unexpected(text_failure(v.error()));
  return std::move(*v);
}

Answer knowledge_route(api::Context& cx, const GraphifyQuery& q, const api::Param<"id">& id) {
  auto app = app_of(cx, id.value);
  if (!app) return std::unexpected(app.error());
  auto g = resolve_graph(home(), *app, given_param(q.scope));
  if (!g) return std::unexpected(text_failure(g.error()));
  auto list = read::knowledge_list(*g);
  if (!list) return std::unexpected(text_failure(list.error()));
  return std::move(*list);
}

Answer knowledge_file_route(api::Context& cx, const GraphifyQuery& q, const api::Param<"id">& id) {
  auto app = app_of(cx, id.value);
  if (!app) return std::unexpected(app.error());
  auto g = resolve_graph(home(), *app, given_param(q.scope));
  if (!g) return std::unexpected(text_failure(g.error()));
  auto rel = given_param(q.rel);
  // An empty rel ends here too, since given_param has already turned it into an absent one. The
  // checks on the name itself are in read::knowledge_file.
  if (!rel) return std::unexpected(text_failure("rel is the file's name in the knowledge list"));
  auto text = read::knowledge_file(*g, *rel);
  if (!text) return std::unexpected(text_failure(text.error()));
  return json::Value(json::Object{{"rel", *rel}, {"text", std::move(*text)}});
}

// The common end of the query, path and explain routes, which differ only in the verb, its
// arguments and its options.
Answer question_answer(Result<ask::QueryAnswer> a) {
  if (!a) return std::unexpected(text_failure(a.error()));
  return json::to_value(*a);
}

Answer query_route(api::Context& cx, const QueryBody& b, const api::Param<"id">& id) {
  auto app = app_of(cx, id.value);
  if (!app) return std::unexpected(app.error());
  return question_answer(ask::run_question(home(), *app, b.scope, "query", {b.question}, ask::query_options(b.budget, b.dfs)));
}

Answer path_route(api::Context& cx, const PathBody& b, const api::Param<"id">& id) {
  auto app = app_of(cx, id.value);
  if (!app) return std::unexpected(app.error());
  // The order of the two names matters: they are handed on as plain arguments, start first.
  return question_answer(ask::run_question(home(), *app, b.scope, "path", {b.from, b.to}, {}));
}

Answer explain_route(api::Context& cx, const ExplainBody& b, const api::Param<"id">& id) {
  auto app = app_of(cx, id.value);
  if (!app) return std::unexpected(app.error());
  std::vector<std::string> options;
  if (b.all) options.emplace_back("--all");
  return question_answer(ask::run_question(home(), *app, b.scope, "explain", {b.node}, options));
}

Answer ask_history_route(api::Context& cx, const api::Param<"id">& id) {
  auto app = app_of(cx, id.value);
  if (!app) return std::unexpected(app.error());
  const fs::path h = home();
  json::Array history;
  for (const auto& a : ask::read_history(h, *app)) history.push_back(json::to_value(a));
  json::Object o;
  o.push_back("applicationId", *app);
  o.push_back("history", std::move(history));
  // Sent along for the window; the history is given whether the ask box is on or off.
  o.push_back("askBox", read_settings(h).askBox);
  return json::Value(std::move(o));
}

// Runs the command within the request and answers when it has ended, unlike a build, which goes to
// a job thread. `made` is the file the kind should leave in the view's folder, relative to that
// folder.
Answer export_route(api::Context& cx, const ExportBody& b, const api::Param<"id">& id) {
  auto app = app_of(cx, id.value);
  if (!app) return std::unexpected(app.error());
  const fs::path h = home();
  auto g = resolve_graph(h, *app, b.scope);
  if (!g) return std::unexpected(text_failure(g.error()));
  const std::string graph = g->graph.string();
  std::vector<std::string> args;
  std::string made;
  // The comma joins both assignments into one statement, which lets the else-if chain stand
  // without braces. The wiki command takes no --output; the other two name their file in full.
  if (b.kind == "wiki") args = {"export", "wiki", "--graph", graph}, made = "wiki/index.md";
  else if (b.kind == "tree") args = {"tree", "--graph", graph, "--output", (g->dir / "GRAPH_TREE.html").string()}, made = "GRAPH_TREE.html";
  else if (b.kind == "callflow")
    args = {"export", "callflow-html", "--graph", graph, "--output", (g->dir / "callflow.html").string()}, made = "callflow.html";
  else return std::unexpected(text_failure("kind is wiki, tree or callflow"));
  runner::RunSpec spec;
  spec.args = args;
  spec.cwd = g->dir;
  spec.application = *app;
  // The most an export may take, five minutes; the caller waits that long at worst for the
  // command.
  spec.limit = std::chrono::seconds(300);
  spec.scope = runner::scope_default();
  auto out = runner::run_command(h, spec, nullptr, nullptr);
  if (!out) return std::unexpected(text_failure(out.error()));
  json::Object rec;
  rec.push_back("at", time::now_rfc3339());
  rec.push_back("verb", args.front());
  rec.push_back("scope", g->scope);
  rec.push_back("exit", out->exit);
  rec.push_back("ms", out->ms);
  rec.push_back("scopeUnit", out->scope ? json::Value(*out->scope) : json::Value());
  // Written before the exit code is judged, so a failed export is in the journal as well. A
  // command that run_command could not carry out has returned above and leaves no entry.
  jobs::append_journal(h, *app, json::Value(std::move(rec)));
  if (out->exit != 0) {
    return std::unexpected(text_failure("graphify " + args.front() + " exited with " + std::to_string(out->exit) + ": " +
                                        out->last_line()));
  }
  json::Array tail;
  // The last four lines of output. With 10 lines it starts at index 6; with 3 it starts at 0,
  // since subtracting 4 from an unsigned 3 would wrap around to a huge index.
  for (std::size_t i = out->tail.size() > 4 ? out->tail.size() - 4 : 0; i < out->tail.size(); ++i) tail.push_back(out->tail[i]);
  std::error_code ec;
  json::Object o;
  o.push_back("ok", true);
  o.push_back("kind", b.kind);
  o.push_back("scope", g->scope);
  o.push_back("made", made);
  // Exit code 0 gives `ok`, but whether the file is really there is looked up separately.
  o.push_back("exists", fs::exists(g->dir / made, ec));
  o.push_back("tail", std::move(tail));
  return json::Value(std::move(o));
}

struct AskBody {
  std::string question;
  std::optional<std::string> scope;
  static const json::Record<AskBody>& json_record() {
    static const auto r = json::record<AskBody>("AskBody", json::field("question", &AskBody::question),
                                                json::field("scope", &AskBody::scope))
                              .deny_unknown();
    return r;
  }
};

// POST /api/projects/:id/graphify/ask: every failure of the ask is a 400.
Answer ask_route(api::Context& cx, const AskBody& b, const api::Param<"id">& id) {
  auto app = app_of(cx, id.value);
  // An unknown project or a missing application keeps the error app_of made; the 400 is for
  // failures of the ask itself.
  if (!app) return std::unexpected(app.error());
  const std::string model = sidecall::light_tier_model(cx.state().root).first;
  auto asked = ask::ask_graph(home(), *app, b.scope, b.question, model);
  if (!asked) return std::unexpected(api::error_body(400, asked.error().message));
  return json::to_value(*asked);
}

// GET /api/projects/:id/graphify/page: where the sandboxed frame loads the page from.
Answer page_route(api::Context& cx, const GraphifyQuery& q, const api::Param<"id">& id) {
  const std::string file = given_param(q.file).value_or("graph.html");
  // The name becomes part of both a disk path and the address, so it must be one of these three.
  // The test comes first, before any project is looked up.
  if (file != "graph.html" && file != "GRAPH_TREE.html" && file != "callflow.html") {
    return std::unexpected(api::error_body(400, "file is graph.html, GRAPH_TREE.html or callflow.html"));
  }
  auto app = app_of(cx, id.value);
  if (!app) return std::unexpected(app.error());
  const fs::path h = home();
  auto g = resolve_graph(h, *app, given_param(q.scope));
  if (!g) return std::unexpected(text_failure(g.error()));
  // The address needs the port and token of the page listener, so it has to be running before the
  // url is put together.
  auto listening = serve::ensure_listening();
  if (!listening) return std::unexpected(api::error_body(503, listening.error().message));
  std::error_code ec;
  // A page not built yet is no error: the address is given all the same, and `exists` lets the
  // window say so.
  const bool exists = fs::exists(g->dir / file, ec);
  // The kept library, fetched once when a built page names its hash; a page
  // without it is still served, with the CDN's address (its failure waits
  // out its pause and is not the page's).
  static_cast<void>(serve::ensure_library(h, *app));
  // Looked up after ensure_library, so a file fetched a moment ago already counts as local.
  const bool library = fs::is_regular_file(h / "vendor" / std::string(serve::kLibraryName), ec);
  std::string url = "http://127.0.0.1:" + std::to_string(listening->port) + "/g/" + listening->token + "/" + *app + "/" +
                    g->scope + "/" + file;
  // Exactly "1" asks for the small layout; "true" or an absent field does not. The theme is read
  // the same way: anything but "light", also nothing, becomes dark.
  const bool small = q.small == "1";
  url += std::string("?theme=") + (q.theme == "light" ? "light" : "dark") + "&small=" + (small ? "1" : "0");
  json::Object o;
  o.push_back("url", std::move(url));
  // With allow-scripts alone the page's scripts run, but the frame gets an opaque origin and
  // cannot reach into the window's own document or storage.
  o.push_back("sandbox", "allow-scripts");
  o.push_back("exists", exists);
  // Needs the request and the setting together. With small=1 and the setting off, the url still
  // says small=1 while this is false.
  o.push_back("smallLayout", small && read_settings(h).smallViewPresentation);
  o.push_back("libraryLocal", library);
  o.push_back("notice", std::string(kNotice));
  return json::Value(std::move(o));
}

}  // namespace

api::Failure error_from_text(std::string text) { return api::error_body(std::move(text)); }

// An empty success means go on; otherwise the caller must return the error it gets. `what` opens
// the sentence, as in "installing Graphify runs only when ...". build_route tests the window
// directly instead, because its refusal is a 409 with the estimate.
Result<void, api::Failure> require_human_seat(const api::Context& cx, std::string_view what) {
  if (actor::is_window(cx.call().actor)) return {};
  return std::unexpected(api::error_body(403, std::string(what) +
               " runs only when a person presses it in the window (the human seat); an agent or a script can read the "
               "command and ask the person"));
}

void router(api::Routes& routes) {
  // Gives shell_install a way to plan Graphify. home() is called inside the lambda, so the folder
  // is looked up at each planning and not fixed when the routes are set up.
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
  routes.post("/api/projects/:id/graphify/estimate", &estimate_route);
  routes.post("/api/projects/:id/graphify/build", &build_route);
  routes.post("/api/projects/:id/graphify/cancel", &cancel_route);
  routes.get("/api/projects/:id/graphify/jobs", &jobs_route);
  routes.get("/api/projects/:id/graphify/stats", &stats_route);
  routes.get("/api/projects/:id/graphify/god-nodes", &god_nodes_route);
  routes.get("/api/projects/:id/graphify/knowledge", &knowledge_route);
  routes.get("/api/projects/:id/graphify/knowledge/file", &knowledge_file_route);
  routes.post("/api/projects/:id/graphify/query", &query_route);
  routes.post("/api/projects/:id/graphify/path", &path_route);
  routes.post("/api/projects/:id/graphify/explain", &explain_route);
  // Shares its path with the POST further down: GET reads the earlier questions, POST asks a new
  // one.
  routes.get("/api/projects/:id/graphify/ask", &ask_history_route);
  routes.post("/api/projects/:id/graphify/export", &export_route);
  routes.post("/api/projects/:id/graphify/ask", &ask_route);
  routes.get("/api/projects/:id/graphify/page", &page_route);
}

}  // namespace rez::graphify::routes

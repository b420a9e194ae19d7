#include "terminals/previews/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/preview_registry/registry.hpp"
#include "control/state/state.hpp"
#include "project/project/settings.hpp"
#include "project/project_store/project.hpp"
#include "terminals/previews/plan.hpp"
#include "terminals/previews/queries.hpp"
#include "terminals/previews/run.hpp"

namespace rez::previews {

namespace {

namespace fs = std::filesystem;
using Reply = Result<json::Value, api::Failure>;

// A step's sentence under its status: 404 when it names something missing, else 400.
api::Failure failed(const std::string& sentence) { return api::error_body(sentence); }

Result<project::Project, api::Failure> load(const api::Context& cx, const std::string& id) {
  auto p = project::get(cx.state().root, id);
  if (!p) return std::unexpected(failed(p.error().message));
  return std::move(*p);
}

struct Target {
  std::string key;
  std::optional<std::string> app;
};

// The key a status or stop request means: its application's, or, for an
// application that no longer resolves, the key a preview still runs under.
// Its failures are sentences: 404 when they name something missing, else 400.
Result<Target> resolve_preview_key(const state::ControlPlaneState& st, const std::string& id,
                                   const std::optional<std::string>& app) {
  auto p = project::get(st.root, id);
  if (!p) return std::unexpected(p.error());
  auto choice = resolve_app(st.root, p->meta, app);
  if (choice) return Target{preview::key(id, choice->app), choice->app};
  if (app && st.previews->lookup(preview::key(id, app))) return Target{preview::key(id, app), app};
  return std::unexpected(choice.error());
}

json::Value rows_of(const std::vector<preview::OtherRow>& rows) {
  json::Array out;
  for (const auto& r : rows) out.push_back(json::to_value(r));
  return json::Value(std::move(out));
}

// The state as answered: projectId the route's, then the application when there is one.
json::Value preview_answer(const std::string& id, const std::optional<std::string>& app, const preview::PreviewState& st) {
  json::Value v = json::to_value(st);
  v.as_object().set("projectId", id);
  if (app) v.as_object().set("app", *app);
  return v;
}

Reply preview_status(api::Context& cx, const PreviewQuery& q, const api::Project& ap) {
  auto target = resolve_preview_key(cx.state(), ap.id, q.app);
  if (!target) return std::unexpected(failed(target.error().message));
  auto& reg = *cx.state().previews;
  json::Value others = rows_of(preview::other_rows(reg.list(ap.id), target->app));
  std::optional<preview::PreviewState> found;
  // A project preview started without an application answers for the application while it lives.
  if (target->app)
    if (auto bare = reg.lookup(ap.id); bare && bare->phase != preview::Phase::Exited) found = std::move(bare);
  if (!found) found = reg.lookup(target->key);
  if (!found)
    return json::Value(json::Object{
        {"projectId", ap.id},
        {"phase", "none"},
        {"app", target->app ? json::Value(*target->app) : json::Value()},
        {"others", std::move(others)},
        {"message", "no preview has run for this project since Rez started — start one with POST /api/projects/" +
                        ap.id + "/preview"}});
  json::Value v = preview_answer(ap.id, target->app, *found);
  v.as_object().set("others", std::move(others));
  return v;
}

std::string pid_part(const preview::PreviewState& st) {
  return st.pid ? " (pid " + std::to_string(*st.pid) + ")" : std::string();
}

// The plan (the project read, the folders looked at) on the blocking pool;
// the registry's check and claim and the start after it, here.
api::Async<Reply> start_preview(api::Context& cx, const PreviewBody& body, const api::Project& ap) {
  auto st = cx.shared_state();
  const std::string id = ap.id;
  const std::optional<std::string> given_url = body.url;
  auto planning = api::run_blocking(cx, [st, id, body]() -> Result<Plan> {
    auto p = project::get(st->root, id);
    if (!p) return std::unexpected(p.error());
    return plan_preview(st->root, p->meta, body);
  });
  auto plan = co_await planning;
  if (!plan) co_return std::unexpected(api::error_body(plan.error().status, plan.error().message));
  std::optional<std::string> url = given_url ? given_url : plan->url;
  const std::string key = preview::key(id, plan->app);
  auto& reg = *st->previews;
  const std::string stop_first = " — stop it with POST /api/projects/" + id + "/preview/stop first";
  if (plan->app)
    if (auto bare = reg.lookup(id); bare && bare->phase != preview::Phase::Exited)
      co_return std::unexpected(api::error_body(
          409,
          "a preview started before this project had applications is still running" + pid_part(*bare) + stop_first));
  auto claim = reg.reserve(key, preview::new_state(id, plan->command, url, plan->dir.string()));
  if (!claim.claimed) {
    const std::string who = plan->app ? "the application '" + *plan->app + "'" : std::string("this project");
    co_return std::unexpected(
        api::error_body(409, "a preview is already running for " + who + pid_part(claim.state) + stop_first));
  }
  start(st->previews, RunJob{key, plan->command, plan->dir, url});
  co_return preview_answer(id, plan->app, claim.state);
}

// How long each of a stop's two rounds waits for the process to go, and how
// often it looks.
constexpr auto kStopRound = std::chrono::seconds(3);
constexpr auto kStopStep = std::chrono::milliseconds(100);

// Fires the key's stop notice and waits, holding no thread, until its
// process is gone (a second notice after the first round); false at once
// when no live process is registered under the key.
api::Async<bool> stop_key(std::shared_ptr<state::ControlPlaneState> st, std::string key) {
  auto& reg = *st->previews;
  if (!reg.signal_stop(key)) co_return false;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) (void)reg.signal_stop(key);
    for (std::chrono::milliseconds waited{0}; waited < kStopRound; waited += kStopStep) {
      if (!reg.has_process(key)) co_return true;
      api::Later<bool> nobody;
      (void)co_await nobody.wait(kStopStep);
    }
  }
  co_return true;
}

api::Async<Reply> stop_preview(api::Context& cx, const PreviewQuery& q, const api::Project& ap) {
  auto st = cx.shared_state();
  const std::string id = ap.id;
  auto resolve = [st, id, app = q.app] { return resolve_preview_key(*st, id, app); };
  auto resolving = api::run_blocking(cx, std::move(resolve));
  auto target = co_await resolving;
  if (!target) co_return std::unexpected(api::error_body(target.error().status, target.error().message));
  auto stopping = stop_key(st, target->key);
  bool stopped = co_await stopping;
  if (!stopped && target->app) {
    auto bare = stop_key(st, id);
    stopped = co_await bare;
  }
  if (stopped) co_return json::Value(json::Object{{"ok", true}});
  co_return json::Value(
      json::Object{{"ok", false}, {"message", "no preview is running for this project — nothing to stop"}});
}

Reply get_appdir(api::Context& cx, const api::Project& ap) {
  auto p = load(cx, ap.id);
  if (!p) return std::unexpected(p.error());
  return appdir_document(cx.state().root, p->meta);
}

Reply set_appdir(api::Context& cx, const AppDirBody& body, const api::Project& ap) {
  auto value = appdir_value(body.dir);
  if (!value) return std::unexpected(api::error_body(400, value.error().message));
  json::Object patch{{"appDir", std::move(*value)}};
  if (auto st = project::update_meta(cx.state().root, ap.id, patch); !st) return std::unexpected(failed(st.error().message));
  return get_appdir(cx, ap);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/preview", &preview_status);
  routes.post("/api/projects/:id/preview", &start_preview);
  routes.post("/api/projects/:id/preview/stop", &stop_preview);
  routes.get("/api/projects/:id/appdir", &get_appdir);
  routes.post("/api/projects/:id/appdir", &set_appdir);
}

}  // namespace rez::previews

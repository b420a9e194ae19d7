/*
 * Binds the deployment URLs to the functions that do the work. A request reaches its handler
 * through `router`; the handler passes the state root, the path ids and the query or body on, and
 * turns the outcome into an `Answer`. Outcomes that already carry an API reply go through
 * `answered`, while plain error messages go through `project_answer`, which makes a project error
 * reply of them. The records at the top list the members each query struct is read from. The
 * handlers hold no state of their own.
 */
#include "providers/deployments/routes.hpp"

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "providers/deployments/deployments.hpp"
#include "providers/deployments/overview.hpp"
#include "providers/deployments/suggest.hpp"
#include "providers/deployments/view.hpp"

namespace rez::deployments {

// The record is built on the first call, which C++ makes safe for concurrent callers, and the
// returned reference stays good afterwards. The strings are the names used in the query, so
// changing one changes the public interface.
const json::Record<TargetLogsQuery>& TargetLogsQuery::json_record() {
  static const auto r = json::record<TargetLogsQuery>("TargetLogsQuery", json::field("source", &TargetLogsQuery::source),
                                                      json::field("lines", &TargetLogsQuery::lines));
  return r;
}

const json::Record<UnexposeQuery>& UnexposeQuery::json_record() {
  static const auto r = json::record<UnexposeQuery>("UnexposeQuery", json::field("mode", &UnexposeQuery::mode));
  return r;
}

const json::Record<RororQuery>& RororQuery::json_record() {
  static const auto r = json::record<RororQuery>("RororQuery", json::field("check", &RororQuery::check));
  return r;
}

// One record serves both the overview and the deployments route; they differ only in the default
// scope their handlers give.
const json::Record<ScopeQuery>& ScopeQuery::json_record() {
  static const auto r = json::record<ScopeQuery>("ScopeQuery", json::field("scope", &ScopeQuery::scope),
                                                 json::field("fresh", &ScopeQuery::fresh));
  return r;
}

namespace {

using Id = api::Param<"id">;
using Tid = api::Param<"tid">;
using Answer = Result<json::Value, api::Failure>;

// Both branches move out of `r`, so neither the value nor the error is copied.
Answer answered(Replied<json::Value> r) {
  if (!r) return std::unexpected(api::Failure(std::move(r.error())));
  return std::move(*r);
}

// An optional body: one that does not read as the record counts as its
// defaults.
template <class T>
T optional_body(const api::Context& cx) {
  const auto& req = cx.request();
  auto ct = req.headers.get("content-type");
  // An empty body, a missing content type or one without "json" in it gives the defaults without
  // parsing. The substring test lets parameters such as a charset follow the type.
  if (req.body.empty() || !ct || ct->find("json") == std::string_view::npos) return {};
  auto b = json::read<T>(req.body);
  // Malformed JSON is not reported to the client; the action runs with default options.
  return b ? *b : T{};
}


Answer post_machine(api::Context& cx, const Id& id) {
  return answered(deploy_this_machine(cx.state().root, id.value, optional_body<MachineDeployBody>(cx)));
}

// Only the `take_over` flag is used from the body, so a request without a body deploys with that
// field's default.
Answer post_deploy(api::Context& cx, const Id& id, const Tid& tid) {
  return answered(deploy_target(cx.state().root, id.value, tid.value, optional_body<TakeOverBody>(cx).take_over));
}

// Shares its path with `post_deploy`: POST deploys, GET reads the latest job.
Answer get_deploy(api::Context& cx, const Id& id, const Tid& tid) {
  return answered(latest_job(cx.state().root, id.value, tid.value));
}

// `source` and `lines` are handed on unchecked, absent ones included.
Answer get_logs(api::Context& cx, const Id& id, const Tid& tid, const TargetLogsQuery& q) {
  return answered(target_logs(cx.state().root, id.value, tid.value, q.source, q.lines));
}

// The body is a typed parameter here, unlike in `post_deploy`, which reads it with `optional_body`
// and tolerates its absence.
Answer post_control(api::Context& cx, const Id& id, const Tid& tid, const ControlBody& body) {
  return answered(control_target(cx.state().root, id.value, tid.value, body));
}

Answer post_expose(api::Context& cx, const Id& id, const Tid& tid, const ExposeBody& body) {
  return answered(expose_target(cx.state().root, id.value, tid.value, body));
}

// The mode comes from the query and not from a body, unlike the POST on the same path.
Answer delete_expose(api::Context& cx, const Id& id, const Tid& tid, const UnexposeQuery& q) {
  return answered(unexpose_target(cx.state().root, id.value, tid.value, q.mode));
}

// The scope of a view: trimmed, the route's default when absent or blank.
Result<Scope, api::Failure> scope_of(const ScopeQuery& q, std::string_view fallback) {
  std::string word = q.scope ? std::string(text::trim(*q.scope)) : std::string();
  if (word.empty()) word = fallback;
  // An unknown word is an error reply, not a silent fallback; the fallback covers only an absent
  // or blank scope.
  auto s = parse_scope(word);
  if (!s) return std::unexpected(api::Failure(project_error_reply(s.error().message)));
  return *s;
}

// A project's answer, or the sentence of the project that did not load.
Answer project_answer(Result<json::Value> got) {
  if (!got) return std::unexpected(api::Failure(project_error_reply(got.error().message)));
  return std::move(*got);
}

// Defaults to the project alone, whereas `get_deployments` defaults to the tree. The scope is
// settled first, so a bad one returns before the overview is asked for.
Answer get_github_overview(api::Context& cx, const Id& id, const ScopeQuery& q) {
  auto scope = scope_of(q, "self");
  if (!scope) return std::unexpected(std::move(scope.error()));
  return project_answer(github_overview(cx.state().root, id.value, *scope, env::is_truthy(q.fresh)));
}

Answer get_deployments(api::Context& cx, const Id& id, const ScopeQuery& q) {
  auto scope = scope_of(q, "tree");
  if (!scope) return std::unexpected(std::move(scope.error()));
  return answered(deployments_view(cx.state().root, id.value, *scope, env::is_truthy(q.fresh)));
}

Answer put_targets(api::Context& cx, const Id& id, const deploy_targets::TargetsBody& body) {
  return project_answer(deploy_targets::set(cx.state().root, id.value, body));
}

Answer get_suggest(api::Context& cx, const Id& id) {
  return project_answer(deploy_targets::suggest(cx.state().root, id.value));
}

// An absent `check` is passed to `is_truthy` as it is, with no separate test.
Answer get_roror(api::Context&, const RororQuery& q) { return answered(roror_status(env::is_truthy(q.check))); }
Answer post_roror_update(api::Context&) { return answered(update_roror()); }
Answer get_roror_update(api::Context&) { return answered(roror_update_job()); }

}  // namespace

// The segment names `:id` and `:tid` are the strings carried by the `Id` and `Tid` aliases, so
// rename them together.
void router(api::Routes& routes) {
  routes.put("/api/projects/:id/deploy/targets", &put_targets);
  routes.post("/api/projects/:id/deploy/machine", &post_machine);
  routes.post("/api/projects/:id/deploy/targets/:tid/deploy", &post_deploy);
  routes.get("/api/projects/:id/deploy/targets/:tid/deploy", &get_deploy);
  routes.get("/api/projects/:id/deploy/targets/:tid/logs", &get_logs);
  routes.post("/api/projects/:id/deploy/targets/:tid/control", &post_control);
  routes.post("/api/projects/:id/deploy/targets/:tid/expose", &post_expose);
  routes.del("/api/projects/:id/deploy/targets/:tid/expose", &delete_expose);
  routes.get("/api/projects/:id/github/overview", &get_github_overview);
  routes.get("/api/machine/roror", &get_roror);
  routes.post("/api/machine/roror/update", &post_roror_update);
  routes.get("/api/machine/roror/update", &get_roror_update);
  routes.get("/api/projects/:id/deployments", &get_deployments);
  // Does not clash with the `:tid` routes, since each of those has a further segment after the
  // target id.
  routes.get("/api/projects/:id/deploy/targets/suggest", &get_suggest);
}

}  // namespace rez::deployments

// These stand outside the namespace, so each type is named in full. A new query struct needs its
// line here as well as its `json_record`.
REZ_QUERY_RECORD(rez::deployments::TargetLogsQuery);
REZ_QUERY_RECORD(rez::deployments::UnexposeQuery);
REZ_QUERY_RECORD(rez::deployments::RororQuery);
REZ_QUERY_RECORD(rez::deployments::ScopeQuery);

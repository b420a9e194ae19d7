/*
 * Connects the plan conversion endpoints to the functions that do the work. Each handler takes the
 * projects root from the shared state, passes on the decoded id, query or body, and hands the
 * result to one helper that turns it into a JSON value or an error answer. Apart from the nudge
 * after a conversion, the handlers hold no logic of their own.
 */
#include "planning/plan_convert/routes.hpp"

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "planning/plan_convert/build.hpp"
#include "planning/plan_convert/queries.hpp"
#include "planning/plan_convert/views.hpp"
#include "repo/worktrees/scan.hpp"

namespace rez::plan_convert {

// Declared outside the unnamed namespace because the registration at the end of the file names it
// by its full path.
struct DocPathBody {
  std::string path;
  static const json::Record<DocPathBody>& json_record() {
    static const auto r = json::record<DocPathBody>("DocQuery", json::field("path", &DocPathBody::path));
    return r;
  }
};

namespace {

using Answer = Result<json::Value, api::Failure>;

// {"error": sentence} under the store error's status.
api::Failure convert_routes_failure(api::RecordError e) {
  api::ApiError plain = api::store_error_response(std::move(e));
  // An error message that is itself a JSON object is sent as the body with its own fields. Text
  // that only starts with a brace and does not parse to an object goes on to the plain sentence
  // form.
  if (plain.message.starts_with('{'))
    if (auto v = json::parse(plain.message); v && v->is_object())
      return api::Failure(api::Refusal{plain.status, std::move(v->as_object())});
  return api::error_body(plain.status, std::move(plain.message));
}

template <class T>
Answer convert_routes_answer(View<T> r) {
  if (!r) return std::unexpected(convert_routes_failure(std::move(r.error())));
  return json::Value(std::move(*r));
}

Answer convert_route(api::Context& cx, const api::Param<"project">& id, const ConvertBody& body) {
  auto done = convert(cx.state().root, id.value, body);
  // A dry run or a failed conversion gives no nudge, and the state may hold no worktrees at all.
  // The test comes before `done` is moved into the answer.
  if (done && !body.dry_run && cx.state().worktrees) worktrees::nudge(*cx.state().worktrees);
  return convert_routes_answer(std::move(done));
}

Answer links_route(api::Context& cx, const api::Param<"project">& id) {
  return convert_routes_answer(links(cx.state().root, id.value));
}

Answer project_plan_route(api::Context& cx, const api::Param<"id">& id) {
  return convert_routes_answer(project_plan(cx.state().root, id.value));
}

Answer doc_route(api::Context& cx, const PlanDocQuery& q, const api::Param<"id">& id) {
  // The last argument asks for the full form, with the original's text and the diff.
  return convert_routes_answer(doc_status(cx.state().root, id.value, q.path, true));
}

Answer refresh_route(api::Context& cx, const api::Param<"id">& id, const DocPathBody& body) {
  return convert_routes_answer(refresh_doc(cx.state().root, id.value, body.path));
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/plans/:project/convert", &convert_route);
  routes.get("/api/plans/:project/links", &links_route);
  routes.get("/api/projects/:id/plan", &project_plan_route);
  routes.get("/api/projects/:id/plan/doc", &doc_route);
  routes.post("/api/projects/:id/plan/doc/refresh", &refresh_route);
}

}  // namespace rez::plan_convert

REZ_JSON_RECORD(rez::plan_convert::DocPathBody);

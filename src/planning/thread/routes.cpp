#include "planning/thread/routes.hpp"

#include "base/json/body.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "planning/thread/queries.hpp"
#include "planning/thread/thread.hpp"

namespace rez::thread {

namespace {

using Reply = Result<json::Value, api::Failure>;

// A refusal that carries the document-format report is answered as that
// document; else 404 for what does not exist, 409 for a section the item
// already implements, 400 otherwise.
api::Failure thread_error(const std::string& text) {
  if (text.starts_with("{\"error\":") && text.find("\"mdx\":{\"ok\":false") != std::string::npos)
    if (auto doc = json::parse(text); doc && doc->is_object()) return api::Refusal{422, doc->as_object()};
  constexpr api::StatusRule kRules[] = {{"no such", 404}, {"already implements", 409}};
  return api::error_body(api::status_by(text, kRules), text);
}

Reply thread_route(api::Context& cx, const ThreadQuery& q, const api::Project& p, const api::Param<"item">& item) {
  const std::string scope = q.scope && !q.scope->empty() ? *q.scope : "tree";
  auto t = item_thread(cx.state().root, p.id, item.value, scope);
  if (!t) return std::unexpected(thread_error(t.error().message));
  return std::move(*t);
}

Reply spec_route(api::Context& cx, const api::Param<"id">& id, const api::Param<"item">& item) {
  const auto& req = cx.request();
  const SpecBody body =
      json::read_optional_body<SpecBody>(req.headers.get("content-type"), req.body).value_or(SpecBody{});
  auto d = draft_spec(cx.state().root, id.value, item.value, body.refresh, body.force);
  if (!d) return std::unexpected(thread_error(d.error().message));
  return std::move(*d);
}

Reply brainstorm_route(api::Context& cx, const api::Param<"id">& id, const api::Param<"item">& item) {
  const auto& req = cx.request();
  const BrainstormInput in = json::read_optional_body<BrainstormInput>(req.headers.get("content-type"), req.body)
                                 .value_or(BrainstormInput{});
  auto b = brainstorm(cx.state().root, id.value, item.value, in);
  if (!b) return std::unexpected(thread_error(b.error().message));
  return std::move(*b);
}

Reply decision_route(api::Context& cx, const api::Param<"id">& id, const api::Param<"qid">& qid) {
  const auto& req = cx.request();
  const DecisionBody body = json::read_optional_body<DecisionBody>(req.headers.get("content-type"), req.body)
                                .value_or(DecisionBody{});
  auto d = decision_from_question(cx.state().root, id.value, qid.value, body);
  if (!d) return std::unexpected(thread_error(d.error().message));
  return json::Value(json::Object{{"decision", std::move(d->decision)}, {"created", d->created}});
}

Reply tasks_route(api::Context& cx, const SpawnInput& in, const api::Param<"id">& id, const api::Param<"did">& did) {
  auto made = tasks_from_decision(cx.state().root, id.value, did.value, in);
  if (!made) return std::unexpected(thread_error(made.error().message));
  json::Array tasks;
  for (auto& t : *made) tasks.push_back(std::move(t));
  return json::Value(json::Object{{"tasks", std::move(tasks)}});
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/items/:item/thread", &thread_route);
  routes.post("/api/projects/:id/items/:item/spec", &spec_route);
  routes.post("/api/projects/:id/items/:item/brainstorm", &brainstorm_route);
  routes.post("/api/projects/:id/questions/:qid/decision", &decision_route);
  routes.post("/api/projects/:id/decisions/:did/tasks", &tasks_route);
  routes.later({"GET /api/projects/:id/comments", "POST /api/projects/:id/comments",
                "DELETE /api/projects/:id/comments/:comment_id"},
               "Threads, questions and checks");
  routes.query<CommentsQuery>("GET", "/api/projects/:id/comments");
}

}  // namespace rez::thread

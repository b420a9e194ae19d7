// The write routes of a project's record collections: create, import,
// patch, delete and move of one record, and the lift of the guide's task
// blocks into tasks. Each is a thin handler over one collection write; a
// record error is answered through the store error answer (400, 404, 409
// with the current record).
#include <string>

#include "base/json/body.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/collections/writes.hpp"
#include "project/plan/plan_bodies.hpp"
#include "project/collections/route_handlers.hpp"

namespace rez::project {

namespace collection_routes {

const json::Record<ImportBody>& ImportBody::json_record() {
  static const auto r = json::record<ImportBody>("ImportBody", json::field("records", &ImportBody::records));
  return r;
}

}  // namespace collection_routes

namespace {

using Answer = Result<json::Value, api::Failure>;

std::unexpected<api::Failure> answer_error(const api::Context& cx, api::RecordError e) {
  api::ApiError plain = api::store_error_response(std::move(e));
  // {"error": sentence}; a conflict's answer is already such an object.
  if (plain.message.starts_with('{'))
    if (auto v = json::parse(plain.message); v && v->is_object())
      return std::unexpected(api::Failure(api::Refusal{plain.status, std::move(v->as_object())}));
  return std::unexpected(api::Failure(api::Refusal{plain.status, json::Object{{"error", std::move(plain.message)}}}));
}

// The request body as a JSON object; no body is an empty object.
Result<json::Object, api::Failure> body_object(const api::Context& cx) {
  const auto& req = cx.request();
  if (req.body.empty()) return json::Object{};
  if (!json::is_json_content_type(req.headers.get("content-type")))
    return std::unexpected(api::Failure(api::from_body(json::content_type_failure())));
  auto v = json::parse(req.body);
  if (!v) return std::unexpected(api::Failure(api::bad_request(v.error().text())));
  if (!v->is_object()) return std::unexpected(api::Failure(api::bad_request("the request body must be a JSON object")));
  return std::move(v->as_object());
}

json::Value order_of(std::vector<std::string> ids) {
  json::Array a;
  for (auto& s : ids) a.emplace_back(std::move(s));
  return json::Object{{"order", json::Value(std::move(a))}};
}

}  // namespace

namespace collection_routes {

// POST /api/projects/:id/c/:col
Answer create_record(api::Context& cx, const api::Project& p, const api::Param<"col">& path_col) {
  auto body = body_object(cx);
  if (!body) return std::unexpected(body.error());
  auto made = collections::create(cx.state().root, p.id, path_col.value, *body);
  if (!made) return answer_error(cx, made.error());
  return json::Object{{"record", std::move(*made)}};
}

// POST /api/projects/:id/c/:col/import {records}
Answer import_records(api::Context& cx, const api::Project& p, const ImportBody& body,
                      const api::Param<"col">& path_col) {
  auto done = collections::import_fragment(cx.state().root, p.id, path_col.value, body.records);
  if (!done) return answer_error(cx, done.error());
  return std::move(*done);
}

// PATCH /api/projects/:id/c/:col/:rid
Answer patch_record(api::Context& cx, const api::Project& p, const api::Param<"col">& path_col,
                    const api::Param<"rid">& path_rid) {
  auto body = body_object(cx);
  if (!body) return std::unexpected(body.error());
  json::Value checkpoint;
  auto changed = collections::patch(cx.state().root, p.id, path_col.value, path_rid.value, *body, &checkpoint);
  if (!changed) return answer_error(cx, changed.error());
  json::Object o{{"record", std::move(*changed)}};
  if (!checkpoint.is_null()) o.push_back("checkpoint", std::move(checkpoint));
  return json::Value(std::move(o));
}

// DELETE /api/projects/:id/c/:col/:rid. A plan link is refused before the
// project is looked up: whatever the project, the answer says where to go.
Answer delete_record(api::Context& cx, const api::Param<"col">& path_col, const api::Param<"id">& path_id,
                     const api::Param<"rid">& path_rid) {
  const std::string col = path_col.value;
  std::string pid = path_id.value;
  if (col != "plan_links") {
    auto p = api::Project::resolve(cx, pid);
    if (!p) return std::unexpected(p.error());
    pid = std::move(p->id);
  }
  auto gone = collections::remove(cx.state().root, pid, col, path_rid.value);
  if (!gone) return answer_error(cx, gone.error());
  return json::Object{{"ok", true}};
}

// POST /api/projects/:id/c/:col/:rid/move {to}
Answer move_record(api::Context& cx, const api::Project& p, const MoveStepBody& body, const api::Param<"col">& path_col,
                   const api::Param<"rid">& path_rid) {
  auto order = collections::move_to(cx.state().root, p.id, path_col.value, path_rid.value, body.to);
  if (!order) return answer_error(cx, order.error());
  return order_of(std::move(*order));
}

// POST /api/projects/:id/tasks/migrate
Answer migrate_tasks(api::Context& cx, const api::Project& p) {
  auto lifted = collections::migrate_tasks(cx.state().root, p.id);
  if (!lifted) {
    api::ApiError e = api::from_text(lifted.error().text);
    return std::unexpected(api::Failure(api::Refusal{e.status, json::Object{{"error", std::move(e.message)}}}));
  }
  return json::Object{{"lifted", json::Value(static_cast<unsigned long long>(*lifted))}};
}

}  // namespace collection_routes

}  // namespace rez::project

REZ_JSON_RECORD(rez::project::collection_routes::ImportBody);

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
#include "project/changelog/mdx_forced.hpp"
#include "project/collections/writes.hpp"
#include "project/plan/plan_bodies.hpp"
#include "project/collections/route_handlers.hpp"
#include "project/mdx_gate/gate.hpp"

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
  // {"error": sentence}; a conflict's answer is already such an object.
  return std::unexpected(api::Failure(api::refusal_of(api::store_error_response(std::move(e)))));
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

// The document gate over a record's body text, with `force` taken out of
// the body (it counts only as the boolean true): the report a passing write
// carries, or the refusal. A body that is not a text is not checked.
Result<std::optional<json::Value>, api::Failure> gate_record_body(const api::Context& cx, std::string_view project,
                                                                  json::Object& body) {
  bool force = false;
  if (const json::Value* f = body.find("force")) {
    force = f->is_bool() && f->as_bool();
    body.erase("force");
  }
  const json::Value* text = body.find("body");
  if (!text || !text->is_string()) return std::optional<json::Value>();
  mdx_gate::Gate g = mdx_gate::run_checks(cx.state().root, project, "the record's body",
                                          {{"body", text->as_string()}}, force);
  if (g.refusal)
    return std::unexpected(api::Failure(api::Refusal{422, std::move(g.refusal->as_object())}));
  return std::move(g.report);
}

// The answer with the gate's report, and the journal entry of a forced one.
json::Value with_gate_report(const api::Context& cx, std::string_view project, std::string_view col,
                             json::Object answer, const std::optional<json::Value>& report) {
  json::Value out(std::move(answer));
  mdx_gate::attach_mdx(out, report);
  if (report) {
    const json::Value* rec = out.find("record");
    const json::Value* id = rec ? rec->find("id") : nullptr;
    api::note_forced_mdx(cx.state(), project, out,
                         std::string(col) + " record " + (id && id->is_string() ? id->as_string() : ""));
  }
  return out;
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
  auto gate = gate_record_body(cx, p.id, *body);
  if (!gate) return std::unexpected(gate.error());
  auto made = collections::create(cx.state().root, p.id, path_col.value, *body);
  if (!made) return answer_error(cx, made.error());
  return with_gate_report(cx, p.id, path_col.value, json::Object{{"record", std::move(*made)}}, *gate);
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
  auto gate = gate_record_body(cx, p.id, *body);
  if (!gate) return std::unexpected(gate.error());
  json::Value checkpoint;
  auto changed = collections::patch(cx.state().root, p.id, path_col.value, path_rid.value, *body, &checkpoint);
  if (!changed) return answer_error(cx, changed.error());
  json::Object o{{"record", std::move(*changed)}};
  if (checkpoint.is_null()) return with_gate_report(cx, p.id, path_col.value, std::move(o), *gate);
  // A task moved to done answers with its checkpoint and is not journalled.
  o.push_back("checkpoint", std::move(checkpoint));
  json::Value out(std::move(o));
  mdx_gate::attach_mdx(out, *gate);
  return out;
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
    return std::unexpected(api::error_body(std::move(lifted.error().text)));
  }
  return json::Object{{"lifted", json::Value(static_cast<unsigned long long>(*lifted))}};
}

}  // namespace collection_routes

}  // namespace rez::project

REZ_JSON_RECORD(rez::project::collection_routes::ImportBody);

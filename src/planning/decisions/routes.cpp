/*
 * Serves the decision log over HTTP. A POST is taken apart into id, title, base time, force flag
 * and decision fields, goes through the MDX gate, is created or patched in the collection store
 * and is then read back, so the answer shows the record as stored. The gate has to run before the
 * store is called, since a refusal must leave nothing written. A GET checks status and scope,
 * turns the scope into a list of projects and hands a filter to search. The handlers keep nothing
 * between requests; the project root comes from the context's state.
 */
#include "planning/decisions/routes.hpp"

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "planning/decisions/decisions.hpp"
#include "planning/decisions/queries.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/changelog/mdx_forced.hpp"
#include "project/collections/writes.hpp"
#include "project/project_tree/tree.hpp"
#include "project/mdx_gate/gate.hpp"

namespace rez::decisions {

namespace {

http::Response error_text(std::uint16_t status, std::string text) { return api::error_reply(status, std::move(text)); }

// The fields a client may send. decidedVia is not among them, so a body that carries it is refused
// as having an unknown field. The order here is also the order in which the fields are handed to
// the store.
constexpr std::array<std::string_view, 11> DECISION_KEYS = {"question", "context",   "options",    "decision",
                                                            "consequences", "decidedBy", "decidedAt", "status",
                                                            "supersedes", "links",     "revisit"};

// The prose of a decision the document gate reads, in its order: the four
// texts, each option's option, pros and cons, then the title.
std::vector<mdx_gate::Field> decision_prose(const json::Object& fields, const std::optional<json::Value>& title) {
  std::vector<mdx_gate::Field> out;
  for (std::string_view k : {"question", "context", "decision", "consequences"})
    if (const json::Value* v = fields.find(k); v && v->is_string()) out.push_back({std::string(k), v->as_string()});
  if (const json::Value* opts = fields.find("options"); opts && opts->is_array())
    for (std::size_t i = 0; i < opts->as_array().size(); ++i) {
      // The index counts skipped items too, so a label such as options[2].cons points to the
      // item's place in the list as it was sent.
      const json::Value& o = opts->as_array()[i];
      if (!o.is_object()) continue;
      for (std::string_view k : {"option", "pros", "cons"})
        if (const json::Value* v = o.find(k); v && v->is_string())
          out.push_back({"options[" + std::to_string(i) + "]." + std::string(k), v->as_string()});
    }
  if (title && title->is_string()) out.push_back({"title", title->as_string()});
  return out;
}

// Without an id the body creates a decision, with one it patches that decision. Keys are erased
// from the body as they are read, so whatever is left at the end is unknown.
http::Response post_decision(api::Context& cx, const api::Project& p) {
  const fs::path root = cx.state().root;
  // A failed lookup and a result that is not a collection spec both answer 404, before the body is
  // looked at.
  auto declared = collections::resolve(root, p.id, COLLECTION);
  if (!declared || !std::holds_alternative<project::CollectionSpec>(*declared))
    return error_text(404,
                      "this project declares no decision log (`adr` collection) — apply the coding preset (POST "
                      "/api/projects/:id/layout/preset) or declare an `adr` collection");
  auto parsed = json::parse(cx.request().body);
  if (!parsed) return error_text(400, parsed.error().text());
  if (!parsed->is_object()) return error_text(400, "send an object: a decision");
  json::Object body = parsed->as_object();
  std::optional<std::string> id;
  // " adr_004 " is trimmed to adr_004 and null counts as no id, which means a create. An empty or
  // blank string, or a number, is refused, so a broken id cannot turn an update into a new
  // decision.
  if (json::Value* v = body.find("id")) {
    if (v->is_string() && !text::trim(v->as_string()).empty())
      id = std::string(text::trim(v->as_string()));
    else if (!v->is_null())
      return error_text(400, "id must be a decision id like adr_004 — got " + json::write(*v));
    body.erase("id");
  }
  // Kept as optional values so that a null that was sent differs from a key that was not. Each is
  // copied before its erase, because the pointer leads into the body.
  std::optional<json::Value> title, base;
  if (json::Value* t = body.find("title")) title = *t, body.erase("title");
  if (json::Value* b = body.find("baseUpdatedAt")) base = *b, body.erase("baseUpdatedAt");
  bool force = false;
  // Anything but the boolean true, the string "true" included, counts as not forced and raises no
  // error.
  if (json::Value* f = body.find("force")) force = f->is_bool() && f->as_bool(), body.erase("force");
  json::Object fields;
  for (std::string_view k : DECISION_KEYS)
    if (json::Value* v = body.find(k)) {
      fields.push_back(std::string(k), *v);
      body.erase(k);
    }
  if (!body.empty())
    return error_text(400, "unknown field '" + body.begin()->first +
                               "' — a decision takes id, title, question, context, options, decision, consequences, "
                               "decidedBy, decidedAt, status, supersedes, links, revisit and baseUpdatedAt");
  // The gate sees just the prose sent in this request, not what an update leaves unchanged in the
  // store. It must also come before the fields are moved into the request below.
  const mdx_gate::Gate gate = mdx_gate::run_checks(root, p.id, "the decision", decision_prose(fields, title), force);
  if (gate.refusal) return http::Response::json_text(422, json::write(*gate.refusal));
  std::string written_id;
  if (!id) {
    // The default applies to a create alone: decidedBy "me" gives accepted, a blank or missing one
    // gives proposed. A status key that was sent is left as it is, even when null.
    if (!fields.contains("status")) {
      const json::Value* by = fields.find("decidedBy");
      const bool decided = by && by->is_string() && !text::trim(by->as_string()).empty();
      fields.push_back("status", decided ? "accepted" : "proposed");
    }
    // A missing title, or one that is not a string, reaches the store as an empty string; the
    // patch branch passes a title on as it was sent.
    json::Object request{{"title", title && title->is_string() ? *title : json::Value("")},
                         {"fields", json::Value(std::move(fields))}};
    auto made = collections::create(root, p.id, COLLECTION, request);
    if (!made) return api::error_response(api::store_error_response(std::move(made.error())));
    if (const json::Value* mid = made->find("id"); mid && mid->is_string()) written_id = mid->as_string();
  } else {
    // Only what was sent goes into the patch, and no default status is added, so editing a text
    // does not reopen or accept a decision.
    json::Object request;
    if (title) request.push_back("title", *title);
    if (base) request.push_back("baseUpdatedAt", *base);
    request.push_back("fields", json::Value(std::move(fields)));
    auto changed = collections::patch(root, p.id, COLLECTION, *id, request);
    if (!changed) return api::error_response(api::store_error_response(std::move(changed.error())));
    written_id = *id;
  }
  // The write has already happened here. An error from this point on reports a failed read and
  // does not undo it.
  auto loaded = collections::load_records(root, p.id, COLLECTION);
  if (!loaded) {
    return error_text(api::status_by(loaded.error(), api::kMissingThing),
                      "the written decision did not read back: " + loaded.error());
  }
  for (const auto& r : loaded->doc.records)
    if (const json::Value* rid = r.find("id"); rid && rid->is_string() && rid->as_string() == written_id) {
      json::Value answer(json::Object{{"decision", to_view(p.id, r)}, {"created", !id.has_value()}});
      // The report goes into the answer first, because the journal step is then given that answer.
      mdx_gate::attach_mdx(answer, gate.report);
      api::note_forced_mdx(cx.state(), p.id, answer, "decision " + written_id);
      return http::Response::json_text(200, json::write(answer));
    }
  return error_text(404, "the written decision did not read back: no such record: " + written_id);
}

http::Response get_decisions(api::Context& cx, const DecisionsQuery& query, const api::Project& p) {
  const auto& [scope_v, q_v, status_v, id_v] = std::tie(query.scope, query.q, query.status, query.id);
  static constexpr std::array<std::string_view, 5> STATUSES = {"proposed", "accepted", "superseded", "rejected",
                                                               "deprecated"};
  // The match is exact, so "Accepted" gets a 400 here, where search itself would just find
  // nothing.
  if (status_v && std::find(STATUSES.begin(), STATUSES.end(), *status_v) == STATUSES.end())
    return error_text(400, "status '" + *status_v + "' is not one of proposed, accepted, superseded, rejected, deprecated");
  const std::string scope = scope_v.value_or("tree");
  project_tree::TreeScope ts;
  if (scope == "self")
    ts = project_tree::TreeScope::Own;
  else if (scope == "tree")
    ts = project_tree::TreeScope::Subtree;
  else if (scope == "all")
    ts = project_tree::TreeScope::All;
  else
    return error_text(400, "scope '" + scope + "' must be one of: self, tree, all");
  Filter f;
  f.q = q_v;
  f.status = status_v;
  f.id = id_v;
  // A limit that was not sent and a limit of 0 look the same to search.
  f.limit = query.limit.value_or(0);
  const fs::path root = cx.state().root;
  auto in_scope = project_tree::collect_at(root, p.id, ts);
  if (!in_scope) return error_text(400, in_scope.error().message);
  std::vector<std::string> projects = std::move(*in_scope);
  // The project in the path is searched even when the scope did not list it; it then goes last,
  // and the answer's projects show the list as used.
  if (std::find(projects.begin(), projects.end(), p.id) == projects.end()) projects.push_back(p.id);
  auto found = search(root, projects, f);
  if (!found) return error_text(400, found.error().message);
  json::Array ids(projects.begin(), projects.end());
  return http::Response::json_text(
      200, json::write(json::Value(json::Object{{"total", json::Value(static_cast<unsigned long long>(found->total))},
                                                {"decisions", std::move(found->page)},
                                                {"scope", scope},
                                                {"projects", std::move(ids)}})));
}

}  // namespace

// Both methods share one path; the record id of an update travels in the body and not in the path.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/decisions", &get_decisions);
  routes.post("/api/projects/:id/decisions", &post_decision);
}

}  // namespace rez::decisions

// The n8n rows' four routes: the owner only, ids and modes checked before
// anything is asked of n8n, failures answered {error, code}.
#include <array>
#include <variant>

#include "automations/n8n/executions.hpp"
#include "automations/n8n/secrets.hpp"
#include "automations/n8n_rows/rows.hpp"
#include "automations/registry.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/random/random.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/gate/gate.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::n8n_rows {

namespace {

using Reply = Result<json::Value, api::Failure>;

// All refusals written in these routes go through here, so they share one body shape. The code is
// passed before the sentence, but the body lists error first.
std::unexpected<api::Failure> refuse(std::uint16_t status, std::string code, std::string sentence) {
  return std::unexpected(
      api::Failure(api::Refusal{status, json::Object{{"error", std::move(sentence)}, {"code", std::move(code)}}}));
}

// A remote seat, an agent's grant and the terminal credential are refused:
// these rows, their runs and the webhook secret are the owner's window's.
std::optional<std::unexpected<api::Failure>> require_owner(const api::Context& cx) {
  // A call without a seat passes. So does an owner, unless it is the terminal credential; that one
  // and an agent fall through to owner_only, while any other kind of seat gets remote_seat.
  const auto& seat = cx.call().seat;
  if (!seat) return std::nullopt;
  if (const auto* o = std::get_if<gate::Owner>(&*seat)) {
    if (!o->terminal) return std::nullopt;
  } else if (!std::holds_alternative<gate::Agent>(*seat)) {
    return refuse(403, "remote_seat", "a remote seat cannot read or change automations on this machine");
  }
  return refuse(403, "owner_only",
                "n8n's rows, their runs and the webhook secret are for the owner's window; an agent lists and runs "
                "n8n's workflows with the rez_automation_* tools");
}

// Has to run before the id is put into a run's document or handed to the n8n client.
std::optional<std::unexpected<api::Failure>> check_workflow_id(std::string_view id) {
  if (is_valid_id(id)) return std::nullopt;
  return refuse(400, "invalid", "'" + std::string(id) + "' is not an n8n workflow id (letters, digits, - and _)");
}

// Maps a client error to this API's own status. From n8n, 404 stays 404, another 4xx such as 401
// becomes 400, and the rest, such as 500, becomes 502. Invalid keeps the 400 set at the top.
std::unexpected<api::Failure> n8n_error_response(const n8n::N8nError& e) {
  const char* code = "invalid";
  std::uint16_t status = 400;
  switch (e.kind) {
    case n8n::N8nError::Kind::Unreachable:
      status = 503, code = "unreachable";
      break;
    case n8n::N8nError::Kind::NotConnected:
      status = 412, code = "not_connected";
      break;
    case n8n::N8nError::Kind::BadStatus:
      if (e.status == 404)
        status = 404, code = "not_found";
      else if (e.status >= 400 && e.status <= 499)
        status = 400, code = "refused";
      else
        status = 502, code = "upstream";
      break;
    case n8n::N8nError::Kind::Invalid:
      break;
  }
  // The message may quote what n8n answered, so known secret values are hidden before it leaves.
  return refuse(status, code, known_values::redact_known_values(e.message));
}

Reply rows_answer(n8n::N8nResult<json::Value> r) {
  if (!r) return n8n_error_response(r.error());
  return std::move(*r);
}

// Both members may be left out. Unknown ones are refused, so a misspelt "mode" cannot quietly run
// with the default. The body stays raw JSON so that run_route can tell null, an object and
// anything else apart.
struct RowRunBody {
  std::optional<std::string> mode;
  std::optional<json::Value> body;
  static const json::Record<RowRunBody>& json_record();
};
const json::Record<RowRunBody>& RowRunBody::json_record() {
  static const auto r = json::record<RowRunBody>("N8nRowRunBody", json::field("mode", &RowRunBody::mode),
                                                 json::field("body", &RowRunBody::body))
                            .deny_unknown();
  return r;
}

// GET /api/automations/n8n/rows
Reply rows_route(api::Context& cx) {
  // Comes before the secrets are fetched, so a refused caller causes no vault or n8n access; the
  // other handlers keep the same order.
  if (auto refused = require_owner(cx)) return *refused;
  return rows_answer(rows(n8n::vault_secrets()));
}

// GET /api/automations/n8n/rows/:id/executions
Reply executions_route(api::Context& cx, const api::Param<"id">& id, const RowExecutionsQuery& q) {
  if (auto refused = require_owner(cx)) return *refused;
  if (auto bad = check_workflow_id(id.value)) return *bad;
  return rows_answer(executions(n8n::vault_secrets(), id.value, q.limit, q.cursor, q.status));
}

// POST /api/automations/n8n/webhook-secret {replace?}: any body, or none.
Reply secret_route(api::Context& cx) {
  if (auto refused = require_owner(cx)) return *refused;
  // Turns true only for an object whose replace is the boolean true. An unreadable body or the
  // text "true" leaves it false, so an existing secret is not replaced by accident.
  bool replace = false;
  if (auto body = json::parse(cx.request().body); body && body->is_object())
    if (const auto* r = body->find("replace"); r && r->is_bool()) replace = r->as_bool();
  return rows_answer(make_webhook_secret(n8n::vault_secrets(), replace));
}

// Six random bytes give twelve hex digits. If they cannot be had, the first twelve characters of a
// UUID stand in: eight digits, a hyphen and three more. Either way the id is 19 characters long.
std::string run_id() {
  std::array<std::uint8_t, 6> b{};
  if (!random::random_bytes(b)) return "n8nrow-" + random::uuid_v4().substr(0, 12);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "n8nrow-";
  for (auto x : b) {
    // High half first, so the byte 0x3f is written as "3f".
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 15]);
  }
  return out;
}

// The execution an outcome's link names: "<workflow>/<execution>", also
// behind a "<kind>:" word.
std::optional<std::pair<std::string, std::string>> execution_of(const std::optional<std::string>& link) {
  if (!link) return std::nullopt;
  // The whole text is tried first; only if it does not read as a reference is the part after the
  // first colon tried.
  if (auto r = n8n::split_run_ref(*link)) return r;
  if (auto colon = link->find(':'); colon != std::string::npos) return n8n::split_run_ref(link->substr(colon + 1));
  return std::nullopt;
}

// POST /api/automations/n8n/rows/:id/run {mode?, body?}
Reply run_route(api::Context& cx, const api::Param<"id">& id, const RowRunBody& body) {
  // The checks run from the caller to the id, the mode, the registered action and then the body,
  // and the first to fail answers. A wrong mode is thus a 400 even when the action is not
  // registered.
  if (auto refused = require_owner(cx)) return *refused;
  if (auto bad = check_workflow_id(id.value)) return *bad;
  const std::string mode = body.mode.value_or("editor");
  if (mode != "editor" && mode != "webhook")
    return refuse(400, "invalid", "mode must be 'editor' or 'webhook', got '" + mode + "'");
  auto action = automations::action_for("n8n");
  if (!action)
    return refuse(503, "engine_down", "the n8n action is not registered: the automation engine is not running in this process");
  // A missing body and a null one both run the workflow with an empty object; other values that
  // are not objects are refused.
  json::Value params(json::Object{});
  if (body.body && !body.body->is_null()) {
    if (!body.body->is_object())
      return refuse(400, "invalid", "body must be a JSON object: the parameters the workflow is run with");
    params = *body.body;
  }
  // Measured on the JSON as written back, so spaces in the request do not count. Exactly 65,536
  // bytes still pass.
  if (json::write(params).size() > 65536) return refuse(400, "invalid", "body is over 64 KB");

  automations::ActionRun run;
  run.run_id = run_id();
  run.automation_id = "n8n-row:" + id.value;
  // The action expects an automation's document, so a minimal one with a manual trigger is made
  // for this run. The action is then copied out of it, which keeps the two the same.
  run.document = json::Value(json::Object{{"id", run.automation_id},
                                          {"name", "n8n workflow"},
                                          {"trigger", json::Object{{"kind", "manual"}}},
                                          {"action", json::Object{{"kind", "n8n"}, {"workflowId", id.value}, {"mode", mode}}}});
  run.action = *run.document.find("action");
  run.params = params;
  // The run cannot be cancelled from here: the request waits until start returns. A workflow still
  // going by then is reported as running, from a pending outcome.
  run.cancelled = [] { return false; };
  const automations::ActionOutcome out = action->start(run);

  using K = automations::ActionOutcome::Kind;
  // A finished run can still have failed, which the failed flag tells. What is neither done,
  // pending nor failed counts as skipped, including an unavailable engine.
  const char* status = out.kind == K::Done      ? (out.failed ? "failed" : "succeeded")
                       : out.kind == K::Pending ? "running"
                       : out.kind == K::Failed  ? "failed"
                                                : "skipped";
  json::Array links, evidence;
  json::Value execution_id, url, node;
  // Only the first link is read. The execution id and address are filled in for whatever outcome
  // has one, but the link itself is listed only for a finished or pending run; without a link all
  // of them stay null.
  if (auto e = execution_of(out.links.empty() ? std::nullopt : std::optional<std::string>(out.links.front().ref))) {
    const auto link = n8n::execution_link(e->first, e->second);
    if (out.kind == K::Done || out.kind == K::Pending)
      links.emplace_back(json::Object{{"kind", link.kind}, {"ref", link.ref}, {"label", link.label}});
    execution_id = e->second;
    url = n8n::base_url() + "/workflow/" + e->first + "/executions/" + e->second;
  }
  if (out.kind == K::Done)
    for (const auto& line : out.evidence) {
      evidence.emplace_back(evidence_lines(line));
      // The first line with the prefix wins, and substr(6) drops exactly "node: ", so "node: HTTP
      // Request" gives "HTTP Request".
      if (node.is_null() && line.rfind("node: ", 0) == 0) node = line.substr(6);
    }
  // Every member is written for every outcome, with null where there is nothing to say, so a
  // reader can rely on the keys.
  json::Object r;
  r.push_back("status", status);
  r.push_back("reason", out.kind == K::Unavailable ? json::Value("unavailable") : json::Value());
  // An unavailable engine may explain itself only in its error, which then serves as the summary.
  // For a failed run the text goes into error instead and the summary stays null.
  const std::string summary = out.kind == K::Unavailable && out.summary.empty() ? out.error : out.summary;
  r.push_back("summary", out.kind == K::Failed || summary.empty() ? json::Value()
                                                                   : json::Value(n8n::summary_line(summary, 2000)));
  r.push_back("error", out.kind == K::Failed ? json::Value(n8n::summary_line(out.error, 2000)) : json::Value());
  r.push_back("mode", mode);
  r.push_back("executionId", execution_id);
  r.push_back("url", url);
  r.push_back("node", node);
  r.push_back("links", std::move(links));
  r.push_back("evidence", std::move(evidence));
  return json::Value(json::Object{{"run", std::move(r)}});
}

}  // namespace

// Unlike the run's body, this record does not call deny_unknown.
const json::Record<RowExecutionsQuery>& RowExecutionsQuery::json_record() {
  static const auto r = json::record<RowExecutionsQuery>("N8nRowExecutionsQuery",
                                                         json::field("limit", &RowExecutionsQuery::limit),
                                                         json::field("cursor", &RowExecutionsQuery::cursor),
                                                         json::field("status", &RowExecutionsQuery::status));
  return r;
}

// The ":id" in a path has to match the name in the handler's Param<"id">, so the two must be
// renamed together.
void router(api::Routes& routes) {
  routes.get("/api/automations/n8n/rows", &rows_route);
  routes.get("/api/automations/n8n/rows/:id/executions", &executions_route);
  routes.post("/api/automations/n8n/rows/:id/run", &run_route);
  routes.post("/api/automations/n8n/webhook-secret", &secret_route);
}

}  // namespace rez::n8n_rows

REZ_QUERY_RECORD(rez::n8n_rows::RowExecutionsQuery);

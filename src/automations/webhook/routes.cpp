/*
 * Connects three HTTP routes to the webhook functions and turns each returned Answer into a JSON
 * response. The secret and description routes pass an owner check first; the hook route has none,
 * because handle_call asks the sender for the secret or a signature. The handlers share the
 * process-wide registry from global() and build the automation store anew from the state root on
 * each call.
 */
#include "automations/webhook/routes.hpp"

#include <chrono>
#include <variant>

#include "automations/webhook/webhook.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/form.hpp"
#include "control/api/adapter.hpp"
#include "control/gate/gate.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"

namespace rez::webhook {

namespace {

using Id = api::Param<"id">;


http::Response answer(const Answer& a) { return http::Response::json_text(a.status, json::write(a.body)); }

automations::Store store_of(const api::Context& cx) { return automations::approved_store(cx.state().root); }

// An agent grant, the terminal credential and a remote seat are not the
// owner: the secret is the owner's to make and to read about.
std::optional<Answer> require_owner(const api::Context& cx) {
  // A call without a seat counts as the owner. With a seat, the variant must hold gate::Owner and
  // its terminal flag must be off; other alternatives leave owner false and get the 403.
  const auto& seat = cx.call().seat;
  bool owner = !seat.has_value();
  if (seat)
    if (const auto* o = std::get_if<gate::Owner>(&*seat); o && !o->terminal) owner = true;
  if (owner) return std::nullopt;
  return Answer{403, json::Value(json::Object{
                         {"error", "a webhook's secret is the owner's: an agent proposes the automation and the owner "
                                   "makes the secret"},
                         {"code", "owner_only"}})};
}

// POST /api/automations/:id/hook
http::Response hook_route(api::Context& cx, const Id& id) {
  const http::Request& req = cx.request();
  // The listener the request came in on decides this, not a header, so the sender cannot choose
  // it. handle_call compares it with the automation's allowRemote setting.
  const bool via_remote = req.listener == http::Listener::Remote;
  const Query query = text::form_fields(req.query);
  return answer(handle_call(global(), store_of(cx), id.value, via_remote, req.headers, query, req.body, clock::now_unix_ms()));
}

// POST /api/automations/:id/webhook/secret
http::Response secret_route(api::Context& cx, const Id& id) {
  if (auto refused = require_owner(cx)) return answer(*refused);
  // Rotation ends the old secret, so it needs an explicit JSON true: {"rotate": "true"} or
  // {"rotate": 1} leaves this false.
  bool rotate = false;
  if (auto body = json::parse(cx.request().body); body && body->is_object())
    if (const json::Value* r = body->find("rotate"); r && r->is_bool()) rotate = r->as_bool();
  return answer(make_secret(global(), store_of(cx), id.value, rotate));
}

// GET /api/automations/:id/webhook
http::Response describe_route(api::Context& cx, const Id& id) {
  if (auto refused = require_owner(cx)) return answer(*refused);
  return answer(describe(global(), store_of(cx), id.value));
}

}  // namespace

const json::Record<SecretBody>& SecretBody::json_record() {
  static const auto r = json::record<SecretBody>("SecretBody", json::field("rotate", &SecretBody::rotate));
  return r;
}

void router(api::Routes& routes) {
  routes.post("/api/automations/:id/hook", &hook_route);
  routes.post("/api/automations/:id/webhook/secret", &secret_route);
  routes.get("/api/automations/:id/webhook", &describe_route);
}

}  // namespace rez::webhook

REZ_JSON_RECORD(rez::webhook::SecretBody);

/*
 * Serves the connected accounts over HTTP. Provider routes check the caller first, then hand the
 * work to the settings and sign-in functions and turn the outcome into JSON or an error response.
 * Signing in takes two requests: the start answers with the URL to open and a state, and the
 * provider later sends the browser to the callback with that state. The callback has no owner
 * check, so it relies on the state and on the loopback listener instead. The door to the products'
 * servers and the connection test are only registered here.
 */
#include "providers/mcp_oauth_routes/routes.hpp"

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "providers/mcp_oauth/connections.hpp"
#include "providers/mcp_oauth/flow.hpp"
#include "providers/mcp_oauth/providers.hpp"
#include "providers/mcp_oauth_routes/access.hpp"
#include "providers/mcp_oauth_routes/check.hpp"
#include "providers/mcp_oauth_routes/door.hpp"
#include "providers/mcp_oauth_routes/settings.hpp"
#include "providers/mcp_oauth_routes/sign_in.hpp"
#include "service/logs/logs.hpp"

namespace rez::mcp_oauth_routes {

using namespace rez::mcp_oauth;

namespace {

using ProviderId = api::Param<"provider">;

http::Response json_answer(json::Value v) { return http::Response::json_text(200, json::write(v)); }

// Lets a view be shown even when no redirect URI can be made; start_sign_in calls redirect_uri
// itself because there the failure must be reported.
std::string redirect_or_empty(const McpOauthProvider& p) {
  auto r = redirect_uri(p);
  return r ? *r : std::string();
}

// The start of every provider route: the caller, then the provider.
Result<const McpOauthProvider*, AccountError> owner_and_provider(const api::Context& cx, Reach reach,
                                                                 std::string_view id) {
  // The caller is checked before the id, so one without the right gets the refusal whether or not
  // the provider exists. Handlers dereference the pointer with no null check, so a success must
  // carry a real provider.
  if (auto ok = require_owner(cx.call(), reach); !ok) return std::unexpected(ok.error());
  return provider(id);
}

// GET /api/mcp-oauth
http::Response list_providers(api::Context& cx) {
  if (auto ok = require_owner(cx.call(), Reach::Read); !ok) return error_response(ok.error());
  json::Array views;
  for (const auto& p : provider_catalogue())
    views.push_back(provider_view(p, find_connection(std::string(p.id)), redirect_or_empty(p)));
  json::Object o;
  o.push_back("providers", json::Value(std::move(views)));
  o.push_back("learn", learn_server());
  o.push_back("local", local_servers());
  return json_answer(json::Value(std::move(o)));
}

// GET /api/mcp-oauth/:provider
http::Response get_provider(api::Context& cx, const ProviderId& id) {
  auto p = owner_and_provider(cx, Reach::Read, id.value);
  if (!p) return error_response(p.error());
  return json_answer(provider_view(**p, find_connection(std::string((*p)->id)), redirect_or_empty(**p)));
}

// PUT /api/mcp-oauth/:provider
http::Response put_provider(api::Context& cx, const ProviderId& id) {
  // KeepSecret rather than Change, because the body can carry a client secret: the terminal
  // credential may read these routes but is refused here.
  auto p = owner_and_provider(cx, Reach::KeepSecret, id.value);
  if (!p) return error_response(p.error());
  auto body = json::parse(cx.request().body);
  // Malformed text and valid JSON of another kind, such as [], get the same 400; as_object() below
  // relies on this check.
  if (!body || !body->is_object()) return error_response(bad_request("the body is a JSON object"));
  auto saved = save_settings(**p, body->as_object());
  if (!saved) return error_response(saved.error());
  // The view is built from the connection the save returned, so the answer shows what this call
  // stored without a second lookup.
  return json_answer(provider_view(**p, *saved, redirect_or_empty(**p)));
}

// DELETE /api/mcp-oauth/:provider
http::Response disconnect(api::Context& cx, const ProviderId& id) {
  auto p = owner_and_provider(cx, Reach::Change, id.value);
  if (!p) return error_response(p.error());
  auto said = forget_connection(**p);
  if (!said) return error_response(said.error());
  json::Object o;
  o.push_back("ok", json::Value(true));
  o.push_back("said", json::Value(*said));
  return json_answer(json::Value(std::move(o)));
}

// POST /api/mcp-oauth/:provider/start
http::Response start_sign_in(api::Context& cx, const ProviderId& id) {
  auto p = owner_and_provider(cx, Reach::Change, id.value);
  if (!p) return error_response(p.error());
  // Resolved before begin_sign_in, so a failure here leaves no sign-in begun.
  auto redirect = redirect_uri(**p);
  if (!redirect) return error_response(redirect.error());
  auto started = begin_sign_in((*p)->id, *redirect);
  if (!started) {
    // Failing to get random bytes is this service's own fault, hence 500; other refusals, such as
    // a provider not yet set up, are 400.
    if (started.error().random_failed) return error_response(AccountError{500, "random", started.error().sentence});
    return error_response(bad_request(started.error().sentence));
  }
  json::Object o;
  o.push_back("url", json::Value(started->url));
  o.push_back("state", json::Value(started->state));
  o.push_back("redirectUri", json::Value(*redirect));
  json::Array scopes;
  for (const auto& s : started->scopes) scopes.push_back(json::Value(s));
  o.push_back("scopes", json::Value(std::move(scopes)));
  return json_answer(json::Value(std::move(o)));
}

// GET /api/mcp-oauth/callback: no credential; the state is the proof.
http::Response callback(api::Context& cx) {
  const auto& q = cx.request().query;
  const CallbackQuery in{http::query_value(q, "state"), http::query_value(q, "code"), http::query_value(q, "error"),
                         http::query_value(q, "error_description")};
  // Tested before finish_sign_in, so a callback arriving on another listener gets a 404 without
  // its state being used.
  if (cx.request().listener != http::Listener::Loopback)
    return http::Response::text(
        404, callback_page("The sign-in did not finish", "A sign-in comes back to this computer's own address only."),
        "text/html; charset=utf-8");
  const CallbackPage page = finish_sign_in(in);
  return http::Response::text(page.ok ? 200 : 400, callback_page(page.title, page.message), "text/html; charset=utf-8");
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/mcp-oauth", &list_providers);
  // This path also fits the :provider pattern with "callback" as the id. It has to reach this
  // handler, since get_provider would refuse a browser that comes back without a credential.
  routes.get("/api/mcp-oauth/callback", &callback);
  routes.get("/api/mcp-oauth/:provider", &get_provider);
  routes.put("/api/mcp-oauth/:provider", &put_provider);
  routes.del("/api/mcp-oauth/:provider", &disconnect);
  routes.post("/api/mcp-oauth/:provider/start", &start_sign_in);
  // One handler takes all three methods, so it has to tell them apart from the request.
  routes.get("/api/mcp-remote/:entry", &remote_door);
  routes.post("/api/mcp-remote/:entry", &remote_door);
  routes.del("/api/mcp-remote/:entry", &remote_door);
  routes.post("/api/mcp-oauth/:provider/test", &test_provider);
}

}  // namespace rez::mcp_oauth_routes

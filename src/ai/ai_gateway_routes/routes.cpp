/*
 * Answers the control API's gateway routes: status, tokens, revocation, settings, recent requests
 * and a test of one preset. router ties each path to a handler, which returns either a JSON value
 * or a failure with its HTTP status; the JSON records name the fields read from a body or query.
 * The handlers hold no state of their own and work on what the ai_gateway functions keep. The
 * preset test differs from the rest: it sends a real HTTP request to the gateway's own listener,
 * so it passes the same head checks as an agent's call.
 */
#include "ai/ai_gateway_routes/routes.hpp"

#include <algorithm>
#include <chrono>

#include "ai/ai_gateway/ai_gateway.hpp"
#include "ai/ai_gateway/gateway.hpp"
#include "ai/ai_gateway/tokens.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "secrets/vault/vault.hpp"
#include "service/daemon/http_client.hpp"
#include "base/json/parse.hpp"
#include "service/logs/logs.hpp"

namespace rez::ai_gateway_routes {

using namespace ai_gateway;

const json::Record<GatewayLogQuery>& GatewayLogQuery::json_record() {
  // Built on the first call and shared afterwards; C++ makes the initialization of a local static
  // safe between threads.
  static const auto r = json::record<GatewayLogQuery>("GatewayLogQuery", json::field("limit", &GatewayLogQuery::limit));
  return r;
}

namespace {

struct RevokeBody {
  std::string subject;
  static const json::Record<RevokeBody>& json_record() {
    static const auto r = json::record<RevokeBody>("RevokeBody", json::field("subject", &RevokeBody::subject));
    return r;
  }
};

Result<json::Value, api::Failure> get_gateway(api::Context&) { return status_json(); }

Result<json::Value, api::Failure> get_tokens(api::Context&) {
  json::Array rows;
  for (const auto& r : tokens::list()) rows.push_back(json::to_value(r));
  return json::Value(json::Object{{"tokens", json::Value(std::move(rows))}});
}

Result<json::Value, api::Failure> post_revoke(api::Context&, const RevokeBody& body) {
  const std::string subject(text::trim(body.subject));
  // Tested after trimming, so a subject of blanks alone counts as empty. The trimmed text is also
  // what is revoked and echoed back.
  if (subject.empty() || subject.size() > 200)
    return std::unexpected(api::error_body(400, "subject is 1 to 200 characters"));
  // The count is reported, not judged: if nothing was revoked the answer is still a success, with
  // revoked 0.
  const std::uint64_t n = revoke_tokens_of(subject);
  json::Object o;
  o.push_back("subject", subject);
  o.push_back("revoked", json::Value(static_cast<unsigned long long>(n)));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> put_settings(api::Context&, const Settings& body) {
  // The person's, in the window: the machine token saying "ui". The
  // terminal credential and grants are tools whatever they say.
  if (!actor::caller_is_window())
    return std::unexpected(api::error_body(
        403, "the gateway's settings are the person's, in the window (Settings > API keys); an agent cannot change them"));
  // Reached only after the window check, so a refused caller changes nothing. A returned text is
  // the reason the settings were not saved, and goes out as a 400.
  if (auto refused = save_settings(body)) return std::unexpected(api::error_body(400, *refused));
  logs::write_entry(logs::Level::Info, logs::kServiceSource, "gateway",
                    std::string("settings: agent CLIs through the gateway ") + (body.terminals ? "on" : "off"));
  return status_json();
}

Result<json::Value, api::Failure> get_log(api::Context&, const GatewayLogQuery& q) {
  // A missing limit gives 100, 0 is raised to 1 and 9000 is cut to 500, so no request fails on its
  // limit.
  const std::uint64_t limit = std::clamp<std::uint64_t>(q.limit.value_or(100), 1, 500);
  json::Array rows;
  for (const auto& c : recent_requests(limit)) rows.push_back(json::to_value(c));
  return json::Value(json::Object{{"requests", json::Value(std::move(rows))}});
}

// The model names of a listing: `data`, else `models`; each element's `id`
// (else `name`) without a leading "models/"; the first 20.
json::Array model_names_routes(const json::Value& body) {
  json::Array out;
  const json::Value* list = nullptr;
  if (body.is_object()) {
    list = body.as_object().find("data");
    // A `data` that is present but not an array also falls through to `models`.
    if (!list || !list->is_array()) list = body.as_object().find("models");
  }
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->as_array()) {
    // Counts names taken, not elements seen: entries without a usable name do not use up the 20.
    if (out.size() == 20) break;
    if (!e.is_object()) continue;
    const json::Value* name = e.as_object().find("id");
    // An `id` that is not a string is treated like a missing one.
    if (!name || !name->get_string()) name = e.as_object().find("name");
    if (!name || !name->get_string()) continue;
    std::string n = *name->get_string();
    // The prefix is seven characters long, so "models/abc" becomes "abc".
    if (n.starts_with("models/")) n.erase(0, 7);
    out.push_back(json::Value(std::move(n)));
  }
  return out;
}

// A failure is returned only when the test itself could not be made: unknown preset, no listener,
// no client or no answer. An error status that comes back through the gateway is a result,
// reported with ok false and its status.
Result<json::Value, api::Failure> post_preset_test(api::Context&, const api::Param<"id">& id) {
  const GatewayPreset* p = find_preset(id.value);
  if (!p) return std::unexpected(api::error_body(404, "no gateway preset '" + std::string(id.value) + "'"));
  // Copied once, so the URL and the `via` text name the same address even if the listener stops
  // meanwhile.
  const auto address = listening_address();
  if (!address) return std::unexpected(api::error_body(503, "Rez's gateway is not listening (see the log for why)"));
  const std::string url = "http://" + *address + "/" + std::string(p->id) + std::string(p->base_suffix) +
                          std::string(p->model_list_path);
  // The gateway's own service token, not the provider's key: the listener's head check looks for a
  // live gateway token.
  const std::string token = tokens::service_token();
  auto client = daemon::HttpClient::make(std::chrono::seconds(5), std::chrono::seconds(20), 8u << 20);
  if (!client) return std::unexpected(api::error_body(500, "the HTTP client could not be made"));
  daemon::HttpExchange x;
  x.url = url;
  // The token travels in the header this preset's clients would use for their key, so the test
  // also covers how the gateway reads it from there.
  if (p->auth == Auth::XApiKey) {
    x.headers.emplace_back("x-api-key", token);
    x.headers.emplace_back("anthropic-version", "2023-06-01");
  } else if (p->auth == Auth::GoogKey) {
    x.headers.emplace_back("x-goog-api-key", token);
  } else {
    x.headers.emplace_back("Authorization", "Bearer " + token);
  }
  const auto started = std::chrono::steady_clock::now();
  auto a = client->send(x);
  if (!a) return std::unexpected(api::error_body(502, "the gateway did not answer: " + a.error().text));
  const bool ok = a->status >= 200 && a->status <= 299;
  auto parsed = json::parse(a->body);
  // A body that is not JSON becomes null, which gives an empty model list and, on an error status,
  // the plain "HTTP 502" kind of message.
  const json::Value body = parsed ? *parsed : json::Value(nullptr);
  std::optional<std::string> error;
  if (!ok) {
    const json::Value* e = body.is_object() ? body.as_object().find("error") : nullptr;
    const json::Value* m = e && e->is_object() ? e->as_object().find("message") : nullptr;
    // The message comes from the answer's body and could quote a key, so known secret values are
    // removed before it is returned.
    error = vault::redact_known_values(m && m->get_string() ? *m->get_string() : "HTTP " + std::to_string(a->status));
  }
  logs::write_entry(logs::Level::Info, logs::kServiceSource, "gateway",
                    "the " + std::string(p->label) + " preset was tested through the gateway: HTTP " +
                        std::to_string(a->status));
  json::Object o;
  o.push_back("provider", std::string(p->id));
  o.push_back("ok", ok);
  o.push_back("status", json::Value(static_cast<long long>(a->status)));
  o.push_back("gateway", "builtin");
  o.push_back("via", "Rez's gateway on " + *address);
  o.push_back("upstream", upstream_of(*p));
  o.push_back("models", json::Value(model_names_routes(body)));
  // Null on success, so the field is present either way.
  o.push_back("error", error ? json::Value(*error) : json::Value(nullptr));
  // Measured on the steady clock, so a change of the system time cannot distort it; the span
  // includes parsing the answer.
  o.push_back("ms", json::Value(static_cast<unsigned long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                            .count())));
  json::Value request(nullptr);
  for (const auto& [name, value] : a->headers) {
    // Compared exactly, in lower case. The loop stops at the first header of this name, even if
    // its value is then rejected.
    if (name != "x-rez-gateway-request") continue;
    bool visible = true;
    for (unsigned char c : value)
      if (c != '\t' && (c < 32 || c > 126)) visible = false;
    // Only tabs and printable ASCII are passed on; one other byte leaves `request` null instead of
    // putting a damaged id into the answer.
    if (visible) request = json::Value(value);
    break;
  }
  o.push_back("request", std::move(request));
  return json::Value(std::move(o));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/gateway", &get_gateway);
  routes.get("/api/gateway/log", &get_log, api::Runs::WhereRead);
  routes.get("/api/gateway/tokens", &get_tokens);
  routes.post("/api/gateway/tokens/revoke", &post_revoke);
  routes.put("/api/gateway/settings", &put_settings);
  // The `:id` part of the path reaches post_preset_test as its Param<"id">, so the two names must
  // agree.
  routes.post("/api/gateway/presets/:id/test", &post_preset_test);
}

}  // namespace rez::ai_gateway_routes

REZ_QUERY_RECORD(rez::ai_gateway_routes::GatewayLogQuery);

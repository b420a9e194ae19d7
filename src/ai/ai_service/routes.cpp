/*
 * Answers the HTTP requests under /api/ai. Handlers for the hosted service turn the request into
 * one call through forward(), which resolves the access, relays the method, path and body, and
 * sends the remote status and JSON back. Project and bring-your-own-key handlers call local
 * functions instead, and send the resulting AiAnswer the same way. Handlers that accept a
 * free-form body return Answer, so a body that fails to parse becomes an api::Failure before the
 * hosted service is called. router() ties paths to handlers.
 */
#include "ai/ai_service/routes.hpp"

#include "ai/ai_gateway/gateway.hpp"
#include "ai/ai_service/binding.hpp"
#include "ai/ai_service/byok.hpp"
#include "ai/ai_service/client.hpp"
#include "ai/ai_service/skills.hpp"
#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "secrets/vault/local_file.hpp"

namespace rez::ai_service {

namespace {

using Answer = Result<http::Response, api::Failure>;

// Carries the id of a vault entry and not the key itself, so the secret does not travel in the
// request. put_tenant_key looks the value up.
struct KeySetBody {
  std::string vault_id;
  static const json::Record<KeySetBody>& json_record() {
    static const auto r = json::record<KeySetBody>("KeySetBody", json::field("vaultId", &KeySetBody::vault_id));
    return r;
  }
};

// There are two ways to push. With fromProject set, put_skills collects the list itself and the
// two arrays here are ignored. Without it the arrays are sent as given, and as both are defaulted,
// leaving one out sends an empty list.
struct SkillsPushBody {
  std::optional<std::string> from_project;
  std::vector<json::Value> skills, subagents;
  static const json::Record<SkillsPushBody>& json_record() {
    static const auto r = json::record<SkillsPushBody>(
        "SkillsPushBody", json::field("fromProject", &SkillsPushBody::from_project),
        json::field("skills", &SkillsPushBody::skills).defaulted(),
        json::field("subagents", &SkillsPushBody::subagents).defaulted());
    return r;
  }
};

// Keeps the status the answer carries, so a refusal from the hosted service or a local
// error_answer reaches the caller with its own code.
http::Response sent(const AiAnswer& a) { return http::Response::json_text(a.status, json::write(a.body)); }

// One hosted call with the caller's access.
http::Response forward(std::string_view method, const std::string& path, std::optional<json::Value> body = std::nullopt) {
  return sent(request(resolve_access(), method, path, body));
}

// An empty query becomes nullopt, so with_query can tell "nothing to add" from text to append. The
// text is not parsed here.
std::optional<std::string> raw_query(api::Context& cx) {
  const std::string& q = cx.request().query;
  if (q.empty()) return std::nullopt;
  return q;
}

// Reads a JSON value of no fixed shape: no field is checked here. A read_body failure is converted
// to the API's own failure type, which the handler returns as it is.
Result<json::Value, api::Failure> any_body(api::Context& cx) {
  const auto& req = cx.request();
  auto body = json::read_body<json::Value>(req.headers.get("content-type"), req.body);
  if (!body) return std::unexpected(api::Failure(api::from_body(std::move(body.error()))));
  return std::move(*body);
}

// The keys, skills and app-keys handlers append to this path. The id goes through path_segment
// before it joins the URL, as must the provider and key id appended after it.
std::string tenant_path(const api::Param<"id">& id) { return "/v1/admin/tenants/" + path_segment(id.value); }

// Here configured is true when either the service token or the signed-in identity has a token,
// while tokenSource speaks of the service token alone. A caller who is just signed in gets
// configured true, tokenSource "none" and identity true.
http::Response get_status(api::Context&) {
  const auto [base, _] = base_url();
  const auto token = service_token();
  const Identity who = signed_in_identity();
  // hosted_gateway_mismatch returns a value when something does not fit, so an empty result means
  // the hosted gateway is available.
  const bool hosted = !hosted_gateway_mismatch(base).has_value();
  json::Object o;
  o.push_back("configured", token.has_value() || who.token.has_value());
  o.push_back("serviceUrl", base);
  o.push_back("gatewayId", std::string(kGatewayId));
  o.push_back("tokenSource", token ? token->source : std::string("none"));
  o.push_back("identity", who.token.has_value());
  json::Object gateway;
  gateway.push_back("active", ai_gateway::active_gateway());
  gateway.push_back("hostedAvailable", hosted);
  o.push_back("gateway", json::Value(std::move(gateway)));
  return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

http::Response get_platform(api::Context&) { return forward("GET", "/v1/admin/zevireru"); }

Answer put_platform(api::Context& cx) {
  auto body = any_body(cx);
  if (!body) return std::unexpected(std::move(body.error()));
  return forward("PUT", "/v1/admin/zevireru", std::move(*body));
}

// The query goes on as received, so filters the hosted service understands need no code here.
http::Response get_tenants(api::Context& cx) { return forward("GET", with_query("/v1/admin/tenants", raw_query(cx))); }

Answer post_tenant(api::Context& cx) {
  auto body = any_body(cx);
  if (!body) return std::unexpected(std::move(body.error()));
  return forward("POST", "/v1/admin/tenants", std::move(*body));
}

http::Response get_tenant(api::Context&, const api::Param<"id">& id) { return forward("GET", tenant_path(id)); }

Answer patch_tenant(api::Context& cx, const api::Param<"id">& id) {
  auto body = any_body(cx);
  if (!body) return std::unexpected(std::move(body.error()));
  return forward("PATCH", tenant_path(id), std::move(*body));
}

http::Response delete_tenant(api::Context&, const api::Param<"id">& id) { return forward("DELETE", tenant_path(id)); }

// Turns a vault entry's id into its value and sends that to the tenant's slot for the provider.
// Both local refusals, an unknown id and a value that can't be revealed, are 400 answers given
// before the hosted call.
http::Response put_tenant_key(api::Context&, const api::Param<"id">& id, const api::Param<"provider">& provider,
                              const KeySetBody& body) {
  // The entry is copied out because the list lives only as long as the if statement. When the
  // listing fails the loop is skipped and entry stays empty, which gives the same 400 as an
  // unknown id.
  std::optional<vault::VaultEntry> entry;
  if (auto listed = vault::list_entries(std::nullopt))
    for (auto& e : *listed)
      if (e.id == body.vault_id) entry = e;
  if (!entry) return sent(error_answer(400, "no vault entry '" + body.vault_id + "'"));
  auto value = vault::reveal_value(*entry);
  if (!value) return sent(error_answer(400, value.error().message));
  return forward("PUT", tenant_path(id) + "/keys/" + path_segment(provider.value),
                 json::Value(json::Object{{"value", json::Value(*value)}}));
}

http::Response delete_tenant_key(api::Context&, const api::Param<"id">& id, const api::Param<"provider">& provider) {
  return forward("DELETE", tenant_path(id) + "/keys/" + path_segment(provider.value));
}

http::Response put_skills(api::Context& cx, const api::Param<"id">& id, const SkillsPushBody& body) {
  json::Object o;
  if (body.from_project) {
    // A failed collection is already a complete answer, such as the 404 for an unknown project, so
    // it is sent as it is and nothing is forwarded.
    auto collected = collect_project_skills(cx.shared_state()->root, *body.from_project);
    if (!collected) return sent(collected.error());
    o.push_back("skills", json::Value(std::move(*collected)));
    // An empty array is sent rather than no field, so both branches produce the same two fields.
    o.push_back("subagents", json::Value(json::Array{}));
  } else {
    // The body is const, so the arrays are copied rather than moved.
    o.push_back("skills", json::Value(json::Array(body.skills)));
    o.push_back("subagents", json::Value(json::Array(body.subagents)));
  }
  return forward("PUT", tenant_path(id) + "/skills", json::Value(std::move(o)));
}

Answer post_app_key(api::Context& cx, const api::Param<"id">& id) {
  auto body = any_body(cx);
  if (!body) return std::unexpected(std::move(body.error()));
  return forward("POST", tenant_path(id) + "/app-keys", std::move(*body));
}

http::Response delete_app_key(api::Context&, const api::Param<"id">& id, const api::Param<"key_id">& key) {
  return forward("DELETE", tenant_path(id) + "/app-keys/" + path_segment(key.value));
}

http::Response get_usage(api::Context& cx) { return forward("GET", with_query("/v1/admin/usage", raw_query(cx))); }
http::Response get_logs(api::Context& cx) { return forward("GET", with_query("/v1/admin/logs", raw_query(cx))); }
http::Response get_log(api::Context&, const api::Param<"id">& id) {
  return forward("GET", "/v1/admin/logs/" + path_segment(id.value));
}

// Answered by project_card from the state's root folder, not through forward().
http::Response get_project(api::Context& cx, const api::Param<"id">& id) {
  return sent(project_card(cx.shared_state()->root, id.value));
}

http::Response put_project(api::Context& cx, const api::Param<"id">& id, const ProjectAiPatch& body) {
  return sent(bind_project(cx.shared_state()->root, id.value, body));
}

http::Response post_byok(api::Context&, const api::Param<"provider">& provider, const ByokBody& body) {
  return sent(store_gateway_key(provider.value, body));
}

// Takes no body: the provider's name is the one thing this request supplies, unlike post_byok,
// which also passes on a ByokBody.
http::Response post_byok_acp(api::Context&, const api::Param<"provider">& provider) {
  return sent(store_acp_gateway_key(provider.value));
}

}  // namespace

// The names after a colon are the ones the handlers' Param types carry: ":key_id" is what
// delete_app_key reads as Param<"key_id">. Keep the two in step when a route is added or renamed.
void router(api::Routes& routes) {
  routes.get("/api/ai/status", &get_status);
  routes.get("/api/ai/zevireru", &get_platform);
  routes.put("/api/ai/zevireru", &put_platform);
  routes.get("/api/ai/tenants", &get_tenants);
  routes.post("/api/ai/tenants", &post_tenant);
  routes.get("/api/ai/tenants/:id", &get_tenant);
  routes.patch("/api/ai/tenants/:id", &patch_tenant);
  routes.del("/api/ai/tenants/:id", &delete_tenant);
  routes.put("/api/ai/tenants/:id/keys/:provider", &put_tenant_key);
  routes.del("/api/ai/tenants/:id/keys/:provider", &delete_tenant_key);
  routes.put("/api/ai/tenants/:id/skills", &put_skills);
  routes.post("/api/ai/tenants/:id/app-keys", &post_app_key);
  routes.del("/api/ai/tenants/:id/app-keys/:key_id", &delete_app_key);
  routes.get("/api/ai/usage", &get_usage);
  routes.get("/api/ai/logs", &get_logs);
  routes.get("/api/ai/logs/:id", &get_log);
  routes.get("/api/ai/projects/:id", &get_project);
  routes.put("/api/ai/projects/:id", &put_project);
  routes.post("/api/ai/gateway/byok/:provider", &post_byok);
  routes.post("/api/ai/gateway/byok-acp/:provider", &post_byok_acp);
}

}  // namespace rez::ai_service

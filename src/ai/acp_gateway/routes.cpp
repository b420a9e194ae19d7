#include "ai/acp_gateway/routes.hpp"

#include "ai/acp_gateway/adapters.hpp"
#include "ai/acp_gateway/keys.hpp"
#include "ai/acp_gateway/route_body.hpp"
#include "base/json/write.hpp"
#include "terminals/shell_install/shell_install.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"

namespace rez::acp_gateway {

namespace {

struct KeyBody {
  std::string value;
  static const json::Record<KeyBody>& json_record() {
    static const auto r = json::record<KeyBody>("KeyBody", json::field("value", &KeyBody::value));
    return r;
  }
};

// The person's window alone: the machine token with the client "ui".
std::optional<api::Failure> acp_person_only(std::string_view what) {
  if (actor::caller_is_window()) return std::nullopt;
  return api::error_body(403, std::string(what) +
                              " is the person's, in the window (Settings > API keys); an agent or a tool cannot");
}

Result<const ProviderPreset*, api::Failure> acp_provider(std::string_view id) {
  if (const ProviderPreset* p = provider_preset(id)) return p;
  std::string ids;
  for (const auto& p : providers()) ids += (ids.empty() ? "" : ", ") + std::string(p.id);
  return std::unexpected(api::error_body(404, "no ACP provider '" + std::string(id) + "'; the providers are " + ids));
}

Result<json::Value, api::Failure> acp_answer(Result<json::Value, KeyFailure> r) {
  if (!r) return std::unexpected(api::error_body(r.error().status, std::move(r.error().sentence)));
  return std::move(*r);
}

json::Value get_keys(api::Context&) { return keys_report(); }

bool shell_install_known(const std::string& name) { return shell_install::acp_adapter(name) != nullptr; }

Result<json::Value, api::Failure> put_key(api::Context&, const api::Param<"provider">& provider, const KeyBody& body) {
  if (auto no = acp_person_only("adding an API key")) return std::unexpected(std::move(*no));
  auto p = acp_provider(provider.value);
  if (!p) return std::unexpected(std::move(p.error()));
  const std::string key(text::trim(body.value));
  if (auto bad = key_problem(key)) return std::unexpected(api::error_body(400, *bad));
  return acp_answer(store_key(**p, key));
}

Result<json::Value, api::Failure> delete_key(api::Context&, const api::Param<"provider">& provider) {
  if (auto no = acp_person_only("removing an API key")) return std::unexpected(std::move(*no));
  auto p = acp_provider(provider.value);
  if (!p) return std::unexpected(std::move(p.error()));
  return acp_answer(remove_key(**p));
}

Result<json::Value, api::Failure> post_test_key(api::Context&, const api::Param<"provider">& provider) {
  auto p = acp_provider(provider.value);
  if (!p) return std::unexpected(std::move(p.error()));
  return acp_answer(test_key(**p));
}

json::Value get_adapters(api::Context&) { return adapters_report(); }

Result<json::Value, api::Failure> post_install_adapter(api::Context&, const api::Param<"id">& id) {
  if (auto no = acp_person_only("installing an ACP adapter")) return std::unexpected(std::move(*no));
  const std::string name = "acp-" + id.value;
  if (!shell_install_known(name))
    return std::unexpected(api::error_body(404, "'" + id.value + "' is not an ACP adapter REZ installs (claude, codex, gemini)"));
  return acp_answer(install_adapter(name));
}

// The route of one ACP session. A provider key goes only to a caller with
// the machine token (the agent daemon), never to a terminal's credential or
// a grant, and is never cached on the way.
Result<http::Response, api::Failure> post_route(api::Context&, const RouteBody& body) {
  auto p = acp_provider(body.provider);
  if (!p) return std::unexpected(std::move(p.error()));
  if (actor::current_credential() != actor::Credential::Person)
    return std::unexpected(api::error_body(403, "a session's provider key is handed to REZ's agent daemon alone, on the machine token"));
  std::optional<RouteMeta> meta;
  const auto& m = body.meta;
  if (m.adapter || m.session || m.project || m.orchestration || m.node)
    meta = RouteMeta{m.adapter, m.session, m.project, m.orchestration, m.node};
  auto answer = acp_answer(route_session(**p, meta));
  if (!answer) return std::unexpected(std::move(answer.error()));
  http::Response r = http::Response::json_text(200, json::write(*answer));
  r.headers.set("cache-control", "no-store");
  return r;
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/acp/adapters", &get_adapters);
  routes.post("/api/acp/adapters/:id/install", &post_install_adapter);
  routes.post("/api/acp/route", &post_route);
  routes.get("/api/acp/keys", &get_keys);
  routes.put("/api/acp/keys/:provider", &put_key);
  routes.del("/api/acp/keys/:provider", &delete_key);
  routes.post("/api/acp/keys/:provider/test", &post_test_key);
}

}  // namespace rez::acp_gateway

REZ_JSON_RECORD(rez::acp_gateway::RouteMetaWire);
REZ_JSON_RECORD(rez::acp_gateway::RouteBody);

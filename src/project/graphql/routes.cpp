#include "project/graphql/routes.hpp"

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "service/known_values/known_values.hpp"
#include "project/config/store.hpp"
#include "project/config/workspace.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/graphql/graphql.hpp"

namespace rez::graphql {

namespace {

using Answer = Result<json::Value, api::Failure>;

struct GraphqlRequest {
  std::string query;
  std::optional<json::Value> variables;
  std::optional<std::string> operation_name;
  static const json::Record<GraphqlRequest>& json_record() {
    static const auto r = json::record<GraphqlRequest>(
        "GraphqlRequest", json::field("query", &GraphqlRequest::query),
        json::field("variables", &GraphqlRequest::variables),
        json::field("operationName", &GraphqlRequest::operation_name));
    return r;
  }
};

struct SettingsBody {
  bool allow_mutations = false;
  static const json::Record<SettingsBody>& json_record() {
    static const auto r =
        json::record<SettingsBody>("SettingsBody", json::field("allowMutations", &SettingsBody::allow_mutations));
    return r;
  }
};

bool mutations_allowed_routes(const state::ControlPlaneState& st) {
  auto w = config::load_workspace(config::store_for(st.root));
  return w && w->graphql.allow_mutations;
}

std::optional<std::string> extension_version_routes() {
  if (!db::pool_present()) return std::nullopt;
  auto v = db::guarded<std::optional<std::string>>([](db::CachedClient& c) -> Result<std::optional<std::string>> {
    auto row = c.query_opt_once("select extversion from pg_extension where extname = 'pg_graphql'");
    if (!row || !*row) return std::optional<std::string>();
    auto t = (*row)->opt_text(0);
    if (!t) return std::optional<std::string>();
    return *t;
  });
  if (!v) return std::nullopt;
  return *v;
}

json::Value status_routes(const state::ControlPlaneState& st) {
  const bool allow = mutations_allowed_routes(st);
  const auto ext = extension_version_routes();
  std::optional<std::int64_t> schema;
  if (auto pool = db::shared_pool())
    if (auto probe = db::probe_pool(*pool)) schema = probe->schema_version;
  json::Object o;
  o.push_back("available", ext ? true : db::graphql_available());
  o.push_back("extVersion", ext ? json::Value(*ext) : json::Value(nullptr));
  o.push_back("allowMutations", allow);
  o.push_back("schemaVersion", schema ? json::Value(*schema) : json::Value(nullptr));
  return json::Value(std::move(o));
}

Answer graphql_status(api::Context& cx) { return status_routes(cx.state()); }

Answer graphql_request(api::Context& cx, const GraphqlRequest& body) {
  if (text::trim(body.query).empty())
    return std::unexpected(json_error::graphql_response(400, "query must not be empty"));
  const bool allow = mutations_allowed_routes(cx.state());
  if (!db::pool_present())
    return std::unexpected(json_error::graphql_response(500, "could not reach the database: no database connected"));
  auto r = execute_pooled(Request{body.query, body.variables, body.operation_name}, allow);
  if (!r) {
    const std::string& why = r.error().message;
    // The pool's own refusals mean the database was never reached; every
    // other failure is the request's and goes back as a GraphQL error.
    if (why == "no database connected" || why.starts_with("the database is being migrated"))
      return std::unexpected(json_error::graphql_response(500, "could not reach the database: " + why));
    json::Object e{{"message", json::Value(why)}};
    return json::Value(json::Object{{"errors", json::Value(json::Array{json::Value(std::move(e))})}});
  }
  return std::move(*r);
}

Answer graphql_settings(api::Context& cx, const SettingsBody& body) {
  auto& store = config::store_for(cx.state().root);
  auto w = config::load_workspace(store);
  if (!w) return std::unexpected(api::error_body(400, w.error().message));
  w->graphql.allow_mutations = body.allow_mutations;
  if (auto ok = links::save_workspace(store, *w); !ok) return std::unexpected(api::error_body(400, ok.error().message));
  return status_routes(cx.state());
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/graphql", &graphql_request);
  routes.get("/api/graphql/status", &graphql_status);
  routes.put("/api/graphql/settings", &graphql_settings);
}

}  // namespace rez::graphql

namespace rez::json_error {

api::Refusal graphql_response(std::uint16_t status, std::string message) {
  return graphql_response_text(status, message);
}

api::Refusal graphql_response_text(std::uint16_t status, std::string_view message) {
  return api::error_refusal(status, known_values::redact_known_values(message));
}

}  // namespace rez::json_error

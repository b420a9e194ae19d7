/*
 * Serves the GraphQL endpoint, its status and the switch that allows mutations. A request passes a
 * check for blank text, then the workspace setting, then the database, and the outcome becomes
 * either the database's own JSON or an error body. The setting lives in the workspace config: the
 * settings route writes it, and the other two read it on each call. Errors leave through
 * answer_or_errors or the json_error functions at the end, and both hide known vault values in the
 * message.
 */
#include "project/graphql/routes.hpp"

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "service/known_values/known_values.hpp"
#include "project/config/store.hpp"
#include "project/config/edits.hpp"
#include "project/config/workspace.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/graphql/graphql.hpp"

namespace rez::graphql {

namespace {

using Answer = Result<json::Value, api::Failure>;

// The variables and the operation name are optional and are handed on as absent when the body
// leaves them out.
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

// A workspace that cannot be loaded counts as not allowing mutations, so a broken config leaves
// requests read-only.
bool mutations_allowed_routes(const state::ControlPlaneState& st) {
  auto w = config::load_workspace(config::store_for(st.root));
  return w && w->graphql.allow_mutations;
}

// available, extVersion, allowMutations, schemaVersion: the version of the
// extension and of the schema are null when the database gives none or
// cannot be asked.
json::Value status_routes(const state::ControlPlaneState& st) {
  const bool allow = mutations_allowed_routes(st);
  std::optional<std::string> ext;
  if (auto v = db::graphql_version()) ext = *v;
  std::optional<std::int64_t> schema;
  // Two steps can leave the schema version null: the probe may fail, or it may succeed without a
  // version.
  if (auto probe = db::count_tables()) schema = probe->schema_version;
  json::Object o;
  // A version in hand already proves the extension is there, so the separate question is asked
  // only without one.
  o.push_back("available", ext ? true : db::graphql_available());
  o.push_back("extVersion", ext ? json::Value(*ext) : json::Value(nullptr));
  o.push_back("allowMutations", allow);
  o.push_back("schemaVersion", schema ? json::Value(*schema) : json::Value(nullptr));
  return json::Value(std::move(o));
}

Answer graphql_status(api::Context& cx) { return status_routes(cx.state()); }

// The database's answer as it is, also when it carries `errors`; a request
// the database refused is GraphQL's own error form; only a database that
// cannot be reached at all is a 500.
Answer graphql_request(api::Context& cx, const GraphqlRequest& body) {
  // Trimming makes a query of spaces count as empty, and the 400 is given before the config or the
  // database is touched.
  if (text::trim(body.query).empty())
    return std::unexpected(json_error::graphql_response(400, "query must not be empty"));
  const bool allow = mutations_allowed_routes(cx.state());
  // The result is nested. The outer failure means no connection was made and ends as the 500
  // below; the inner result is the database's answer or refusal, which answer_or_errors turns into
  // a normal reply.
  auto reached = execute_pooled(Request{body.query, body.variables, body.operation_name}, allow);
  if (!reached)
    return std::unexpected(
        json_error::graphql_response(500, "could not reach the database: " + reached.error().message));
  return answer_or_errors(std::move(*reached));
}

Answer graphql_settings(api::Context& cx, const SettingsBody& body) {
  if (auto ok = config::set_graphql_mutations(config::store_for(cx.state().root), body.allow_mutations); !ok)
    return std::unexpected(json_error::graphql_response(500, ok.error().message));
  // Reached after the save succeeded, so the value sent back is the one just stored.
  return json::Value(json::Object{{"allowMutations", body.allow_mutations}});
}

}  // namespace

// An answer is moved through without redaction. A refusal becomes a list with one entry, as in
// {"errors":[{"message":"..."}]}, the shape GraphQL clients look for.
json::Value answer_or_errors(Result<json::Value> answered) {
  if (answered) return std::move(*answered);
  json::Object e{{"message", json::Value(known_values::redact_known_values(answered.error().message))}};
  return json::Value(json::Object{{"errors", json::Value(json::Array{json::Value(std::move(e))})}});
}

void router(api::Routes& routes) {
  routes.post("/api/graphql", &graphql_request);
  routes.get("/api/graphql/status", &graphql_status);
  routes.put("/api/graphql/settings", &graphql_settings);
}

}  // namespace rez::graphql

namespace rez::json_error {

// The string is owned by this call and outlives the view passed on, so a caller may hand over a
// temporary.
api::Refusal graphql_response(std::uint16_t status, std::string message) {
  return graphql_response_text(status, message);
}

api::Refusal graphql_response_text(std::uint16_t status, std::string_view message) {
  // Redaction sits here, where both forms pass, so the status has no influence on it and callers
  // can pass raw error text.
  return api::error_refusal(status, known_values::redact_known_values(message));
}

}  // namespace rez::json_error

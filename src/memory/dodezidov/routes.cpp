#include "memory/dodezidov/routes.hpp"

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "memory/dodezidov/cli_install.hpp"
#include "memory/dodezidov/engine_service.hpp"
#include "service/known_values/known_values.hpp"
#include "control/state/state.hpp"
#include "memory/dodezidov/dodezidov.hpp"

namespace rez::dodezidov {

// GET /api/dodezidov/resolve-bank: the bank asked for, the project and the
// scope it resolves in.
struct BankResolveQuery {
  std::optional<std::string> bank;
  std::optional<std::string> project_id;
  std::optional<std::string> scope;
  static constexpr bool kQuery = true;
  static const json::Record<BankResolveQuery>& json_record();
};

const json::Record<BankResolveQuery>& BankResolveQuery::json_record() {
  static const auto r = json::record<BankResolveQuery>("BankResolveQuery", json::field("bank", &BankResolveQuery::bank),
                                                       json::field("projectId", &BankResolveQuery::project_id),
                                                       json::field("scope", &BankResolveQuery::scope));
  return r;
}

namespace {

struct EnabledBody {
  bool enabled = false;
  static const json::Record<EnabledBody>& json_record() {
    static const auto r = json::record<EnabledBody>("EnabledBody", json::field("enabled", &EnabledBody::enabled));
    return r;
  }
};

struct RetainFromPathBody {
  std::string path;
  std::vector<std::string> tags;
  std::optional<std::string> document_id;
  static const json::Record<RetainFromPathBody>& json_record() {
    static const auto r = json::record<RetainFromPathBody>(
        "RetainFromPathBody", json::field("path", &RetainFromPathBody::path),
        json::field("tags", &RetainFromPathBody::tags).defaulted(),
        json::field("documentId", &RetainFromPathBody::document_id));
    return r;
  }
};

struct TransferImportBody {
  std::string path;
  std::optional<std::string> mode;
  static const json::Record<TransferImportBody>& json_record() {
    static const auto r = json::record<TransferImportBody>(
        "TransferImportBody", json::field("path", &TransferImportBody::path),
        json::field("mode", &TransferImportBody::mode));
    return r;
  }
};

struct TransferExportBody {
  std::string project_id;
  bool include_history = false;
  bool include_config = false;
  static const json::Record<TransferExportBody>& json_record() {
    static const auto r = json::record<TransferExportBody>(
        "TransferExportBody", json::field("projectId", &TransferExportBody::project_id),
        json::field("includeHistory", &TransferExportBody::include_history).defaulted(),
        json::field("includeConfig", &TransferExportBody::include_config).defaulted());
    return r;
  }
};

using Bank = api::Param<"bank">;
// The remainder of a catch-all path (the router decoded it).
std::string rest_routes(api::Context& cx) { return std::string(cx.param("rest").value_or("")); }

http::Response reply_routes(const Reply& r) { return http::Response::json_text(r.status, json::write(r.body)); }

// The body forwarded to the engine: only a JSON body that parses.
std::optional<json::Value> json_body_routes(const http::Request& rq) {
  auto type = rq.headers.get("content-type");
  if (!type || rq.body.empty()) return std::nullopt;
  const std::string t = text::ascii_lower(*type);
  if (t.find("json") == std::string::npos) return std::nullopt;
  auto v = json::parse(rq.body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string_view> raw_query_routes(const http::Request& rq) {
  if (rq.target.find('?') == std::string::npos) return std::nullopt;
  return std::string_view(rq.query);
}

BoundBank bound_bank_routes(api::Context& cx) {
  return [st = cx.shared_state()](const std::string& id) -> std::optional<std::string> {
    auto p = api::Project::resolve_in(*st, id);
    if (!p) return std::nullopt;
    if (const auto* b = p->meta.find("memoryBank"); b && b->is_string()) return b->as_string();
    return std::nullopt;
  };
}

// A caller who is not the person may send only project files.
std::optional<Reply> path_refusal_routes(api::Context& cx, const std::string& path) {
  const auto who = actor::current_credential();
  if (who != actor::Credential::Terminal && who != actor::Credential::Agent) return std::nullopt;
  if (auto sentence = agent_path_refusal(cx.state().root, path)) return error_json(403, *sentence);
  return std::nullopt;
}

http::Response status_route(api::Context& cx) {
  const auto s = settings_from_workspace(cx.state().root);
  if (!s.enabled && !enabled()) return http::Response::json_text(200, json::write(disabled_status()));
  return http::Response::json_text(200, json::write(status_answer(true)));
}

http::Response set_enabled_route(api::Context& cx, const EnabledBody& b) {
  if (auto saved = set_enabled(cx.state().root, b.enabled); !saved)
    return reply_routes(error_json(500, saved.error().message));
  set_switch(b.enabled);
  switched(b.enabled);
  const bool on = enabled();
  json::Object o;
  o.push_back("enabled", on);
  o.push_back("message", on ? json::Value() : json::Value(kDisabledMessage));
  return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

http::Response resolve_bank_route(api::Context& cx, const BankResolveQuery& q) {
  auto got = resolve_bank(bound_bank_routes(cx), q.project_id, q.scope, q.bank);
  if (!got) return reply_routes(error_json(400, got.error().message));
  json::Object o;
  o.push_back("bankId", *got);
  return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

http::Response register_mcp_route(api::Context& cx) { return reply_routes(register_mcp(cx.state().root)); }

// The installed engine's details, null before install (on the blocking pool:
// it asks the engine).
json::Value engine_details_route(api::Context&) { return engine::details().value_or(json::Value()); }

// Runs on the blocking pool (a download and a child); every error text
// leaves without a vault value in it.
http::Response cli_install_route(api::Context&) {
  auto done = install_cli();
  if (!done) return reply_routes(error_json(400, known_values::redact_known_values(done.error().message)));
  return reply_routes(Reply{200, std::move(*done)});
}

http::Response retain_from_path_route(api::Context& cx, const Bank& bank, const RetainFromPathBody& b) {
  if (auto refused = path_refusal_routes(cx, b.path)) return reply_routes(*refused);
  return reply_routes(upload_file(retain_path(bank.value, b.tags, b.document_id), "file", b.path));
}

http::Response import_from_path_route(api::Context& cx, const Bank& bank, const TransferImportBody& b) {
  if (auto refused = path_refusal_routes(cx, b.path)) return reply_routes(*refused);
  return reply_routes(upload_file(import_path(bank.value, b.mode), "file", b.path));
}

http::Response export_to_project_route(api::Context& cx, const Bank& bank, const TransferExportBody& b) {
  return reply_routes(
      export_to_project(cx.state().root, bank.value, b.project_id, b.include_history, b.include_config));
}

http::Response forward_tenant(api::Context& cx) {
  const std::string rest = rest_routes(cx);
  std::string_view trimmed = rest;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  if (trimmed.size() >= 6 && trimmed.starts_with("banks/"))
    return reply_routes(
        error_json(400, "bank-scoped paths go through /api/dodezidov/banks/:bank/... (the cost-gated route)"));
  const auto& rq = cx.request();
  return reply_routes(call(rq.method, with_query("/v1/default/" + rest, raw_query_routes(rq)), json_body_routes(rq)));
}

http::Response forward_bank_path(api::Context& cx, const Bank& bank) {
  const std::string rest = rest_routes(cx);
  const auto& rq = cx.request();
  if (is_cost_gated(rq.method, rest)) {
    if (auto refused = cost_gate(cx.state().root)) return reply_routes(*refused);
  }
  std::string_view r = rest;
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  const std::string path = "/v1/default/banks/" + percent_encode(bank.value) + "/" + std::string(r);
  return reply_routes(call(rq.method, with_query(path, raw_query_routes(rq)), json_body_routes(rq)));
}

http::Response forward_bank(api::Context& cx, const Bank& bank) {
  const auto& rq = cx.request();
  const std::string path = "/v1/default/banks/" + percent_encode(bank.value);
  return reply_routes(call(rq.method, with_query(path, raw_query_routes(rq)), json_body_routes(rq)));
}

}  // namespace

http::Response require_enabled(router::Call& c, const router::Handler& next) {
  const std::string& p = c.request.path;
  if (p == "/api/dodezidov/resolve-bank" || p == "/api/dodezidov/enabled" || p == "/api/dodezidov/status")
    return next(c);
  if (!enabled()) return reply_routes(disabled_answer());
  return next(c);
}

void router(api::Routes& routes) {
  routes.post("/api/dodezidov/enabled", &set_enabled_route);
  routes.get("/api/dodezidov/status", &status_route);
  routes.get("/api/dodezidov/resolve-bank", &resolve_bank_route);
  routes.post("/api/dodezidov/mcp/register", &register_mcp_route);
  routes.post("/api/dodezidov/cli/install", &cli_install_route);
  routes.get("/api/services/dodezidov/details", &engine_details_route);
  routes.post("/api/dodezidov/banks/:bank/files/retain-from-path", &retain_from_path_route);
  routes.post("/api/dodezidov/banks/:bank/transfer/import-from-path", &import_from_path_route);
  routes.post("/api/dodezidov/banks/:bank/transfer/export-to-project", &export_to_project_route);
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    routes.bind(m, "/api/dodezidov/tenant/*rest", &forward_tenant, api::Runs::BlockingPool);
    routes.bind(m, "/api/dodezidov/banks/:bank/*rest", &forward_bank_path, api::Runs::BlockingPool);
  }
  for (const char* m : {"GET", "PUT", "PATCH", "DELETE"})
    routes.bind(m, "/api/dodezidov/banks/:bank", &forward_bank, api::Runs::BlockingPool);
}

}  // namespace rez::dodezidov

REZ_QUERY_RECORD(rez::dodezidov::BankResolveQuery);

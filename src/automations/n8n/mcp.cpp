// n8n's MCP server: JSON-RPC calls over HTTP, the token check, the
// execute_workflow tool, and single workflows made available to it.
#include "automations/n8n/client.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::n8n {

namespace {

// The JSON of an answer: a body that is an object, else the first "data:"
// line of an event stream.
std::optional<json::Value> read_rpc_answer(std::string_view body) {
  const std::string_view lead = text::trim_ascii(body);
  // A body that starts as an object is judged by that parse alone; if it fails, the lines are not
  // searched.
  if (!lead.empty() && lead.front() == '{') {
    auto parsed = json::parse(lead);
    if (parsed) return std::move(*parsed);
    return std::nullopt;
  }
  std::size_t at = 0;
  // `at` may equal the size after a final newline: for "a\n" the last round starts at 2, sees an
  // empty line and stops. substr allows that position but throws beyond it.
  while (at <= body.size()) {
    const auto nl = body.find('\n', at);
    std::string_view line = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Event streams may end their lines with CR LF; only the LF was removed by the search.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      // The first data line decides: if it does not parse, the answer is none, and later lines are
      // not tried.
      auto parsed = json::parse(text::trim_ascii(line.substr(5)));
      if (parsed) return std::move(*parsed);
      return std::nullopt;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

// Each call is one request with one answer, so the constant id 1 is enough. Failures come in
// layers: no answer from n8n, a refused token, a bad HTTP status, an unreadable body, and last an
// error inside the JSON-RPC answer.
N8nResult<json::Value> mcp_call(const std::string& base, const std::string& token, std::string_view method,
                                json::Value params) {
  json::Object rpc{{"jsonrpc", "2.0"}, {"id", 1}, {"method", std::string(method)}, {"params", std::move(params)}};
  auto got = send_request("POST", base + "/mcp-server/http",
                          {{"authorization", "Bearer " + token}, {"accept", "application/json, text/event-stream"}},
                          json::Value(std::move(rpc)));
  if (!got) return n8n_fail(std::move(got.error()));
  // Both statuses become NotConnected, the kind check_mcp_token looks for to tell a refused token
  // from other trouble.
  if (got->status == 401 || got->status == 403)
    return n8n_fail(N8nError::not_connected("n8n refused REZ's MCP token (" + failure_message(got->body) +
                                            ") — connect again to read a new one"));
  if (got->status >= 300) return n8n_fail(N8nError::bad_status(failure_message(got->body), got->status));
  auto answer = read_rpc_answer(got->body);
  if (!answer)
    return n8n_fail(N8nError::bad_status(
        "n8n's MCP server answered something unreadable: " + std::string(text::truncate_chars(got->body, 120)), 502));
  // A JSON-RPC error can arrive with a successful HTTP status, so it is looked for separately. It
  // is given status 400, which error_status also answers as 400.
  if (const auto* err = answer->find("error")) {
    const auto* m = err->find("message");
    return n8n_fail(N8nError::bad_status(m && m->is_string() ? m->as_string() : "MCP error", 400));
  }
  const auto* result = answer->find("result");
  return result ? *result : json::Value();
}

// Sends the protocol's opening call, which runs no tool. The content of the answer does not
// matter, only that mcp_call accepted it; failures other than a refused token give Unknown.
N8nKeyCheck check_mcp_token(const std::string& base, const std::string& token) {
  json::Object params{{"protocolVersion", "2025-03-26"},
                      {"capabilities", json::Object{}},
                      {"clientInfo", json::Object{{"name", "rez-platform"}, {"version", "1"}}}};
  auto got = mcp_call(base, token, "initialize", json::Value(std::move(params)));
  if (got) return N8nKeyCheck::Works;
  return got.error().kind == N8nError::Kind::NotConnected ? N8nKeyCheck::Refused : N8nKeyCheck::Unknown;
}

// A tool can fail inside a successful call, so two more places are checked after mcp_call: the
// isError flag, whose message is the first content text, and an "error" text in the value itself.
// run_workflow reads these messages, so they are passed on unchanged.
N8nResult<json::Value> execute_workflow(const std::string& token, json::Value arguments) {
  json::Object params{{"name", "execute_workflow"}, {"arguments", std::move(arguments)}};
  auto got = mcp_call(base_url(), token, "tools/call", json::Value(std::move(params)));
  if (!got) return n8n_fail(std::move(got.error()));
  const json::Value* t = at_pointer(*got, "/content/0/text");
  const std::string text = t && t->is_string() ? t->as_string() : std::string();
  if (const auto* is_error = got->find("isError"); is_error && is_error->is_bool() && is_error->as_bool())
    return n8n_fail(N8nError::bad_status(text, 400));
  json::Value value;
  // Structured content is preferred; the text is parsed only when there is none. If that does not
  // parse either, the value stays at its default and is returned as a success.
  if (const auto* sc = got->find("structuredContent")) {
    value = *sc;
  } else if (auto parsed = json::parse(text)) {
    value = std::move(*parsed);
  }
  if (const auto* e = value.find("error"); e && e->is_string()) return n8n_fail(N8nError::bad_status(e->as_string(), 400));
  return value;
}

// Needs the owner's session rather than an API key, so both vault entries must exist; if one is
// missing, it stops before any request. run_workflow calls this only after the tool has said that
// the workflow is not available.
N8nStatus enable_mcp_access(const N8nSecrets& secrets, std::string_view workflow_id) {
  auto email = secrets.get("owner_email");
  auto password = secrets.get("owner_password");
  if (!email || !password)
    return n8n_fail(N8nError::invalid(
        "this workflow is not available to n8n's MCP server and REZ has no owner sign-in to change that"));
  auto session = owner_sign_in(base_url(), *email, *password);
  if (!session) return n8n_fail(std::move(session.error()));
  json::Object body{{"availableInMCP", true}, {"workflowIds", json::Array{json::Value(std::string(workflow_id))}}};
  auto done = owner_request(*session, "PATCH", "/rest/mcp/workflows/toggle-access", json::Value(std::move(body)));
  if (!done) return n8n_fail(std::move(done.error()));
  return {};
}

}  // namespace rez::n8n

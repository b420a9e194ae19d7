/*
 * Tries out a saved sign-in by holding a short MCP conversation with the server of each chosen
 * product and counting the tools it lists. test_provider checks the caller and the connection,
 * then for each product gets an access token and runs check_server on the blocking pool. There
 * post_message sends one message and first_result reads the reply. The session id from the
 * initialize answer has to go with each later message, and the tool list also feeds the hints the
 * door uses.
 */
#include "providers/mcp_oauth_routes/check.hpp"

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "providers/mcp_oauth/connections.hpp"
#include "providers/mcp_oauth/flow.hpp"
#include "providers/mcp_oauth/providers.hpp"
#include "providers/mcp_oauth/tools.hpp"
#include "providers/mcp_oauth_routes/access.hpp"
#include "providers/mcp_oauth_routes/door.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::mcp_oauth {

namespace {

// What later steps need from one HTTP answer: the body, how to split it into messages, and the
// session id if the server gave one.
struct Said {
  std::string body;
  bool event_stream = false;
  std::optional<std::string> session;
};

// Succeeds only for a 2xx status with a complete body, so callers never parse an error page or
// half an answer. The label opens the message when the server is unreachable or refuses, for
// example "Gmail answered 403 Forbidden"; the reason is left out when it is empty.
Result<Said> post_message(const std::string& label, const std::string& url, const std::string& token,
                          const std::string& message, const std::optional<std::string>& session) {
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = url;
  x.headers = {{"authorization", "Bearer " + token},
               {"accept", "application/json, text/event-stream"},
               {"content-type", "application/json"},
               {"mcp-protocol-version", "2025-06-18"}};
  // The first message has no session yet; the header goes along only once the server has handed
  // out an id.
  if (session) x.headers.emplace_back("mcp-session-id", *session);
  x.body = message;
  auto got = door_client()->send(x);
  if (!got) return fail(label + " did not answer: " + got.error().text);
  if (got->status < 200 || got->status > 299)
    return fail(label + " answered " + std::to_string(got->status) + (got->reason.empty() ? "" : " " + got->reason));
  if (!got->body_whole) return fail("the answer broke off");
  Said s;
  s.body = std::move(got->body);
  for (const auto& [k, v] : got->headers) {
    if (k == "content-type" && visible_ascii(v)) s.event_stream = v.find("event-stream") != std::string::npos;
    if (k == "mcp-session-id" && visible_ascii(v)) s.session = v;
  }
  return s;
}

// Messages with neither result nor error, such as notifications an event stream may carry first,
// are passed over. The first that has one decides, and the value is returned as a copy because the
// parsed messages end with this function.
Result<json::Value> first_result(const Said& s) {
  for (auto& m : answer_messages(s.body, s.event_stream)) {
    if (!m.is_object()) continue;
    if (const json::Value* r = m.as_object().find("result")) return *r;
    if (const json::Value* e = m.as_object().find("error")) {
      const json::Value* msg = e->is_object() ? e->as_object().find("message") : nullptr;
      return fail(msg && msg->is_string() ? msg->as_string() : "the server answered with an error");
    }
  }
  return fail("the server's answer holds no JSON-RPC message");
}

// Steps after the token, on the blocking pool: the number of tools.
Result<std::uint64_t> check_server(const std::string& label, const std::string& entry, const std::string& url,
                                   const std::string& token) {
  if (!door_client()) return fail("http client: libcurl could not start");
  auto init = post_message(label, url, token,
                           R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                           R"("capabilities":{},"clientInfo":{"name":"rez","version":"1"}}})",
                           std::nullopt);
  if (!init) return std::unexpected(init.error());
  // A 2xx status is not enough: a JSON-RPC error can arrive with status 200, and the handshake
  // must not go on after it.
  if (auto r = first_result(*init); !r) return std::unexpected(r.error());
  (void)post_message(label, url, token, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", init->session);
  auto listed = post_message(label, url, token, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", init->session);
  if (!listed) return std::unexpected(listed.error());
  auto result = first_result(*listed);
  if (!result) return std::unexpected(result.error());
  // The raw body goes in under the entry id, the key the door looks up, so a successful test also
  // refreshes what the door knows about these tools.
  merge_tool_hints(entry, listed->body, listed->event_stream);
  // Only a server that gave a session id has one to end. The outcome is ignored because the tool
  // list is already in hand.
  if (init->session) {
    daemon::HttpExchange end;
    end.method = "DELETE";
    end.url = url;
    end.headers = {{"authorization", "Bearer " + token}, {"mcp-session-id", *init->session}};
    (void)door_client()->send(end);
  }
  // A result without a tools array still counts as a working server with 0 tools; two elements
  // give 2.
  const json::Value* tools = result->is_object() ? result->as_object().find("tools") : nullptr;
  return tools && tools->is_array() ? static_cast<std::uint64_t>(tools->as_array().size()) : 0u;
}

}  // namespace

api::Async<http::Response> test_provider(api::Context& cx, const TestedProvider& id) {
  if (auto ok = require_owner(cx.call(), Reach::Read); !ok) co_return error_response(ok.error());
  auto found = provider(id.value);
  if (!found) co_return error_response(found.error());
  const McpOauthProvider& p = **found;
  const std::string label(p.label);
  auto read = co_await api::on_pool([pid = std::string(p.id)] { return find_connection(pid); });
  // A failure to read the record is treated like a missing one, so both end in the "is not set up"
  // answer.
  const std::optional<Connection> c = read ? *read : std::nullopt;
  if (!c) co_return error_response(bad_request(label + " is not set up"));
  if (c->status != "connected")
    co_return error_response(AccountError{409, "not_signed_in", label + " is not signed in yet"});
  json::Array results;
  for (const auto& [product_id, _] : c->products) {
    const McpOauthProduct* product = find_product(p, product_id);
    // A saved product id that the provider's table does not know is left out of the results
    // without an error.
    if (!product) continue;
    const std::string entry = product->entry_id(p.id);
    json::Object row;
    row.push_back("product", json::Value(product_id));
    row.push_back("entryId", json::Value(entry));
    // Only a starting value: both branches below replace it before it is read.
    Result<std::uint64_t> outcome = fail("");
    auto token = co_await access_token(p, product_id, std::nullopt);
    if (!token) {
      outcome = fail(token.error().error);
    } else {
      const std::string url = server_url(p, *product, *c);
      auto ran = co_await api::on_pool([label, entry, url, t = *token] { return check_server(label, entry, url, t); });
      // There are two layers of failure: the pool could not run the job, or the job ran and the
      // check failed. Both end as the error text of this row, and the loop goes on to the next
      // product.
      outcome = ran ? std::move(*ran) : Result<std::uint64_t>(fail(ran.error()));
    }
    row.push_back("ok", json::Value(outcome.has_value()));
    if (outcome)
      row.push_back("tools", json::Value(*outcome));
    else
      row.push_back("error", json::Value(outcome.error().message));
    results.push_back(json::Value(std::move(row)));
  }
  json::Object o;
  o.push_back("results", json::Value(std::move(results)));
  // The status is 200 even when every product failed; the caller has to look at ok in each row.
  co_return http::Response::json_text(200, json::write(json::Value(std::move(o))));
}

}  // namespace rez::mcp_oauth

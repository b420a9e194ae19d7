/*
 * Sends authenticated JSON calls to Asana's REST API and turns each outcome into a value or an
 * error sentence. make checks the base address before it builds a Client, and request does the
 * HTTP work, including the waits when Asana asks for fewer calls. The single-object methods pass
 * through send, which wraps the body in "data" and unwraps the answer. get_all goes to request
 * directly, because the paging mark "next_page" sits beside "data" and send would drop it.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "providers/asana_sync/asana_sync.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::asana_sync {

namespace {

constexpr std::string_view kAsanaBase = "https://app.asana.com/api/1.0";

// The host of an http:// address, without its port or brackets.
std::string_view client_url_host(std::string_view rest) {
  // An IPv6 address holds colons itself, so brackets are handled before the search for a port:
  // "[::1]:8080/x" gives "::1". Without a closing bracket the text is returned with its "[", which
  // matches no loopback name, so make refuses it.
  if (rest.starts_with('[')) {
    const auto end = rest.find(']');
    return end == std::string_view::npos ? rest : rest.substr(1, end - 1);
  }
  const auto end = rest.find_first_of(":/?#");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

bool client_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The reason of a refused call: the message of Asana's first error, else
// "HTTP <status>".
std::string client_refusal(long status, const json::Value& body) {
  // A body that was not JSON arrives as a default-built value, hence the type test before each
  // find.
  if (body.is_object())
    if (const json::Value* errors = body.find("errors"); errors && errors->is_array() && !errors->as_array().empty())
      if (const json::Value* m = errors->as_array().front().find("message"); m && m->is_string()) return m->as_string();
  return "HTTP " + std::to_string(status);
}

// A Retry-After of whole seconds ("+" allowed, blanks around ignored).
std::optional<long> client_retry_after(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [k, v] : headers) {
    // The comparison is exact, so header names have to arrive in lower case.
    if (k != "retry-after") continue;
    std::string_view t = v;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.starts_with('+')) t.remove_prefix(1);
    // Nine digits give at most 999999999, which fits even a 32-bit long, so the sum below cannot
    // overflow. The date form of the header fails the digit test and also yields nullopt.
    if (t.empty() || t.size() > 9) return std::nullopt;
    long n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

}  // namespace

std::string api_base() {
  // A variable that is set but empty counts as unset.
  if (auto b = env::text("REZ_ASANA_BASE"); b && !b->empty()) return *b;
  return std::string(kAsanaBase);
}

Result<Client> Client::make(std::string token, std::string base) {
  while (base.ends_with('/')) base.pop_back();
  if (base.starts_with("http://")) {
    if (!client_loopback_host(client_url_host(std::string_view(base).substr(7))))
      return std::unexpected("REZ_ASANA_BASE '" + base +
                             "' is plain http to another machine, which would send the Asana token in the clear: "
                             "use https");
  } else if (!base.starts_with("https://")) {
    return std::unexpected("REZ_ASANA_BASE '" + base + "' is not an http(s) address");
  }
  return Client(std::move(token), std::move(base));
}

Result<json::Value> Client::request(std::string_view method, std::string_view path, const json::Value* body) const {
  // Built on the first call and shared by all Clients. A failed set-up is kept too, so later calls
  // return the same error without another try.
  static const std::optional<daemon::HttpClient> http = daemon::HttpClient::make(
      std::chrono::seconds(10), std::chrono::seconds(20), 32u << 20, daemon::TlsSettings{});
  if (!http) return std::unexpected(std::string("asana: the HTTP client could not be set up"));
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
    return std::unexpected("asana client: unsupported method " + std::string(method));
  for (int attempt = 0;; ++attempt) {
    daemon::HttpExchange x;
    x.method = std::string(method);
    x.url = base_ + std::string(path);
    x.headers = {{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}};
    if (body) {
      x.headers.emplace_back("Content-Type", "application/json");
      x.body = json::write(*body);
    }
    auto a = http->environment_proxy().send(x);
    // A transport error ends the call at once; only a 429 leads to another attempt.
    if (!a) return std::unexpected("asana request to " + std::string(path) + ": " + a.error().text);
    json::Value answer;
    // An unreadable or empty body is no error by itself: a 2xx still succeeds with a default
    // value, and a refusal falls back to its status.
    if (auto v = json::parse(a->body)) answer = std::move(*v);
    // Asked to slow down: wait as told (at most 30 s, else 1 s), five
    // times at most.
    if (a->status == 429 && attempt < 5) {
      // A Retry-After of 120 waits 30 s, and a missing or unreadable one 1 s. The calling thread
      // sleeps, for up to 150 s over five waits; a sixth 429 is returned as the refusal.
      const long wait = std::min<long>(client_retry_after(a->headers).value_or(1), 30);
      std::this_thread::sleep_for(std::chrono::seconds(wait));
      continue;
    }
    if (a->status >= 200 && a->status <= 299) return answer;
    return std::unexpected("asana " + std::string(method) + " " + std::string(path) + ": " +
                           client_refusal(a->status, answer));
  }
}

Result<json::Value> Client::send(std::string_view method, std::string_view path, const json::Value* data) const {
  std::optional<json::Value> wrapped;
  // request takes a pointer, so the wrapped copy lives in this function until the call returns.
  if (data) wrapped = json::Value(json::Object{{"data", *data}});
  auto got = request(method, path, wrapped ? &*wrapped : nullptr);
  if (!got) return std::unexpected(got.error());
  // An answer without "data" gives a default value and not an error, so callers test the shape
  // before they read it.
  const json::Value* d = got->is_object() ? got->find("data") : nullptr;
  return d ? *d : json::Value();
}

// Follows the pages until one has no string offset. An error on a later page discards the items
// already gathered, so a caller never takes a partial list for a whole one after a failed request.
Result<json::Array> Client::get_all(std::string_view path) const {
  json::Array out;
  std::string next(path);
  for (;;) {
    auto page = request("GET", next, nullptr);
    if (!page) return std::unexpected(page.error());
    if (!page->is_object()) return out;
    if (const json::Value* d = page->find("data"); d && d->is_array())
      for (const auto& item : d->as_array()) out.push_back(item);
    const json::Value* np = page->find("next_page");
    const json::Value* offset = np && np->is_object() ? np->find("offset") : nullptr;
    if (!offset || !offset->is_string()) return out;
    // Built from the original path each time, so offsets do not pile up: "/tasks?a=1" becomes
    // "/tasks?a=1&offset=xyz", and a path without a query gets "?".
    next = std::string(path) + (path.find('?') == std::string_view::npos ? "?" : "&") + "offset=" + offset->as_string();
  }
}

Result<json::Value> Client::get(std::string_view path) const { return send("GET", path, nullptr); }
Result<json::Value> Client::post(std::string_view path, const json::Value& data) const {
  return send("POST", path, &data);
}
Result<json::Value> Client::remove(std::string_view path) const { return send("DELETE", path, nullptr); }
Result<json::Value> Client::put(std::string_view path, const json::Value& data) const {
  return send("PUT", path, &data);
}

}  // namespace rez::asana_sync

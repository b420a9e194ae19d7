/*
 * Sends requests to n8n and turns each outcome into parsed JSON or a typed error. public_request
 * and owner_request add the address and credentials and hand over to send_request, which checks
 * the method and address, picks one of two process-wide HTTP clients and reports transport
 * failures. An answer with a failure status is still a success there; its callers judge the
 * status. The base address is worked out anew at each base_url call, from the environment, an
 * override behind a shared mutex, or a fixed local default.
 */
#include "automations/n8n/client.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "service/daemon/http_client.hpp"
#include "service/site/site.hpp"

namespace rez::n8n {

namespace {

constexpr std::chrono::milliseconds kConnect{2000};
constexpr std::chrono::milliseconds kWhole{25000};
// 64 MiB (64 × 1,048,576 = 67,108,864 bytes), the same for both clients.
constexpr std::size_t kBodyCap = 64u << 20;
constexpr std::string_view kManagedBase = "http://127.0.0.1:5678";

// Guards g_override: readers share the lock, the setter takes it alone. The value is handed out as
// a copy, so no caller holds a reference past the lock.
std::shared_mutex g_override_mu;
std::optional<std::string> g_override;

// A production webhook runs the person's workflow: it may answer later
// than n8n's own API, so its calls get 3 s to connect and 30 s in all.
constexpr std::chrono::milliseconds kWebhookConnect{3000};
constexpr std::chrono::milliseconds kWebhookWhole{30000};

// Both clients are built at the first call, whichever pace it asks for, and the language makes
// that initialization thread-safe. They live as long as the process, so the pointer stays valid; a
// client that could not be made stays null and is not tried again.
const daemon::HttpClient* shared_client(Pace pace) {
  static const std::optional<daemon::HttpClient> api =
      daemon::HttpClient::make(kConnect, kWhole, kBodyCap, daemon::TlsSettings{});
  static const std::optional<daemon::HttpClient> webhook =
      daemon::HttpClient::make(kWebhookConnect, kWebhookWhole, kBodyCap, daemon::TlsSettings{});
  const auto& client = pace == Pace::Webhook ? webhook : api;
  return client ? &*client : nullptr;
}


// The match is exact and by case, so "get" is refused.
bool valid_method(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

// The cookie pair of the first Set-Cookie value that begins "n8n-auth=".
std::optional<std::string> auth_cookie_of(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "set-cookie") continue;
    // The cast matters: where char is signed, bytes from 0x80 up would be negative. Control
    // characters other than tab also rule the value out, and the search goes on with the next
    // header.
    const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return c == '\t' || (u >= 0x20 && u < 0x7f);
    });
    if (!visible || value.size() < 9 || value.rfind("n8n-auth=", 0) != 0) continue;
    // Keeps the pair and drops the attributes: "n8n-auth=abc; Path=/" gives "n8n-auth=abc". With
    // no ";" the whole value is taken.
    return value.substr(0, value.find(';'));
  }
  return std::nullopt;
}

// An empty or unparsable body becomes JSON null, so a successful answer without content is no
// error.
json::Value parse_or_null(std::string_view body) {
  auto parsed = json::parse(body);
  return parsed ? std::move(*parsed) : json::Value();
}

}  // namespace

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void set_url_override(std::optional<std::string> url) {
  std::unique_lock lk(g_override_mu);
  g_override = std::move(url);
}

std::optional<std::string> url_override() {
  std::shared_lock lk(g_override_mu);
  return g_override;
}

std::string base_url() {
  // Both configured addresses are trimmed here because the paths appended later begin with "/";
  // the override itself is stored as given.
  if (auto set = env::text("REZ_N8N_URL")) return without_trailing_slashes(*set);
  if (auto o = url_override()) return without_trailing_slashes(*o);
  return std::string(kManagedBase);
}

// Judges the text alone, with no name lookup, so another name that resolves to this machine still
// counts as remote. Anything malformed gives false.
bool is_local_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // With user information the real host follows the "@". In "localhost:x@other", cutting at the
  // first ":" would wrongly read "localhost".
  if (rest.find('@') != std::string_view::npos) return false;
  std::string host;
  // An IPv6 host contains colons itself, so it ends at "]" and only a port may follow.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(rest.substr(0, close + 1));
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  host = text::ascii_lower(host);
  if (host.empty()) return false;
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // An IPv4 address whose first octet is 127.
  int parts = 0;
  std::size_t at = 0;
  std::string first;
  // The `<=` lets a trailing dot produce one more, empty part, which is refused: "127.0.0.1." is
  // not accepted.
  while (at <= host.size()) {
    const auto dot = host.find('.', at);
    const std::string part = host.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    // At most three digits get through, so std::stoi below can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(part) > 255) return false;
    if (parts == 0) first = part;
    ++parts;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  // Short forms such as "127.1" have too few parts and are refused.
  return parts == 4 && first == "127";
}

// Checks come before any traffic: a bad method or address is Invalid and nothing is sent. Once n8n
// answers, the result is a value whatever the status.
N8nResult<N8nAnswer> send_request(std::string_view method, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::optional<json::Value>& body, Pace pace) {
  if (!valid_method(method)) return n8n_fail(N8nError::invalid("invalid HTTP method"));
  // Keys travel in the clear over plain http: only to this machine.
  if (auto checked = site::check_setting_address("REZ_N8N_URL", url); !checked)
    return n8n_fail(N8nError::invalid(checked.error().message));
  const daemon::HttpClient* client = shared_client(pace);
  if (!client) return n8n_fail(N8nError::unreachable("could not reach n8n at " + url + ": no HTTP client"));
  daemon::HttpExchange x;
  x.method = std::string(method);
  x.url = url;
  x.headers = headers;
  // Only a request with a body gets the JSON content type, after the caller's own headers.
  if (body) {
    x.headers.emplace_back("content-type", "application/json");
    x.body = json::write(*body);
  }
  auto got = client->send(x);
  if (!got) return n8n_fail(N8nError::unreachable("could not reach n8n at " + url + ": " + got.error().text));
  N8nAnswer a;
  a.status = static_cast<std::uint16_t>(got->status);
  // A body that did not arrive whole is passed on as empty, so no caller parses a cut-off piece;
  // the status is kept.
  a.body = got->body_whole ? std::move(got->body) : std::string();
  a.auth_cookie = auth_cookie_of(got->headers);
  return a;
}

// A member that is not a string is skipped: {"message": 5, "error": "x"} gives "x". Text that is
// not a JSON object goes straight to the shortened body.
std::string failure_message(std::string_view body) {
  auto parsed = json::parse(body);
  if (parsed && parsed->is_object()) {
    if (const auto* m = parsed->find("message"); m && m->is_string()) return m->as_string();
    if (const auto* e = parsed->find("error"); e && e->is_string()) return e->as_string();
  }
  return std::string(text::truncate_chars(body, 200));
}

// Walks one step per round without copying, so the result points into `v` and lives only as long
// as it. For "/a/0/b" it takes member "a", position 0, then member "b"; an empty pointer gives `v`
// itself.
const json::Value* at_pointer(const json::Value& v, std::string_view pointer) {
  const json::Value* at = &v;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t end = pointer.find('/');
    const std::string_view key = pointer.substr(0, end);
    if (const auto* arr = at->get_array()) {
      std::size_t i = 0;
      for (char c : key) {
        if (c < '0' || c > '9') return nullptr;
        i = i * 10 + static_cast<std::size_t>(c - '0');
      }
      // An empty key leaves `i` at 0 and would otherwise pass for the first element.
      if (key.empty() || i >= arr->size()) return nullptr;
      at = &(*arr)[i];
    } else {
      at = at->find(key);
    }
    if (!at) return nullptr;
    // Keeps the "/" in front, which the next round demands.
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
  }
  return at;
}

json::Value unwrap_data(json::Value v) {
  if (auto* o = v.get_object()) {
    if (auto* d = o->find("data")) {
      // `d` points into `v`, so the member is moved out into a value of its own before `v` ends
      // with the call.
      json::Value out = std::move(*d);
      return out;
    }
  }
  return v;
}

N8nResult<json::Value> public_request(const N8nApiClient& c, std::string_view method, std::string_view path,
                                      const std::optional<json::Value>& body) {
  auto got = send_request(method, c.base + "/api/v1" + std::string(path), {{"x-n8n-api-key", c.api_key}}, body);
  if (!got) return n8n_fail(std::move(got.error()));
  // A refused key becomes NotConnected, apart from other failures, as the remedy is to connect
  // again.
  if (got->status == 401 || got->status == 403)
    return n8n_fail(N8nError::not_connected("n8n refused REZ's API key (" + failure_message(got->body) +
                                            ") — connect again to mint a new one"));
  // Redirects are not followed, so a 3xx counts as a failure too.
  if (got->status >= 300) return n8n_fail(N8nError::bad_status(failure_message(got->body), got->status));
  // The `data` envelope stays on, since all_workflows needs the `nextCursor` beside it.
  return parse_or_null(got->body);
}

// The cookie and browser id must come from the same sign-in. Unlike public_request, a 401 or 403
// stays BadStatus with its number.
N8nResult<json::Value> owner_request(const N8nOwnerSession& s, std::string_view method, std::string_view path,
                                     const std::optional<json::Value>& body) {
  auto got = send_request(method, s.base + std::string(path), {{"cookie", s.cookie}, {"browser-id", s.browser_id}},
                          body);
  if (!got) return n8n_fail(std::move(got.error()));
  if (got->status >= 300) return n8n_fail(N8nError::bad_status(failure_message(got->body), got->status));
  return unwrap_data(parse_or_null(got->body));
}

// Only looks the key up; whether n8n accepts it shows at the first request.
N8nResult<N8nApiClient> api_key(const N8nSecrets& secrets) {
  std::string base = base_url();
  auto key = secrets.get("api_key");
  if (!key)
    return n8n_fail(N8nError::not_connected(
        "REZ holds no n8n API key yet — connect n8n first (Settings ▸ Automations ▸ Connect)"));
  return N8nApiClient{std::move(base), std::move(*key)};
}

// Sends no credentials, and folds an unreachable engine, another status and an unexpected body
// into one false.
bool health() {
  auto got = send_request("GET", base_url() + "/healthz", {}, std::nullopt);
  if (!got || got->status != 200) return false;
  auto parsed = json::parse(got->body);
  if (!parsed) return false;
  const auto* s = parsed->find("status");
  return s && s->is_string() && s->as_string() == "ok";
}

// None of the allowed characters has a special meaning in a URL path, so a valid id needs no
// escaping there.
bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

N8nStatus check_id(std::string_view id) {
  if (!is_valid_id(id)) return n8n_fail(N8nError::invalid("'" + std::string(id) + "' is not an n8n id"));
  return {};
}

// Gathers at most 10 × 250 = 2500 workflows and then stops without an error. A failure on a later
// page discards the pages already read.
N8nResult<json::Array> all_workflows(const N8nApiClient& c) {
  json::Array out;
  const std::string first = "/workflows?excludePinnedData=true&limit=250";
  std::string path = first;
  for (int page = 0; page < 10; ++page) {
    auto got = public_request(c, "GET", path);
    if (!got) return n8n_fail(std::move(got.error()));
    if (const auto* data = got->find("data"); data && data->is_array())
      for (const auto& w : data->as_array()) out.push_back(w);
    const auto* cursor = got->find("nextCursor");
    if (!cursor || !cursor->is_string() || cursor->as_string().empty()) break;
    // Built from `first` each time so that cursors do not pile up; encoding keeps characters such
    // as "+" or "&" from changing the query.
    path = first + "&cursor=" + text::percent_encode(cursor->as_string());
  }
  return out;
}

}  // namespace rez::n8n

/*
 * Builds authenticated requests to Cloudflare's REST API and turns what comes back into either a
 * JSON result or a ready refusal. A Client is made from credentials and a checked API base; its
 * calls end in one exchange step, which adds the token and sends through an HTTP client shared by
 * the whole process. Envelope calls go through Client::call, which parses the body and unwraps it,
 * while the raw forms hand the bytes back as they came. The free functions build a URL, refuse bad
 * path values before sending, and pick their part out of the result. The D1 database list is also
 * held in one mutex-guarded slot for 30 seconds, timed by a clock that tests can replace.
 */
#include "providers/cloudflare/client.hpp"

#include <initializer_list>
#include <mutex>

#include "base/env/env.hpp"
#include "base/hash/hash.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "secrets/vault/vault.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::cloudflare {

namespace {

constexpr auto kConnect = std::chrono::seconds(5);
constexpr auto kWhole = std::chrono::seconds(30);
// An answer of Cloudflare is read up to this many bytes (an R2 object's
// upload limit and some room).
constexpr std::size_t kMaxAnswer = std::size_t{112} << 20;

// The host of the part after "scheme://", without user, port or brackets.
std::string_view base_host(std::string_view rest) {
  // The path, query and fragment go first, so that an "@" or ":" in them can't be taken for part
  // of the host: "example.com/a@localhost" gives "example.com".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    // A bracketed IPv6 address is handled before the cut at ":", since it has colons of its own:
    // "[::1]:8787" gives "::1". Without a closing bracket the text keeps its "[" and so matches no
    // loopback name.
    const auto end = rest.find(']');
    return end == std::string_view::npos ? rest : rest.substr(1, end - 1);
  }
  return rest.substr(0, rest.find(':'));
}

bool loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos);
}

std::mutex g_clock_mu;
// Empty means the real steady clock; a value freezes the time cache_now gives until it is set
// again. Guarded by g_clock_mu.
std::optional<std::chrono::steady_clock::time_point> g_clock;

}  // namespace

Result<std::string> check_api_base(std::string_view given) {
  std::string base(text::trim(given));
  const auto scheme = base.find("://");
  while (base.ends_with('/') && (scheme == std::string::npos || base.size() > scheme + 3)) base.pop_back();
  const std::string named = "the Cloudflare API base '" + base + "'";
  if (base.starts_with("https://")) {
    if (base_host(std::string_view(base).substr(8)).empty()) return std::unexpected(named + " names no host");
    return base;
  }
  if (base.starts_with("http://")) {
    if (!loopback_host(base_host(std::string_view(base).substr(7))))
      return std::unexpected(named +
                             " is plain http to another machine, which would send the API token in the clear: use "
                             "https");
    return base;
  }
  return std::unexpected(named + " is not an https address");
}

Result<std::string> api_base() {
  // A variable that is unset or blank is passed over. The first one with text decides: if its
  // address is refused, that error is returned, and neither the next name nor the public API is
  // tried.
  for (const char* name : {"REZ_CLOUDFLARE_API_BASE", "ZER_IR_UDA_RAZA"})
    if (auto v = env::text(name); v && !text::trim(*v).empty()) return check_api_base(*v);
  return std::string(kPublicApiBase);
}

ErrorAnswer not_configured() {
  return ErrorAnswer{412, json::Object{{"error", "Cloudflare is not configured"},
                                       {"hint",
                                        "Add CLOUDFLARE_API_TOKEN and CLOUDFLARE_ACCOUNT_ID in Settings → Secrets "
                                        "(vault, service \"cloudflare\"), or set them as environment variables for a "
                                        "headless seat."}}};
}

ErrorAnswer json_error(std::uint16_t status, std::string_view message) {
  // Redaction covers the finished sentence, so values that callers quote in it, such as the
  // refused text in segment, pass through it as well.
  return ErrorAnswer{status, json::Object{{"error", vault::redact_known_values(std::string(message))}}};
}

ApiErrorText api_error(const json::Value& body, long status) {
  // These defaults stand for whatever the body lacks, so a 503 with an HTML page gives code "503"
  // and the general message.
  ApiErrorText out{std::to_string(status), "Cloudflare request failed"};
  const json::Value* errors = body.is_object() ? body.find("errors") : nullptr;
  if (!errors || !errors->is_array() || errors->as_array().empty()) return out;
  const json::Value& first = errors->as_array().front();
  if (!first.is_object()) return out;
  // The code is written as JSON text whatever its type: the number 10000 becomes "10000", while a
  // string code would keep its quotes.
  if (const json::Value* c = first.find("code")) out.code = json::write(*c);
  if (const json::Value* m = first.find("message"); m && m->is_string()) out.message = m->as_string();
  return out;
}

Result<std::string, ErrorAnswer> segment(std::string_view value, std::string_view what) {
  // Percent-encoding leaves dots as they are, so "." and ".." would survive it and could be
  // resolved as path steps, sending the request to another endpoint.
  if (value.empty() || value == "." || value == "..")
    return std::unexpected(json_error(400, "invalid " + std::string(what) + ": '" + std::string(value) + "'"));
  return text::percent_encode(value);
}

std::string query_pair(std::string_view key, std::string_view value) {
  return text::percent_encode(key) + "=" + text::percent_encode(value);
}

std::string with_query(const std::string& url, const QueryPairs& query) {
  if (query.empty()) return url;
  std::string out = url;
  // A URL that already has a query is continued with "&". For example, "/zones" with account.id
  // and "abc" becomes "/zones?account.id=abc", and a second pair is joined with "&".
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : query) {
    out += sep;
    out += query_pair(k, v);
    sep = '&';
  }
  return out;
}

// The constructor is private, so a Client can only come from here, with a base that check_api_base
// accepted. Nothing is sent yet.
Result<Client, ErrorAnswer> Client::make(const Credentials& c) {
  auto base = api_base();
  if (!base) return std::unexpected(json_error(500, base.error().message));
  return Client(c.api_token, c.account_id, std::move(*base));
}

namespace {

const daemon::HttpClient* shared_http() {
  // Built on first use, and the language makes that safe when several threads arrive together. A
  // failed build is kept as well, so later exchanges answer 500 without trying again.
  static const std::optional<daemon::HttpClient> http =
      daemon::HttpClient::make(kConnect, kWhole, kMaxAnswer, daemon::TlsSettings{});
  return http ? &*http : nullptr;
}

// The transport's failure text with the token taken out (curl never puts
// it there, but a proxy's sentence could).
std::string unreachable(std::string text, const std::string& token) {
  // The search goes on after each replacement: a short token may well
  // occur in "[token]" itself.
  static constexpr std::string_view kHidden = "[token]";
  // An empty token must skip the loop: find would match it at every position and each pass would
  // insert another "[token]", without end.
  if (!token.empty())
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + kHidden.size()))
      text.replace(at, token.size(), kHidden);
  return "could not reach Cloudflare: " + text;
}

// One exchange with the token; its answer, or the 502 of a peer that was
// not reached or whose answer broke off.
Result<RawAnswer, ErrorAnswer> exchange(daemon::HttpExchange& x, const std::string& token,
                                        const std::optional<std::string>& content_type) {
  // The raw forms and, through raw, Client::call all send from here, so the token header is added
  // in one place. An HTTP error status is not a failure at this level; the status is passed on in
  // the RawAnswer.
  const daemon::HttpClient* http = shared_http();
  if (!http) return std::unexpected(json_error(500, "the HTTP client could not be built"));
  x.headers.emplace_back("Authorization", "Bearer " + token);
  if (content_type) x.headers.emplace_back("Content-Type", *content_type);
  auto a = http->environment_proxy().send(x);
  if (!a) return std::unexpected(json_error(502, unreachable(a.error().text, token)));
  // A body that broke off is refused here, before a caller could parse it or store it as a
  // complete object.
  if (!a->body_whole) return std::unexpected(json_error(502, "could not reach Cloudflare: the answer was cut off"));
  return RawAnswer{a->status, std::move(a->body), std::move(a->content_type), std::move(a->headers)};
}

}  // namespace

Result<RawAnswer, ErrorAnswer> Client::raw(std::string_view method, const std::string& url,
                                           std::optional<std::string> body,
                                           std::optional<std::string> content_type) const {
  daemon::HttpExchange x;
  x.method = std::string(method);
  x.url = url;
  x.body = std::move(body);
  return exchange(x, token_, content_type);
}

Result<RawAnswer, ErrorAnswer> Client::raw_from(std::string_view method, const std::string& url,
                                                const std::string& body,
                                                std::optional<std::string> content_type) const {
  daemon::HttpExchange x;
  x.method = std::string(method);
  x.url = url;
  // Only the address is kept. The caller's string must stay alive and unchanged until this call
  // returns, which is also when the exchange holding the pointer ends.
  x.body_from = &body;
  return exchange(x, token_, content_type);
}

Result<Envelope, ErrorAnswer> Client::call(std::string_view method, const std::string& url, const QueryPairs& query,
                                           const std::optional<json::Value>& body) const {
  // Both stay empty without a body, so a plain GET carries no Content-Type.
  std::optional<std::string> bytes, type;
  if (body) {
    bytes = json::write(*body);
    type = "application/json";
  }
  auto a = raw(method, with_query(url, query), std::move(bytes), std::move(type));
  if (!a) return std::unexpected(std::move(a.error()));
  auto parsed = json::parse(a->body);
  // A body that isn't JSON becomes null, which fails the object test below and ends in the same
  // refusal as an envelope without success:true.
  json::Value v = parsed ? std::move(*parsed) : json::Value(nullptr);
  if (v.is_object())
    if (const json::Value* ok = v.find("success"); ok && ok->is_bool() && ok->as_bool()) {
      Envelope e;
      // The members are moved out of the parsed tree, which is dropped afterwards, so a large
      // result isn't copied.
      if (json::Value* r = v.as_object().find("result")) e.result = std::move(*r);
      if (json::Value* i = v.as_object().find("result_info")) e.result_info = std::move(*i);
      return e;
    }
  // Success is judged by the envelope's flag, not by the HTTP status: a 200 with success:false
  // lands here too. The caller sees 502, and Cloudflare's own status appears only as the code when
  // the body gives none.
  ApiErrorText why = api_error(v, a->status);
  return std::unexpected(ErrorAnswer{502, json::Object{{"error", why.message}, {"code", why.code}}});
}

namespace {

// Keeps only the result and drops result_info, so callers of this path can't see whether more
// pages exist.
Result<json::Value, ErrorAnswer> get_result(const Client& c, const std::string& url, const QueryPairs& q = {}) {
  auto e = c.call("GET", url, q);
  if (!e) return std::unexpected(std::move(e.error()));
  return std::move(e->result);
}

}  // namespace

Result<json::Value, ErrorAnswer> r2_buckets(const Client& c) { return get_result(c, c.account_url() + "/r2/buckets"); }

Result<json::Value, ErrorAnswer> list_d1_databases(const Client& c) {
  return get_result(c, c.account_url() + "/d1/database");
}

Result<json::Value, ErrorAnswer> account_zones(const Client& c) {
  // Zones don't lie under the account's URL, so the account is given as a filter in the query.
  return get_result(c, c.base() + "/zones", {{"account.id", c.account_id()}});
}

Result<json::Value, ErrorAnswer> worker_scripts(const Client& c) {
  return get_result(c, c.account_url() + "/workers/scripts");
}

namespace {

// GET of <account> followed by each (text, value) pair, each value one
// segment; the first refused value ends it.
Result<json::Value, ErrorAnswer> get_path(const Client& c,
                                          std::initializer_list<std::pair<std::string_view, std::string_view>> parts,
                                          std::string_view what) {
  // For script "api" and version "v1" the loop builds "/workers/scripts/api/versions/v1" after the
  // account URL. The fixed texts go in as they are; only the values are encoded.
  std::string url = c.account_url();
  for (const auto& [text, value] : parts) {
    url += text;
    auto seg = segment(value, what);
    if (!seg) return std::unexpected(std::move(seg.error()));
    url += *seg;
  }
  return get_result(c, url);
}

}  // namespace

Result<json::Value, ErrorAnswer> get_pages_project(const Client& c, std::string_view name) {
  return get_path(c, {{"/pages/projects/", name}}, "Pages project");
}

Result<json::Value, ErrorAnswer> get_dispatch_script(const Client& c, std::string_view dispatch_namespace,
                                                     std::string_view script) {
  return get_path(c, {{"/workers/dispatch/namespaces/", dispatch_namespace}, {"/scripts/", script}}, "name");
}

Result<json::Value, ErrorAnswer> get_script_version(const Client& c, std::string_view script,
                                                    std::string_view version) {
  return get_path(c, {{"/workers/scripts/", script}, {"/versions/", version}}, "name");
}

Result<json::Value, ErrorAnswer> worker_events(const Client& c, const json::Value& query) {
  auto r = c.call("POST", c.account_url() + "/workers/observability/telemetry/query", {}, query);
  if (!r) return std::unexpected(std::move(r.error()));
  const json::Value* events = r->result.is_object() ? r->result.find("events") : nullptr;
  const json::Value* list = events && events->is_object() ? events->find("events") : nullptr;
  // A successful answer of another shape gives an empty list, not an error, so callers can't tell
  // it from a query without events.
  return list && list->is_array() ? *list : json::Value(json::Array{});
}

Result<std::optional<std::string>, ErrorAnswer> account_subdomain(const Client& c) {
  auto r = get_result(c, c.account_url() + "/workers/subdomain");
  if (!r) return std::unexpected(std::move(r.error()));
  const json::Value* s = r->is_object() ? r->find("subdomain") : nullptr;
  if (s && s->is_string()) return std::optional<std::string>(s->as_string());
  return std::optional<std::string>();
}

Result<json::Value, ErrorAnswer> d1_query(const Client& c, std::string_view database_id, const std::string& sql,
                                          const json::Array& params) {
  auto id = segment(database_id, "database id");
  if (!id) return std::unexpected(std::move(id.error()));
  // The SQL and its parameters travel as separate members; values belong in params and are not
  // spliced into the statement text.
  json::Value body(json::Object{{"sql", sql}, {"params", json::Value(params)}});
  auto e = c.call("POST", c.account_url() + "/d1/database/" + *id + "/query", {}, body);
  if (!e) return std::unexpected(std::move(e.error()));
  return std::move(e->result);
}

json::Value member_or_null(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v ? *v : json::Value(nullptr);
}

json::Array d1_first_rows(const json::Value& result) {
  // The result is expected as a list with one object per statement: [{"results": [row, row]}]
  // gives the two rows. Rows of later statements are ignored.
  if (!result.is_array() || result.as_array().empty()) return {};
  const json::Value& first = result.as_array().front();
  const json::Value* rows = first.is_object() ? first.find("results") : nullptr;
  if (!rows || !rows->is_array()) return {};
  return rows->as_array();
}

std::string cache_key(const Credentials& c) {
  char buf[17];
  // The token's hash is part of the key so that a changed token misses the slot and fetches again,
  // even for the same account.
  return c.account_id + "\n" + std::string(hash::to_hex16(hash::hash_bytes(c.api_token), buf));
}

std::chrono::steady_clock::time_point cache_now() {
  std::lock_guard lk(g_clock_mu);
  return g_clock ? *g_clock : std::chrono::steady_clock::now();
}

void set_cache_clock_for_test(std::optional<std::chrono::steady_clock::time_point> now) {
  std::lock_guard lk(g_clock_mu);
  g_clock = now;
}

namespace {

// One slot for the whole process, guarded by g_d1_mu: a list kept for another account or token
// replaces the previous one.
struct D1Slot {
  std::string key;
  std::chrono::steady_clock::time_point filled;
  json::Array list;
};
std::mutex g_d1_mu;
std::optional<D1Slot> g_d1;

}  // namespace

Result<json::Array, ErrorAnswer> d1_databases_cached(const Credentials& cred) {
  const std::string key = cache_key(cred);
  {
    // The lock covers only the lookup and the copy of the list. It must be released before the
    // fetch, so a slow request doesn't block other callers, and because keep_d1_databases takes
    // the same non-recursive mutex. Two callers that miss together both fetch, and the later one's
    // list stays. cache_now takes g_clock_mu inside this lock, so nothing may take the two in the
    // opposite order.
    std::lock_guard lk(g_d1_mu);
    if (g_d1 && g_d1->key == key && cache_now() - g_d1->filled < std::chrono::seconds(30)) return g_d1->list;
  }
  auto client = Client::make(cred);
  if (!client) return std::unexpected(std::move(client.error()));
  auto r = list_d1_databases(*client);
  // A failed fetch leaves the slot as it was, so the next call tries again.
  if (!r) return std::unexpected(std::move(r.error()));
  json::Array list = r->is_array() ? std::move(r->as_array()) : json::Array{};
  keep_d1_databases(cred, list);
  return list;
}

void keep_d1_databases(const Credentials& cred, json::Array list) {
  std::lock_guard lk(g_d1_mu);
  // The 30 seconds count from this moment, after the fetch, not from when the request began.
  g_d1 = D1Slot{cache_key(cred), cache_now(), std::move(list)};
}

}  // namespace rez::cloudflare

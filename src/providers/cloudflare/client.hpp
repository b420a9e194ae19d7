#pragma once
// The one client of Cloudflare's REST API: where requests go (one API base,
// checked), one request with its JSON envelope unwrapped, Cloudflare's
// refusals and unreachable peers as ready control-plane answers, and the
// small request operations the cloud routes share. Blocking: it runs on the
// blocking pool. The API token never reaches an answer, a log or an error.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "providers/cloudflare/cloudflare.hpp"

namespace rez::cloudflare {

// A ready answer: a status and a JSON object whose first member is "error".
using ErrorAnswer = api::Refusal;

inline constexpr std::string_view kPublicApiBase = "https://api.cloudflare.com/client/v4";

// Whether an API base may carry the token: https, or plain http only to
// this machine; the base without its trailing slashes, else the sentence.
Result<std::string> check_api_base(std::string_view base);
// REZ_CLOUDFLARE_API_BASE (or its alias ZER_IR_UDA_RAZA), else the public
// API; checked.
Result<std::string> api_base();

// 412 {error: "Cloudflare is not configured", hint}.
ErrorAnswer not_configured();
// {error: message} with every known vault value redacted.
ErrorAnswer json_error(std::uint16_t status, std::string_view message);

// Cloudflare's first error: its code's JSON text (else the HTTP status) and
// its message (else "Cloudflare request failed").
struct ApiErrorText {
  std::string code;
  std::string message;
};
ApiErrorText api_error(const json::Value& body, long status);

// A path value as one segment: percent-encoded, "/" included; "." and ".."
// (or an empty value) refused with 400 before any request.
Result<std::string, ErrorAnswer> segment(std::string_view value, std::string_view what);

struct Envelope {
  json::Value result;                      // null when the envelope has none
  std::optional<json::Value> result_info;  // only when the envelope has one
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A raw answer of a call that is not an envelope (object bytes).
struct RawAnswer {
  long status = 0;
  std::string body;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

class Client {
 public:
  // A client of these credentials at the API base; 500 when the base is
  // refused or the HTTP client cannot be built.
  static Result<Client, ErrorAnswer> make(const Credentials& c);
  const std::string& base() const { return base_; }
  const std::string& account_id() const { return account_; }
  // <base>/accounts/<account id>
  std::string account_url() const { return base_ + "/accounts/" + account_; }
  // One request: the envelope's result on success:true, else 502 with
  // Cloudflare's message and code, or 502 "could not reach Cloudflare: …".
  Result<Envelope, ErrorAnswer> call(std::string_view method, const std::string& url, const QueryPairs& query = {},
                                     const std::optional<json::Value>& body = std::nullopt) const;
  // One request whose answer is not an envelope, with the body given as
  // bytes; a status outside 2xx is Cloudflare's refusal (502).
  Result<RawAnswer, ErrorAnswer> raw(std::string_view method, const std::string& url,
                                     std::optional<std::string> body = std::nullopt,
                                     std::optional<std::string> content_type = std::nullopt) const;
  // The same with the body sent from where it lies, never copied (an
  // object upload of up to 100 MiB).
  Result<RawAnswer, ErrorAnswer> raw_from(std::string_view method, const std::string& url, const std::string& body,
                                          std::optional<std::string> content_type) const;

 private:
  Client(std::string token, std::string account, std::string base)
      : token_(std::move(token)), account_(std::move(account)), base_(std::move(base)) {}
  std::string token_;
  std::string account_;
  std::string base_;
};

// "key=value", each percent-encoded.
std::string query_pair(std::string_view key, std::string_view value);
// The URL with its query: each key and value percent-encoded.
std::string with_query(const std::string& url, const QueryPairs& query);

// The request operations (GET, first page only).
Result<json::Value, ErrorAnswer> r2_buckets(const Client& c);         // result of <account>/r2/buckets
Result<json::Value, ErrorAnswer> list_d1_databases(const Client& c);  // result of <account>/d1/database
Result<json::Value, ErrorAnswer> account_zones(const Client& c);      // <base>/zones?account.id=…
Result<json::Value, ErrorAnswer> worker_scripts(const Client& c);     // <account>/workers/scripts
// POST <account>/workers/observability/telemetry/query with the query: the
// events of its answer (result.events.events; an empty list without one).
Result<json::Value, ErrorAnswer> worker_events(const Client& c, const json::Value& query);
// The account's workers.dev subdomain, none when the result has no text.
Result<std::optional<std::string>, ErrorAnswer> account_subdomain(const Client& c);
// POST <account>/d1/database/<id>/query {sql, params}: one result per statement.
Result<json::Value, ErrorAnswer> d1_query(const Client& c, std::string_view database_id, const std::string& sql,
                                          const json::Array& params);
// A member of an object copied, JSON null when absent or not an object.
json::Value member_or_null(const json::Value& o, std::string_view key);

// The rows of a D1 query's first statement; empty when it has none.
json::Array d1_first_rows(const json::Value& result);

// The account's D1 databases, kept 30 s per account and token.
Result<json::Array, ErrorAnswer> d1_databases_cached(const Credentials& c);
// A list just fetched, kept as d1_databases_cached keeps its own.
void keep_d1_databases(const Credentials& c, json::Array list);
// The key the account caches are kept under: the account id and a hash of
// the token (never the token itself).
std::string cache_key(const Credentials& c);
// The clock the caches read (a test may move it).
std::chrono::steady_clock::time_point cache_now();
void set_cache_clock_for_test(std::optional<std::chrono::steady_clock::time_point> now);

// The deployment lookups: the result of GET <account>/pages/projects/<name>,
// …/workers/dispatch/namespaces/<namespace>/scripts/<script> and
// …/workers/scripts/<script>/versions/<version>, each name one segment.
Result<json::Value, ErrorAnswer> get_pages_project(const Client& c, std::string_view name);
Result<json::Value, ErrorAnswer> get_dispatch_script(const Client& c, std::string_view dispatch_namespace,
                                                     std::string_view script);
Result<json::Value, ErrorAnswer> get_script_version(const Client& c, std::string_view script,
                                                    std::string_view version);

// The names other parts of the cloud code call these steps by.
inline Result<Envelope, ErrorAnswer> call_envelope(const Client& c, std::string_view method, const std::string& url,
                                                   const QueryPairs& query = {},
                                                   const std::optional<json::Value>& body = std::nullopt) {
  return c.call(method, url, query, body);
}
inline std::string url_with_query(const std::string& url, const QueryPairs& query) { return with_query(url, query); }
inline Result<std::string> check_base_url(std::string_view base) { return check_api_base(base); }
inline ErrorAnswer json_error_text(std::uint16_t status, std::string_view message) { return json_error(status, message); }
inline json::Array result_rows(const json::Value& result) { return d1_first_rows(result); }
inline Result<json::Value, ErrorAnswer> get_r2_buckets(const Client& c) { return r2_buckets(c); }
inline Result<json::Value, ErrorAnswer> fetch_r2_buckets(const Client& c) { return r2_buckets(c); }
inline Result<json::Value, ErrorAnswer> fetch_d1_databases(const Client& c) { return list_d1_databases(c); }
inline Result<json::Value, ErrorAnswer> list_zones(const Client& c) { return account_zones(c); }
inline Result<std::optional<std::string>, ErrorAnswer> workers_subdomain(const Client& c) { return account_subdomain(c); }
inline Result<json::Array, ErrorAnswer> list_databases(const Credentials& c) { return d1_databases_cached(c); }

}  // namespace rez::cloudflare

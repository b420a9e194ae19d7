/*
 * Sends one JSON request to a configurable base address and returns the HTTP status with the
 * decoded body. request gets the bearer from the identity source and hands over to request_as,
 * which does the sending; a caller with its own bearer starts there. The source is process-wide
 * shared state: until set_identity_source has run, nobody counts as signed in. An HTTP error
 * status still comes back as an Answer, while a failed check, sign-in or transport is a failed
 * Result.
 */
#include "repo/builder/builder.hpp"

#include <algorithm>
#include <atomic>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "service/daemon/http_client.hpp"
#include "service/site/site.hpp"
#include "control/errors/errors.hpp"

namespace rez::builder {

namespace {
constexpr std::chrono::seconds kBuilderConnect{10};
constexpr std::size_t kBuilderBodyCap = 32u << 20;
std::atomic<IdentitySource> g_identity{nullptr};
}  // namespace

void set_identity_source(IdentitySource source) { g_identity.store(source, std::memory_order_release); }

bool signed_in() {
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // thread swaps the source in between.
  const auto source = g_identity.load(std::memory_order_acquire);
  if (!source) return false;
  auto who = source();
  return who && who->has_value();
}

Result<std::optional<std::string>> identity() {
  const auto source = g_identity.load(std::memory_order_acquire);
  return source ? source() : Result<std::optional<std::string>>(std::nullopt);
}

std::string base_url() {
  std::string v = env::text("REZ_BUILDER_URL").value_or("");
  if (text::trim(v).empty()) v = std::string(kBuiltinBuilderUrl);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// Takes one key per turn: "/error/message" looks up "error", leaves "/message", then looks up
// "message" and ends. An empty pointer gives v itself, and a part without its leading "/" gives
// null. The result points into v and must not outlive it.
const json::Value* at_pointer(const json::Value& v, std::string_view pointer) {
  const json::Value* at = &v;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t end = pointer.find('/');
    const std::string_view key = pointer.substr(0, end);
    at = at->find(key);
    if (!at) return nullptr;
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
  }
  return at;
}

json::Value unwrap_envelope(long status, json::Value body) {
  const json::Object* o = body.get_object();
  if (!o) return body;
  const json::Value* success = o->find("success");
  if (!success || !success->is_bool()) return body;
  if (status >= 200 && status <= 299) {
    const json::Value* data = o->find("data");
    return data ? *data : json::Value();
  }
  // A failure envelope without a string message falls through and is returned whole.
  if (const json::Value* m = at_pointer(body, "/error/message"); m && m->is_string())
    return json::Value(api::error_object(m->as_string()));
  return body;
}

Result<Answer> request(std::string_view method, std::string_view path,
                                    const std::optional<json::Value>& body, std::chrono::seconds limit) {
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE")
    return fail("bad HTTP method '" + std::string(method) + "'");
  // Checked before the identity source is asked, so no JWT is fetched for a request that would be
  // refused anyway.
  if (auto checked = site::check_setting_address("REZ_BUILDER_URL", base_url()); !checked)
    return fail(checked.error().message);
  const auto source = g_identity.load(std::memory_order_acquire);
  auto who = source ? source() : Result<std::optional<std::string>>(std::nullopt);
  if (!who) return fail(who.error().message);
  if (!*who) return fail(std::string(kSignedOut));
  return request_as(**who, method, path, body, limit);
}

Result<Answer> request_as(std::string_view who, std::string_view method, std::string_view path,
                          const std::optional<json::Value>& body, std::chrono::seconds limit) {
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE")
    return fail("bad HTTP method '" + std::string(method) + "'");
  const std::string base = base_url();
  if (auto checked = site::check_setting_address("REZ_BUILDER_URL", base); !checked)
    return fail(checked.error().message);
  // A short limit also caps the connect time: 5 s gives 5 and 5, the default 60 s gives 10 and 60.
  auto client = daemon::HttpClient::make(std::min(kBuilderConnect, limit), limit, kBuilderBodyCap, daemon::TlsSettings{});
  if (!client) return fail("could not reach the builder: the HTTP client cannot be set up");
  daemon::HttpExchange x;
  x.method = std::string(method);
  x.url = base + std::string(path);
  x.headers = {{"authorization", "Bearer " + std::string(who)}, {"accept", "application/json"}};
  if (body) {
    x.headers.emplace_back("content-type", "application/json");
    x.body = json::write(*body);
  }
  auto got = client->send(x);
  if (!got) return fail(std::string(kUnreachable) + ": " + got.error().text);
  // Stays null for an empty body; text that does not parse is kept as a JSON string.
  json::Value answer;
  if (auto parsed = json::parse(got->body)) answer = std::move(*parsed);
  else if (!got->body.empty()) answer = json::Value(got->body);
  return Answer{got->status, unwrap_envelope(got->status, std::move(answer))};
}

}  // namespace rez::builder

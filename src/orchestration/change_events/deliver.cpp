// Sending one payload to one rule's target: an n8n webhook, an HTTP
// endpoint or the service log. One attempt; the caller retries.
#include "orchestration/change_events/change_events.hpp"
#include "orchestration/change_events/store.hpp"
#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "service/daemon/http_client.hpp"
#include "service/logs/logs.hpp"

namespace rez::change_events {

namespace {

// Decides what may stand as a header name or a method: ASCII letters, digits and the marks in
// kSpecial. The ranges are compared by hand, so the locale has no say.
bool http_token_deliver(std::string_view m) {
  // The loop below would let an empty string through, so it is turned away first.
  if (m.empty()) return false;
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  for (char c : m) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kSpecial.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The header values with every vault reference revealed. Until the vault
// back end reads values for rules, a reference cannot be resolved here.
Result<std::vector<std::pair<std::string, std::string>>> vault_env(const std::map<std::string, EnvValue>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    // A plain string is copied as it is. The first vault reference ends the walk with an error, so
    // a caller gets the whole header list or none of it.
    if (const auto* s = std::get_if<std::string>(&value)) {
      out.emplace_back(name, *s);
      continue;
    }
    const std::string& entry = std::get<VaultRef>(value).vault;
    return fail("vault reference '" + entry + "' cannot be resolved: no vault value of that name is readable here");
  }
  return out;
}

// A key that is missing or holds something other than a string reads as "?", so the log line can
// still be written.
std::string text_at_deliver(const json::Value& event, std::string_view key) {
  const auto* v = event.find(key);
  return v && v->is_string() ? v->as_string() : std::string("?");
}

}  // namespace

std::optional<std::string> header_fault(std::string_view name, std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop before it and a NUL in a value would pass.
  if (!http_token_deliver(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return "header '" + std::string(name) +
           "' cannot be sent: its name must be an HTTP token and its value may not hold a line break or NUL";
  return std::nullopt;
}

std::string n8n_base_url() {
  // A variable that is set but empty counts as unset and gives the local default.
  if (auto v = env::raw("REZ_N8N_URL"); v && !v->empty()) return *v;
  return "http://127.0.0.1:5678";
}

Result<std::int64_t> send_http(const std::string& url, const std::string& method,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const json::Value& payload) {
  // No answer body is read: a limit of 0 ends the exchange at its first byte.
  auto client = daemon::HttpClient::make(std::chrono::seconds(10), std::chrono::seconds(10), 0, daemon::TlsSettings{});
  if (!client) return fail("the HTTP client could not be built");
  daemon::HttpExchange x;
  // A method that is not a token falls back to POST instead of failing: "NOT A METHOD" has spaces,
  // so it goes out as POST.
  x.method = http_token_deliver(method) ? method : "POST";
  x.url = url;
  x.headers.emplace_back("Content-Type", "application/json");
  for (const auto& h : headers) {
    // Headers are checked before the send below, so one bad header stops the whole request.
    if (auto fault = header_fault(h.first, h.second)) return fail(std::move(*fault));
    x.headers.push_back(h);
  }
  x.body = json::write(payload);
  auto answer = client->send(x);
  // This is a failure without any HTTP status; the lines below turn statuses outside 200 to 299
  // into errors too.
  if (!answer) return fail(answer.error().text);
  const auto status = static_cast<std::int64_t>(answer->status);
  if (status >= 200 && status <= 299) return status;
  if (status >= 300 && status <= 399) return fail("http " + std::to_string(status) + ": redirects are not followed");
  return fail("http " + std::to_string(status));
}

// On success the optional holds the HTTP status, or is empty when the payload went to the log.
Sent deliver(const Target& target, const json::Value& body) {
  if (const auto* n = std::get_if<N8nTarget>(&target)) {
    std::string base = n8n_base_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string_view path = n->path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    auto sent = send_http(base + "/webhook/" + std::string(path), "POST", {}, body);
    if (!sent) return fail_with(sent.error());
    return std::optional<std::int64_t>(*sent);
  }
  if (const auto* h = std::get_if<HttpTarget>(&target)) {
    auto headers = vault_env(h->headers);
    if (!headers) return fail_with(headers.error());
    auto sent = send_http(h->url, h->method.value_or("POST"), *headers, body);
    if (!sent) return fail_with(sent.error());
    return std::optional<std::int64_t>(*sent);
  }
  // Declared at function level because event may point to it until the log line is built.
  const json::Value none;
  const json::Value* event = body.find("event");
  if (!event) event = &none;
  logs::More more;
  more.detail = body;
  logs::write_entry(logs::Level::Warn, logs::kServiceSource, "db-trigger",
                    "change on " + text_at_deliver(*event, "schema") + "." + text_at_deliver(*event, "table") + " (" +
                        text_at_deliver(*event, "op") + ")",
                    std::move(more));
  // Success with no status, which callers must tell apart from an error.
  return std::optional<std::int64_t>{};
}

}  // namespace rez::change_events

#include <chrono>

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

// Asana's own sentence for a refused call: the first error's message.
std::string client_refusal(long status, const std::string& body) {
  std::string why;
  if (auto v = json::parse(body); v && v->is_object())
    if (const json::Value* errors = v->find("errors"); errors && errors->is_array() && !errors->as_array().empty())
      if (const json::Value* m = errors->as_array().front().find("message"); m && m->is_string()) why = m->as_string();
  std::string out = "asana answered " + std::to_string(status);
  if (!why.empty()) out += ": " + why;
  return out;
}

}  // namespace

std::string api_base() {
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

Result<json::Value> Client::send(std::string_view method, std::string_view path,
                                              const json::Value* data) const {
  static const std::optional<daemon::HttpClient> http = daemon::HttpClient::make(
      std::chrono::seconds(10), std::chrono::seconds(60), 32u << 20, daemon::TlsSettings{});
  if (!http) return std::unexpected(std::string("asana: the HTTP client could not be set up"));
  daemon::HttpExchange x;
  x.method = std::string(method);
  x.url = base_ + std::string(path);
  x.headers = {{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}};
  if (data) {
    x.headers.emplace_back("Content-Type", "application/json");
    x.body = json::write(json::Value(json::Object{{"data", *data}}));
  }
  auto a = http->environment_proxy().send(x);
  if (!a) return std::unexpected("asana " + std::string(method) + " " + std::string(path) + ": " + a.error().text);
  if (a->status < 200 || a->status >= 300) return std::unexpected(client_refusal(a->status, a->body));
  auto v = json::parse(a->body);
  if (!v || !v->is_object())
    return std::unexpected("asana " + std::string(method) + " " + std::string(path) + ": the answer is not JSON");
  const json::Value* d = v->find("data");
  return d ? *d : json::Value();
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

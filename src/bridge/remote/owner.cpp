/*
 * Records who owns remote access in the stored settings, and takes this machine off the account's
 * host directory. Neither operation returns a result, so a caller learns of a failure only from
 * standard error. The directory request takes the host id from the same settings, and the session
 * token is sent only after directory_address_ok has accepted the address.
 */
#include "bridge/remote/owner.hpp"

#include <chrono>
#include <cstdio>

#include "bridge/remote/settings.hpp"
#include "bridge/remote/store.hpp"
#include "base/text/text.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::remote {

void set_owner_sub(const std::optional<std::string>& sub) {
  if (load_settings().owner_sub == sub) return;
  if (auto done = store_owner_sub(sub); !done) {
    std::fprintf(stderr, "[remote] owner sub: %s\n", done.error().message.c_str());
    std::fflush(stderr);
  }
}

bool directory_address_ok(std::string_view base) {
  return base.starts_with("https://") || (base.starts_with("http://") && daemon::is_loopback_url(base));
}

void leave_directory(std::string_view base_url, const std::string& session_token) {
  std::string base(text::trim(base_url));
  while (base.ends_with('/')) base.pop_back();
  // An empty string means success and each failure returns its own sentence, so the printing is
  // done in one place below.
  auto error = [&]() -> std::string {
    if (!directory_address_ok(base))
      return "the identity service's address " + base + " is not https (plain http only on this machine)";
    auto client = daemon::HttpClient::make(std::chrono::seconds(10), std::chrono::seconds(10), 1 << 20,
                                           daemon::TlsSettings{});
    if (!client) return "could not build http client: libcurl is not available";
    auto got = client->send(daemon::HttpExchange{
        "DELETE", base + "/hosts/" + load_settings().host_id, {{"Authorization", "Bearer " + session_token}},
        std::nullopt, {}});
    if (!got) return "host directory unreachable: " + got.error().text;
    if (got->status >= 200 && got->status <= 299) return {};
    const std::string body(text::trim(got->body));
    return "host directory answered " + std::to_string(got->status) + (body.empty() ? "" : ": " + body);
  }();
  if (error.empty()) return;
  std::fprintf(stderr, "[remote] directory leave: %s\n", error.c_str());
  std::fflush(stderr);
}

}  // namespace rez::remote

/*
 * Probes a released app with a single GET and turns the outcome into none or one sentence saying
 * why the release is not verified. release_smoke checks the scheme, has url_parts split off host
 * and port, lets the guard resolve them, and sends through a client pinned to the address the
 * guard returned. Each step that fails returns its sentence at once, so no request leaves before
 * the earlier checks have passed.
 */
#include "shipping/releases/smoke.hpp"

#include <chrono>

#include "net/http/http.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::releases {

namespace {

// The port's 0 is a placeholder: url_parts sets 80 or 443 before it looks for a written port.
struct UrlParts {
  std::string host;
  std::uint16_t port = 0;
};

// scheme://[userinfo@]host[:port][/...]: the host (brackets off an IPv6
// literal) and the port, the scheme's when none is written.
Result<UrlParts> url_parts(const std::string& url, bool https) {
  std::string rest = url.substr(https ? 8 : 7);
  const auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  UrlParts p;
  p.port = https ? 443 : 80;
  std::string port_text;
  // An IPv6 literal has colons of its own, so the port is looked for only after the closing
  // bracket.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return fail("not a usable url: an IPv6 host has no closing bracket");
    p.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail("not a usable url: unexpected text after the host");
      port_text = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    p.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    // At most five digits keeps std::stoul from throwing; "65536" passes the length test and is
    // refused by value. A bare "host:" keeps the scheme's port.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port_text) > 65535)
      return fail("not a usable url: invalid port number");
    p.port = static_cast<std::uint16_t>(std::stoul(port_text));
  }
  // Read as unsigned, so bytes from 0x80 up are not negative and do not fall under the control
  // character test.
  for (unsigned char c : p.host)
    if (c <= ' ' || c == 0x7F || c == '%' || c == '\\') return fail("not a usable url: invalid domain character");
  return p;
}

// The redirect target is quoted in the sentence returned, so only tabs and printable ASCII are let
// into it.
bool printable_location(const std::string& s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

}  // namespace

std::optional<std::string> release_smoke(const std::string& url, const AddressGuard& guard) {
  const bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://")) return "smoke URL must be http(s)://\u2026, got " + url;
  auto parts = url_parts(url, https);
  if (!parts) return parts.error().message;
  if (parts->host.empty()) return std::string("the url has no host");
  // An empty guard falls back to net_guard::resolve_public.
  auto checked = guard ? guard(parts->host, parts->port) : net_guard::resolve_public(parts->host, parts->port);
  if (!checked) return "the smoke probe reads the public app, not this machine: " + checked.error().message;
  auto client = daemon::HttpClient::make(std::chrono::seconds(30), std::chrono::seconds(30), 0,
                                         https ? std::optional<daemon::TlsSettings>(daemon::TlsSettings{}) : std::nullopt);
  if (!client) return std::string("smoke client: the HTTP client could not be set up");
  const auto pinned = client->pinned(parts->host, parts->port, checked->text());
  daemon::HttpExchange x;
  x.url = url;
  x.headers = {{"user-agent", "rez-platform release-smoke"}};
  x.read_body = [](long, const auto&) { return false; };
  auto got = pinned.send(x);
  if (!got) return "GET " + url + " failed: " + got.error().text;
  const long status = got->status;
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status >= 300 && status <= 399) {
    // The "?" stays when the answer names no target or one that is not printable.
    std::string location = "?";
    for (const auto& [k, v] : got->headers)
      if (k == "location" && printable_location(v)) location = v;
    return "GET " + url + " redirects to " + location + " \u2014 smoke the destination directly";
  }
  return "GET " + url + " answered " + std::to_string(status) + " " +
         std::string(http::reason_phrase(static_cast<http::StatusCode>(status)));
}

}  // namespace rez::releases

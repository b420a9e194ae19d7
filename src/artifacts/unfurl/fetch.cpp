/*
 * Fetches one web page in a fixed order: trim the address and check its scheme, let libcurl split
 * out host and port, have the address check turn them into one address, then send with the client
 * pinned to it. Nothing is sent before the check has answered, and the same host and port go to
 * the check and to the pin, so the order must stay. Refusals of the address carry 400, failures of
 * the exchange or of the answer 502. The headers are regrouped through header_pair first, because
 * the redirect and content-type tests read that form.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "artifacts/unfurl/unfurl.hpp"
#include "base/text/text.hpp"
#include "service/daemon/curl_lib.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::unfurl {

namespace {

api::ApiError bad(std::string sentence) { return api::ApiError{400, std::move(sentence)}; }
api::ApiError gateway(std::string sentence) { return api::ApiError{502, std::move(sentence)}; }

// The host and port of an address as libcurl reads it: the fetch then
// connects where the guard looked, with no second reading of the text.
struct Target {
  std::string host;
  std::uint16_t port = 0;
};

Result<Target, api::ApiError> target_of(const std::string& url) {
  auto lib = curl_lib::api();
  if (!lib) return std::unexpected(api::from_text(lib.error().message));
  const curl_lib::Api& curl = **lib;
  // Declared after `lib`, so the handle is cleaned up before `lib` goes out of scope.
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> u(curl.url(), curl.url_cleanup);
  if (!u) return std::unexpected(bad("not a usable url: out of memory"));
  if (CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(bad(std::string("not a usable url: ") + curl.url_strerror(rc)));
  // libcurl allocates the text it hands out, so it is copied and then given back to libcurl's own
  // free. A part the address lacks comes back as nullopt.
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl.url_get(u.get(), which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string v(out);
    curl.free(out);
    return v;
  };
  auto host = part(CURLUPART_HOST, 0);
  if (!host || host->empty()) return std::unexpected(bad("the url has no host"));
  // libcurl keeps the brackets of an IPv6 literal; without them "[::1]" becomes "::1", the form an
  // address lookup takes.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  // The flag fills in the scheme's port when the address names none: 80 for http, 443 for https.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  char* end = nullptr;
  const long n = port ? std::strtol(port->c_str(), &end, 10) : 0;
  // `end` is still null when there is no port, so `!port` must be tested before `*end`. The range
  // test is what makes the narrowing to 16 bits below lossless.
  if (!port || *end != '\0' || n <= 0 || n > 65535) return std::unexpected(bad("the url has no usable port"));
  return Target{std::move(*host), static_cast<std::uint16_t>(n)};
}

}  // namespace

Result<net_guard::Checked> guarded_address(const std::string& host, std::uint16_t port) {
  return net_guard::resolve_public(host, port);
}

Result<PublicPage, api::ApiError> fetch_public_page(std::string_view raw, const PageRoute& route,
                                                    const AddressCheck& check) {
  const std::string url(text::trim(raw));
  if (!url.starts_with("https://") && !url.starts_with("http://")) return std::unexpected(bad("the url must be http(s)://…"));
  auto target = target_of(url);
  if (!target) return std::unexpected(std::move(target.error()));
  auto checked = check(target->host, target->port);
  if (!checked) return std::unexpected(bad(std::string(route.refusal_prefix) + checked.error().message));

  using std::chrono::seconds;
  auto made = daemon::HttpClient::make(seconds(12), seconds(12), kPageCap, daemon::TlsSettings{});
  if (!made) {
    // The library is asked for again only to choose the sentence: its own load error if there is
    // one, a general one otherwise.
    auto lib = curl_lib::api();
    return std::unexpected(api::from_text(lib ? std::string("the http client could not be built") : lib.error().message));
  }
  const daemon::HttpClient client = made->keeping_head().pinned(target->host, target->port, checked->text());

  daemon::HttpExchange x;
  x.url = url;
  x.headers = {{"User-Agent", std::string(route.user_agent)}};
  // A redirect, or a page that is not HTML where HTML is asked for, is
  // answered from its head alone.
  auto html = [](const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [k, v] : headers)
      if (k == "content-type") return text::ascii_lower(v).find("text/html") != std::string::npos;
    return false;
  };
  // Called with the head, before the body. The lambdas refer to `route` and `html`, which both
  // outlive the send.
  x.read_body = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    if (status >= 300 && status <= 399) return false;
    return !route.html_only || html(headers);
  };
  auto sent = client.send(x);
  if (!sent) {
    // An error with status 0 gets the address put in front of its text; one with a status is
    // passed on as worded.
    if (sent.error().status == 0) return std::unexpected(gateway("could not fetch " + url + ": " + sent.error().text));
    return std::unexpected(gateway(sent.error().text));
  }
  PublicPage page;
  page.url = url;
  page.status = sent->status;
  // One pair per header, grouped by name in the order names first appear.
  std::vector<std::string> names;
  for (const auto& [k, v] : sent->headers)
    if (std::find(names.begin(), names.end(), k) == names.end()) names.push_back(k);
  // Repeated headers are all kept: a, b, a becomes a, a, b.
  for (const std::string& name : names)
    for (const auto& [k, v] : sent->headers)
      if (k == name) page.headers.push_back(header_pair(k, v));

  if (sent->status >= 300 && sent->status <= 399) {
    std::string location = "(unknown)";
    for (const auto& [k, v] : page.headers)
      if (k == "location") {
        // header_pair empties a value with bytes outside visible ASCII, so such a location also
        // reads "(unknown)".
        if (!v.empty()) location = v;
        break;
      }
    return std::unexpected(gateway(url + " redirects to " + location + " — " + std::string(route.redirect_verb) +
                                   " the destination directly"));
  }
  if (route.html_only) {
    std::string type;
    for (const auto& [k, v] : page.headers)
      if (k == "content-type") {
        type = text::ascii_lower(v);
        break;
      }
    if (type.find("text/html") == std::string::npos)
      return std::unexpected(gateway(url + ", did not return an HTML page (content-type: " +
                                     (type.empty() ? std::string("none") : type) + ") — nothing to unfurl"));
  }
  // Done after the cap, so a character cut in half at the end is replaced as well.
  page.text = text::lossy_utf8(sent->body);
  return page;
}

}  // namespace rez::unfurl

/*
 * Talks to the artifacts host over HTTP: one PUT puts a page up, one DELETE takes it down. Both
 * calls follow the same path: refuse when the config has no token, build a client through
 * client_for, send, then sort the status into success, a rejected token or a host failure with a
 * sentence. publish_error turns the failures into the daemon's own replies, so the host's status
 * codes are not passed on as the reply's status. Nothing is kept between calls.
 */
#include "artifacts/artifacts/publish.hpp"

#include <chrono>

#include "artifacts/artifacts/settings.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "net/http/http.hpp"
#include "service/daemon/http_client.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::artifacts {

namespace {

PublishError failed(std::string sentence) { return PublishError{PublishError::Kind::HostFailure, std::move(sentence)}; }

// A code without a known phrase still gives a readable text: 503 reads "503 Service Unavailable",
// one with an empty phrase reads as the number and the placeholder.
std::string status_text(long status) {
  const std::string_view phrase = http::reason_phrase(static_cast<http::StatusCode>(status));
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// The title as a header value: its printable ASCII, at most 200 characters.
std::string title_header(std::string_view title) {
  // Bytes outside the range are dropped, not replaced: "Café plan" goes out as "Caf plan", since
  // both UTF-8 bytes of the é fall away. Line breaks go the same way, so a title cannot end the
  // header early.
  std::string out;
  for (char c : title)
    if (c >= 0x20 && c <= 0x7E && out.size() < 200) out.push_back(c);
  return out;
}

// PUT and DELETE must name the same resource, so both build it here. The slash is added between
// the parts, so c.url is expected without one at its end.
std::string address(const PublishConfig& c, std::string_view project, std::string_view public_id) {
  return c.url + "/" + std::string(project) + "/" + std::string(public_id);
}

// The token travels only over TLS, or to this machine.
Result<daemon::HttpClient, PublishError> client_for(const PublishConfig& c) {
  if (c.url.starts_with("http://") && !daemon::is_loopback_url(c.url))
    return std::unexpected(failed("the publish address " + c.url +
                                  " is plain http to another machine, which would send the write token in the clear; "
                                  "set publishUrl (or REZ_ARTIFACTS_URL) to its https:// address"));
  auto made = daemon::HttpClient::make(std::chrono::seconds(60), std::chrono::seconds(60), std::size_t{1} << 20,
                                       daemon::TlsSettings{});
  if (!made) return std::unexpected(failed("the HTTP client could not be built: libcurl is not available"));
  return std::move(*made);
}

}  // namespace

api::Failure publish_error(const PublishError& e) {
  switch (e.kind) {
    case PublishError::Kind::NotConfigured:
      return api::Failure(api::error_with(
          412, "not configured",
          json::Value(json::Object{
              {"hint", "Add an artifacts write token in Settings (or set REZ_ARTIFACTS_TOKEN) before publishing."}})));
    case PublishError::Kind::TokenRejected: return api::error_body(502, "artifacts token rejected");
    case PublishError::Kind::HostFailure: break;
  }
  // The sentence can quote the host's own answer or the client's error text, so it goes through
  // redact_known_values before it leaves in a reply.
  return api::error_body(502, known_values::redact_known_values(e.sentence));
}

PublishConfig publish_config(const std::filesystem::path& root) { return PublishConfig{write_token(), publish_url(root)}; }

Result<Uploaded, PublishError> host_publish(const PublishConfig& c, std::string_view project,
                                            std::string_view public_id, std::string_view title, std::string_view page) {
  // Tested first because the Authorization header below dereferences the token.
  if (!c.token) return std::unexpected(PublishError{PublishError::Kind::NotConfigured, {}});
  auto client = client_for(c);
  if (!client) return std::unexpected(std::move(client.error()));
  daemon::HttpExchange x;
  x.method = "PUT";
  x.url = address(c, project, public_id);
  x.headers = {{"Authorization", "Bearer " + *c.token},
               {"Content-Type", "text/html; charset=utf-8"},
               {"X-Artifact-Title", title_header(title)}};
  x.body = std::string(page);
  auto sent = client->send(x);
  if (!sent) return std::unexpected(failed("publishing to " + c.url + ": " + sent.error().text));
  if (sent->status == 401 || sent->status == 403)
    return std::unexpected(PublishError{PublishError::Kind::TokenRejected, {}});
  // A body that is not JSON is no error in itself: a 2xx answer still counts as published, and a
  // refusal falls back to the raw text.
  auto answer = json::parse(sent->body);
  if (sent->status < 200 || sent->status > 299) {
    // The start of the body serves as the detail unless the host sent an object with a text under
    // "error", which then replaces it.
    std::string detail(text::truncate_chars(sent->body, 300));
    if (answer && answer->is_object())
      if (const json::Value* e = answer->find("error"); e && e->is_string()) detail = e->as_string();
    return std::unexpected(failed("the artifacts host refused the publish (HTTP " + status_text(sent->status) + "): " + detail));
  }
  // These defaults stand unless the host names better ones. An answer with "version": 3 gives 3; a
  // version of -1 or "3" is ignored and leaves 1.
  Uploaded up{address(c, project, public_id), 1};
  if (answer && answer->is_object()) {
    if (const json::Value* u = answer->find("url"); u && u->is_string()) up.url = u->as_string();
    if (const json::Value* v = answer->find("version")) {
      std::int64_t n = 0;
      if (v->is_integer() && v->get_i64(n) && n >= 0) up.version = n;
    }
  }
  return up;
}

Result<void, PublishError> host_unpublish(const PublishConfig& c, std::string_view project, std::string_view public_id) {
  if (!c.token) return std::unexpected(PublishError{PublishError::Kind::NotConfigured, {}});
  auto client = client_for(c);
  if (!client) return std::unexpected(std::move(client.error()));
  daemon::HttpExchange x;
  x.method = "DELETE";
  x.url = address(c, project, public_id);
  x.headers = {{"Authorization", "Bearer " + *c.token}};
  auto sent = client->send(x);
  if (!sent) return std::unexpected(failed("unpublishing from " + c.url + ": " + sent.error().text));
  // A 404 means there is no copy left to take down, so taking the same page down twice succeeds
  // both times.
  if ((sent->status >= 200 && sent->status <= 299) || sent->status == 404) return {};
  if (sent->status == 401 || sent->status == 403)
    return std::unexpected(PublishError{PublishError::Kind::TokenRejected, {}});
  return std::unexpected(failed("the artifacts host refused the unpublish (HTTP " + status_text(sent->status) +
                                "): " + std::string(text::truncate_chars(sent->body, 300))));
}

}  // namespace rez::artifacts

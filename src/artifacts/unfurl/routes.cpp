/*
 * Serves the unfurl POST: the address in the JSON body goes to fetch_public_page, and extract
 * turns the fetched text into the card that is answered. The two structs fix the JSON shape of
 * request and answer.
 */
#include "artifacts/unfurl/routes.hpp"

#include "artifacts/unfurl/unfurl.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"

namespace rez::unfurl {

namespace {

struct UnfurlBody {
  std::string url;
  static const json::Record<UnfurlBody>& json_record() {
    static const auto r = json::record<UnfurlBody>("UnfurlBody", json::field("url", &UnfurlBody::url));
    return r;
  }
};

struct UnfurlAnswer {
  std::string url;
  LinkMetadata metadata;
  static const json::Record<UnfurlAnswer>& json_record() {
    static const auto r = json::record<UnfurlAnswer>("UnfurlAnswer", json::field("url", &UnfurlAnswer::url),
                                                     json::field("metadata", &UnfurlAnswer::metadata));
    return r;
  }
};

// The project in the path is not looked up: the card does not depend on it
// and nothing is stored.
Result<UnfurlAnswer, api::Failure> post_unfurl(api::Context&, const UnfurlBody& body, const api::Param<"id">&) {
  // No address check is passed, so the default outbound guard applies.
  auto page = fetch_public_page(body.url, kUnfurlRoute);
  if (!page) return std::unexpected(api::error_body(page.error().status, std::move(page.error().message)));
  // The trimmed address is both echoed and used as the base for relative references.
  return UnfurlAnswer{page->url, extract(page->url, page->text)};
}

}  // namespace

void router(api::Routes& routes) { routes.post("/api/projects/:id/unfurl", &post_unfurl); }

}  // namespace rez::unfurl

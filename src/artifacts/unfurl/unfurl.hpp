#pragma once
// A web page's own link-preview card, and the public-page fetch behind it
// (shared with the scan of deployed pages): one GET of a public address,
// pinned to the address the outbound guard checked, no redirect followed,
// at most 200,000 bytes of the page read.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "net/net_guard/net_guard.hpp"

namespace rez::unfurl {

// The card a page declares about itself; each member absent when the page
// does not say (the favicon falls back to the origin's /favicon.ico).
struct LinkMetadata {
  std::optional<std::string> title, description, image, favicon, site_name;
  static const json::Record<LinkMetadata>& json_record();
};

// The card of a page from its address and HTML text: a tolerant scan of
// its meta and link tags and its title element, no HTML tree. Never fails.
LinkMetadata extract(std::string_view page_url, std::string_view html);

// The scheme, "://" and authority of an address; none without "://".
std::optional<std::string> origin(std::string_view page_url);
// A reference of the page made absolute (no dot segments resolved); none
// for an empty or data: reference, or a relative one on a page without an
// origin.
std::optional<std::string> absolutize(std::string_view page_url, std::string_view reference);
// Runs of white space made one blank, the ends removed; none when empty.
std::optional<std::string> collapse_whitespace(std::string_view text);

// One response header as the fetch keeps it: the name in lower case, the
// value when every byte is a tab or visible ASCII, else empty.
std::pair<std::string, std::string> header_pair(std::string_view name, std::string_view value);

// What differs between the routes that read a public page.
struct PageRoute {
  std::string_view user_agent;
  std::string_view refusal_prefix;  // before the guard's sentence
  std::string_view redirect_verb;   // "... — <verb> the destination directly"
  bool html_only = false;           // refuse an answer that is not text/html
};
inline constexpr PageRoute kUnfurlRoute{"rez-platform unfurl", "the unfurl reads a public page, not this machine: ",
                                        "unfurl", true};
inline constexpr PageRoute kTechScanRoute{"rez-platform techscan",
                                          "the scanner reads deployed pages, not this machine: ", "scan", false};

inline constexpr std::size_t kPageCap = 200000;

struct PublicPage {
  std::string url;  // the trimmed address, as fetched
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // header_pair of each, grouped by name
  std::string text;  // the first kPageCap bytes, invalid UTF-8 replaced
};

// Where a host may be reached: the outbound guard's lookup by default.
using AddressCheck = std::function<Result<net_guard::Checked>(const std::string& host, std::uint16_t port)>;
Result<net_guard::Checked> guarded_address(const std::string& host, std::uint16_t port);

// Reads the page at `url` (trimmed first) the way `route` says, connecting
// only to the address `check` gave; each way it can fail is an answer with
// its own status and sentence. Blocks for at most 12 s.
Result<PublicPage, api::ApiError> fetch_public_page(std::string_view url, const PageRoute& route,
                                                    const AddressCheck& check = guarded_address);

}  // namespace rez::unfurl

/*
 * Guesses a page's hosting, framework and styling from fixed markers in its response headers and
 * text. scan_page fetches the page and passes headers and body to fingerprint_page, which runs one
 * independent test per layer and collects the hits. The order of the tests decides which choice
 * wins when several markers are present. No state is kept between calls.
 */
#include "providers/scan/page_scan.hpp"

#include <array>

namespace rez::scan {
namespace {

// Compares names exactly, so the headers must already be in lower case. The pointer refers into
// the caller's vector and lasts only as long as that does.
const std::string* first_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

std::optional<TechProposal> hosting(const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string* server = first_header(headers, "server");
  // Tested ahead of the hosts below, so a response with both cf-ray and x-vercel-id is reported as
  // Cloudflare.
  if (first_header(headers, "cf-ray") || (server && server->find("cloudflare") != std::string::npos))
    return TechProposal{"hosting", "Cloudflare", "the response carries cf-ray / server: cloudflare"};
  struct Named {
    std::string_view header, choice;
  };
  static constexpr std::array<Named, 3> kHosts{
      {{"x-vercel-id", "Vercel"}, {"x-nf-request-id", "Netlify"}, {"fly-request-id", "Fly.io"}}};
  // Presence alone counts, even with an empty value; the first match in table order wins.
  for (const auto& h : kHosts)
    if (first_header(headers, h.header))
      return TechProposal{"hosting", std::string(h.choice), "the response carries " + std::string(h.header)};
  return std::nullopt;
}

// The generator meta tag's value: within the 200 bytes from name="generator"
// up to the first ">", content= and a double quote, the value up to the next.
std::optional<TechProposal> declared_generator(std::string_view page) {
  const std::size_t at = page.find("name=\"generator\"");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view window = page.substr(at, 200);
  // Cutting at the tag's end keeps a content= of some later tag from being taken for the
  // generator's.
  if (const std::size_t gt = window.find('>'); gt != std::string_view::npos) window = window.substr(0, gt);
  const std::size_t content = window.find("content=\"");
  if (content == std::string_view::npos) return std::nullopt;
  // 9 is the length of content=" with its opening quote, so `rest` begins at the value.
  const std::string_view rest = window.substr(content + 9);
  const std::size_t end = rest.find('"');
  // A value whose closing quote lies outside the window gives no proposal rather than a cut-off
  // name.
  if (end == std::string_view::npos) return std::nullopt;
  const std::string value(rest.substr(0, end));
  std::string choice = value;
  // Known names lose their version: "WordPress 6.5" becomes "WordPress". Others stay whole, as
  // "Eleventy v2" does, and the reason below quotes the full value either way.
  for (std::string_view word : {"Astro", "WordPress", "Hugo", "Gatsby"})
    if (value.starts_with(word)) {
      choice = std::string(word);
      break;
    }
  return TechProposal{"framework", choice, "the page declares <meta name=\"generator\" content=\"" + value + "\">"};
}

std::optional<TechProposal> framework(std::string_view page) {
  // What the page declares about itself outranks any marker found in its markup.
  if (auto declared = declared_generator(page)) return declared;
  struct Marker {
    std::string_view marker, choice;
  };
  // Table order decides, not position in the page: one holding both astro-island and /_next/ gives
  // Next.js.
  static constexpr std::array<Marker, 7> kMarkers{{{"/_next/", "Next.js"},
                                                   {"__NEXT_DATA__", "Next.js"},
                                                   {"/_nuxt/", "Nuxt"},
                                                   {"/_app/immutable/", "SvelteKit"},
                                                   {"astro-island", "Astro"},
                                                   {"wp-content/", "WordPress"},
                                                   {"cdn.shopify.com", "Shopify"}}};
  for (const auto& m : kMarkers)
    if (page.find(m.marker) != std::string_view::npos)
      return TechProposal{"framework", std::string(m.choice), "the page references " + std::string(m.marker)};
  return std::nullopt;
}

}  // namespace

std::vector<TechProposal> fingerprint_page(const std::vector<std::pair<std::string, std::string>>& headers,
                                           std::string_view page) {
  std::vector<TechProposal> out;
  if (auto h = hosting(headers)) out.push_back(std::move(*h));
  if (auto f = framework(page)) out.push_back(std::move(*f));
  // Either marker is enough, and it may stand anywhere in the text, not only inside a tag.
  if (page.find("--tw-") != std::string_view::npos || page.find("tailwindcss") != std::string_view::npos)
    out.push_back({"styling", "Tailwind CSS", "the page's markup carries tailwind markers (--tw- custom properties)"});
  return out;
}

json::Value proposals_json(const std::vector<TechProposal>& proposals) {
  json::Array out;
  for (const auto& p : proposals) out.push_back(json::Object{{"layer", p.layer}, {"choice", p.choice}, {"why", p.why}});
  return out;
}

Result<std::vector<TechProposal>, api::ApiError> scan_page(std::string_view url, const unfurl::AddressCheck& check) {
  auto page = unfurl::fetch_public_page(url, unfurl::kTechScanRoute, check);
  // A failed fetch passes its error on unchanged, status and message included.
  if (!page) return std::unexpected(std::move(page.error()));
  return fingerprint_page(page->headers, page->text);
}

}  // namespace rez::scan

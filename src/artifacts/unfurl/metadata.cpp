/*
 * Builds the preview card by searching the page text. extract makes one lower-cased copy; ASCII
 * lower-casing keeps every byte in place, so names are found in the copy and values are cut from
 * the original at the same offsets. tags and attributes turn each matching tag into name and value
 * pairs, meta picks the first usable one, and absolutize resolves image and icon references
 * against the page address. A blank or missing source gives nullopt, which lets extract try the
 * next one in its order.
 */
#include <algorithm>
#include <cctype>

#include "artifacts/unfurl/unfurl.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::unfurl {

const json::Record<LinkMetadata>& LinkMetadata::json_record() {
  using M = LinkMetadata;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The strings are the JSON keys: site_name is written as "siteName".
  static const auto r = json::record<M>("LinkMetadata", json::field("title", &M::title),
                                        json::field("description", &M::description), json::field("image", &M::image),
                                        json::field("favicon", &M::favicon), json::field("siteName", &M::site_name));
  return r;
}

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct Attr {
  std::string name;   // lower case
  std::string value;  // as written
};
using Tag = std::vector<Attr>;

// The attributes of one tag's attribute text (as written), in order: names
// lower-cased, values as written (quoted or bare), empty without one.
Tag attributes(std::string_view t) {
  Tag out;
  std::size_t i = 0;
  const std::size_t n = t.size();
  // Each round reads one name and perhaps a value, and each path through it moves `i` forward, so
  // the loop ends on malformed text too.
  while (true) {
    while (i < n && (space(t[i]) || t[i] == '/')) ++i;
    if (i >= n) break;
    const std::size_t name_at = i;
    while (i < n && !space(t[i]) && t[i] != '=' && t[i] != '/') ++i;
    if (i == name_at) {  // "=" with no name before it
      // The name scan stops at "=" at once; without this step `i` would stay put and the loop
      // would never end.
      ++i;
      continue;
    }
    // A name with no "=" after it is still listed, with an empty value. Blanks around the "=" are
    // allowed.
    Attr a{text::ascii_lower(t.substr(name_at, i - name_at)), {}};
    while (i < n && space(t[i])) ++i;
    if (i < n && t[i] == '=') {
      ++i;
      while (i < n && space(t[i])) ++i;
      if (i < n && (t[i] == '"' || t[i] == '\'')) {
        const char q = t[i++];
        const std::size_t close = t.find(q, i);
        // A quote that is never closed takes the rest of the text. This happens when a '>' inside
        // quotes ended the tag: `content="a>b"` arrives as `content="a` and gives "a".
        const std::size_t stop = close == std::string_view::npos ? n : close;
        a.value = std::string(t.substr(i, stop - i));
        i = stop == n ? n : stop + 1;
      } else {
        // A bare value ends only at white space, so href=img/f.ico keeps its slash.
        const std::size_t v = i;
        while (i < n && !space(t[i])) ++i;
        a.value = std::string(t.substr(v, i - v));
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Every tag of one name, its attributes in document order. The tag ends at
// the first '>' after its name, inside quotes or not.
std::vector<Tag> tags(std::string_view page, std::string_view lower, std::string_view name) {
  std::vector<Tag> out;
  const std::string open = "<" + std::string(name);
  std::size_t from = 0;
  for (std::size_t at; (at = lower.find(open, from)) != std::string_view::npos;) {
    const std::size_t after = at + open.size();
    if (after >= lower.size()) break;
    // The name must end here, or "<metadata" would count as a "<meta" tag.
    if (!space(lower[after]) && lower[after] != '/' && lower[after] != '>') {
      from = after;
      continue;
    }
    const std::size_t gt = page.find('>', after);
    // A tag without '>' is dropped, and no later one can have it either, so the search stops.
    if (gt == std::string_view::npos) break;
    out.push_back(attributes(page.substr(after, gt - after)));
    from = gt;
  }
  return out;
}

// The first of repeated attributes wins. The pointer refers into `t` and is valid only as long as
// the tag is; null means absent, which differs from present but empty.
const std::string* attr(const Tag& t, std::string_view name) {
  for (const Attr& a : t)
    if (a.name == name) return &a.value;
  return nullptr;
}

bool same_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
  // The casts keep negative char values out of tolower, where they are undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The content of the first meta whose `by` attribute names `key` and
// whose content is not blank.
std::optional<std::string> meta(const std::vector<Tag>& metas, std::string_view by, std::string_view key) {
  // Character references in the content stay as written: "Said &amp;amp; done" is only trimmed,
  // not decoded.
  for (const Tag& t : metas) {
    const std::string* k = attr(t, by);
    const std::string* content = attr(t, "content");
    if (k && content && same_ascii_case(*k, key) && !text::trim(*content).empty())
      return std::string(text::trim(*content));
  }
  return std::nullopt;
}

// The title element's references, replaced one after another over the
// whole text ("&amp;" first, so "&amp;lt;" ends as "<").
std::string decode_title(std::string_view t) {
  static constexpr std::pair<std::string_view, std::string_view> kRefs[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}};
  std::string out(t);
  // Matching is exact, so "&AMP;" and references outside the table stay in the title.
  for (const auto& [ref, with] : kRefs) out = text::replace_all(out, ref, with);
  return out;
}

std::optional<std::string> collapsed(std::optional<std::string> v) {
  if (!v) return v;
  return collapse_whitespace(*v);
}

}  // namespace

std::optional<std::string> collapse_whitespace(std::string_view v) {
  std::string out;
  bool gap = false;
  for (char c : v) {
    if (space(c)) {
      gap = true;
      continue;
    }
    // The blank is written only when another character follows, so leading and trailing runs leave
    // nothing: "  Big\n news " becomes "Big news".
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The page address up to the first '/', '?' or '#' after its "://"; none
// without one.
std::optional<std::string> origin(std::string_view page) {
  const std::size_t scheme = page.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  // The search starts past "://" so that its own slashes do not end the origin. With no match the
  // whole address is returned.
  const std::size_t end = page.find_first_of("/?#", scheme + 3);
  return std::string(page.substr(0, end));
}

std::optional<std::string> absolutize(std::string_view page, std::string_view raw) {
  const std::string_view v = text::trim(raw);
  if (v.empty() || v.starts_with("data:")) return std::nullopt;
  if (v.starts_with("http://") || v.starts_with("https://")) return std::string(v);
  // Needs only the page's scheme, so it comes before the origin test and works for "about:blank"
  // too, with "http:". It must also precede the test for a single "/".
  if (v.starts_with("//")) return std::string(page.starts_with("https:") ? "https:" : "http:") + std::string(v);
  const auto o = origin(page);
  if (!o) return std::nullopt;
  if (v.starts_with("/")) return *o + std::string(v);
  const std::size_t slash = page.rfind('/');
  if (slash != std::string_view::npos && slash >= o->size()) return std::string(page.substr(0, slash + 1)) + std::string(v);
  return *o + "/" + std::string(v);
}

LinkMetadata extract(std::string_view page_url, std::string_view html) {
  const std::string lower = text::ascii_lower(html);
  const auto metas = tags(html, lower, "meta");
  LinkMetadata m;
  m.title = meta(metas, "property", "og:title");
  if (!m.title) m.title = meta(metas, "name", "twitter:title");
  if (!m.title)
    if (const std::size_t open = lower.find("<title"); open != std::string::npos)
      if (const std::size_t gt = lower.find('>', open); gt != std::string::npos)
        if (const std::size_t close = lower.find("</title", gt + 1); close != std::string::npos) {
          // Only this source is decoded. A title element that is not closed, or is blank, leaves
          // the title absent.
          std::string t(text::trim(decode_title(std::string_view(html).substr(gt + 1, close - gt - 1))));
          if (!t.empty()) m.title = std::move(t);
        }
  m.description = meta(metas, "property", "og:description");
  if (!m.description) m.description = meta(metas, "name", "twitter:description");
  if (!m.description) m.description = meta(metas, "name", "description");
  m.site_name = meta(metas, "property", "og:site_name");
  m.title = collapsed(std::move(m.title));
  m.description = collapsed(std::move(m.description));
  m.site_name = collapsed(std::move(m.site_name));
  auto image = meta(metas, "property", "og:image");
  if (!image) image = meta(metas, "name", "twitter:image");
  // The source is chosen before it is resolved: a data: og:image leaves the image absent and
  // twitter:image is not tried.
  if (image) m.image = absolutize(page_url, *image);
  for (const Tag& link : tags(html, lower, "link")) {
    // The first icon link with an href decides, made absolute or not.
    const std::string* rel = attr(link, "rel");
    const std::string* href = attr(link, "href");
    if (!rel || !href) continue;
    const std::string r = text::ascii_lower(*rel);
    // The whole rel value is compared, so "icon shortcut" does not count.
    if (r != "icon" && r != "shortcut icon" && r != "apple-touch-icon") continue;
    m.favicon = absolutize(page_url, *href);
    break;
  }
  // Also reached when the deciding link could not be made absolute, such as href="data:x". A page
  // without an origin stays without a favicon.
  if (!m.favicon)
    if (auto o = origin(page_url)) m.favicon = *o + "/favicon.ico";
  return m;
}

std::pair<std::string, std::string> header_pair(std::string_view name, std::string_view value) {
  const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  // One byte outside the range empties the whole value, so callers cannot tell it from a header
  // sent empty.
  return {text::ascii_lower(name), visible ? std::string(value) : std::string()};
}

}  // namespace rez::unfurl

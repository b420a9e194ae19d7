/*
 * Asks an install site which version it offers and says how the running build stands against it.
 * check runs the steps in order: release_list_base refuses or cleans the site address,
 * fetch_release_list reads the list over HTTP and follows redirects by hand, and compare turns the
 * parsed list into the answer object. A step that fails ends the check with its sentence. The
 * steps share no state beyond the cleaned base, which serves both the fetch and the install
 * addresses.
 */
#include "shipping/app_update/app_update.hpp"

#include <chrono>

#include "base/json/parse.hpp"
#include "base/text/fill.hpp"
#include "base/text/text.hpp"
#include "service/daemon/http_client.hpp"
#include "service/site/site.hpp"

namespace rez::app_update {

namespace {

constexpr int kMaxRedirects = 3;

// scheme://[user@]host[:port][/path][?query][#fragment] split at its parts.
struct UrlParts {
  std::string scheme, authority, path;
};

UrlParts split_url(std::string_view url) {
  UrlParts u;
  auto colon = url.find("://");
  u.scheme = text::ascii_lower(url.substr(0, colon));
  auto rest = url.substr(colon + 3);
  // The query and fragment go first, so a "/" or "@" inside them cannot be taken for part of the
  // path or the user.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  // The last "@" counts, so a password that itself holds one is dropped whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  u.authority = std::string(authority);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  return u;
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A Location header against the address that sent it.
std::string resolve_location(const std::string& from, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  auto u = split_url(from);
  if (location.starts_with("//")) return u.scheme + ":" + std::string(location);
  if (location.starts_with("/")) return u.scheme + "://" + u.authority + std::string(location);
  // A plain relative name replaces the last path segment: "other.json" sent from
  // /releases/rez-zevireru.json becomes /releases/other.json. When the path has no slash, rfind's
  // npos plus 1 wraps to 0 and the folder falls back to "/".
  auto dir = u.path.substr(0, u.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return u.scheme + "://" + u.authority + dir + std::string(location);
}

std::optional<std::string> header_of(const daemon::HttpAnswer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return std::nullopt;
}

bool version_chars(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

// The first n characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    // Bytes of the form 10xxxxxx continue a character, so they are taken along with its first byte
    // and the cut does not split one.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

Result<std::string> release_list_base(std::string_view site) {
  auto checked = site::check_address(site);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto u = split_url(site);
  return trim_slashes(u.scheme + "://" + u.authority + u.path);
}

bool redirect_allowed(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  auto u = split_url(url);
  if (u.scheme == "https") return !u.authority.empty();
  if (u.scheme != "http") return false;
  std::string host = u.authority;
  // An IPv6 host holds colons itself, so it is cut after "]" and not at the first ":"; "[::1]:9"
  // leaves "[::1]".
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

Result<json::Value> fetch_release_list(const std::string& base) {
  const std::string address = base + "/releases/rez-zevireru.json";
  std::string url = address;
  // One deadline covers the whole chain of redirects; each hop gets just the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  daemon::HttpAnswer answer;
  for (int asked = 0;; ++asked) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(text::fill("cannot read the release list at {}: the time limit passed", {address}));
    auto one = daemon::HttpClient::make(left, left, kListLimit, daemon::TlsSettings{});
    if (!one) return fail("could not make an HTTP client: libcurl cannot be set up");
    auto got = one->keeping_head().send(daemon::HttpExchange{.url = url});
    if (!got) {
      // A status here means the answer had begun before it failed, so the sentence differs from
      // that of a site that could not be read at all.
      if (got.error().status > 0 && got.error().kind == daemon::HttpFailure::Kind::Other)
        return fail("the release list broke off: " + got.error().text);
      return fail(text::fill("cannot read the release list at {}: {}", {address, got.error().text}));
    }
    answer = std::move(*got);
    auto location = header_of(answer, "location");
    bool redirect = answer.status >= 300 && answer.status < 400 && location;
    // asked counts the redirects already followed: at 0, 1 and 2 another may follow, at 3 the loop
    // ends. A redirect that is not followed is read below as if it were the list, so it normally
    // fails as JSON.
    if (!redirect || asked + 1 > kMaxRedirects) break;
    auto next = resolve_location(url, *location);
    if (!redirect_allowed(next)) break;
    url = std::move(next);
  }
  if (answer.status >= 400)
    return fail(text::fill("cannot read the release list at {}: HTTP status {}", {address, std::to_string(answer.status)}));
  if (auto length = header_of(answer, "content-length")) {
    bool digits = !length->empty() && length->find_first_not_of("0123456789") == std::string::npos;
    // Nineteen digits always fit an unsigned 64-bit number, so the digit count must be tested
    // first or stoull could throw.
    if (digits && (length->size() > 19 || std::stoull(*length) > kListLimit))
      return fail("the release list is larger than allowed");
  }
  if (!answer.body_whole) {
    if (answer.body.size() >= kListLimit) return fail("the release list is larger than allowed");
    return fail("the release list broke off: the answer ended early");
  }
  auto parsed = json::parse(answer.body);
  if (!parsed) return fail("the release list is not JSON: " + parsed.error().text());
  return std::move(*parsed);
}

Result<json::Value> compare(std::string_view current, const json::Value& list, std::string_view base) {
  const json::Object* obj = list.get_object();
  const json::Value* v = obj ? obj->find("version") : nullptr;
  const std::string* vs = v ? v->get_string() : nullptr;
  std::string latest = vs ? std::string(text::trim(*vs)) : std::string();
  // A list that is not an object ends here too, with latest empty, which is why obj may be used
  // without a test further down.
  if (latest.empty() || latest.size() > 39 || !version_chars(latest)) return fail("the release list names no version");
  auto theirs = parse_version(latest);
  if (!theirs) return fail("the release list names version \"" + latest + "\", which is not a version number");
  auto ours = parse_version(current);
  if (!ours) return fail("this build's version \"" + std::string(current) + "\" is not a version number");
  int c = version::compare_precedence(*ours, *theirs);
  const char* state = c < 0 ? "newer" : (c > 0 ? "ahead" : "current");
  auto site = trim_slashes(std::string(base));
  json::Object out{{"current", std::string(current)},
                   {"latest", latest},
                   {"state", state},
                   {"newer", c < 0},
                   {"install", json::Object{{"page", site + "/rez-zevireru/"},
                                            {"command", "curl -fsSL " + site + "/rez-setup.sh | bash"}}}};
  if (const json::Value* n = obj->find("notes"); n && n->get_string()) {
    auto notes = text::trim(*n->get_string());
    if (!notes.empty()) out.push_back("notes", first_chars(notes, 600));
  }
  const json::Value* d = obj->find("date");
  // publishedAt counts just when date is absent; a date of the wrong type is not replaced by it.
  if (!d) d = obj->find("publishedAt");
  if (d && d->get_string() && d->get_string()->size() < 40) out.push_back("date", *d->get_string());
  return json::Value(std::move(out));
}

Result<json::Value> check(std::string_view site, std::string_view current) {
  auto base = release_list_base(site);
  if (!base) return std::unexpected(std::move(base.error()));
  auto list = fetch_release_list(*base);
  if (!list) return std::unexpected(std::move(list.error()));
  return compare(current, *list, *base);
}

}  // namespace rez::app_update

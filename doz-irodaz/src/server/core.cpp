// The answer side of the service (JSON answers, error answers, the
// protocol stamp), the route matching, the guard and the two core routes.
#include <unistd.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "log/log.hpp"
#include "server/server.hpp"

namespace rez::zavava_server {

namespace {

// Bytes are read as unsigned, so those from 0x80 up fail the range test instead of turning
// negative where char is signed.
bool core_visible(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool core_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Empty text is not a number here, which is why a host ending in a bare colon is refused.
bool core_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int core_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one path segment; none when an escape is broken or
// the result is not UTF-8.
std::optional<std::string> core_decode(std::string_view seg) {
  std::string out;
  out.reserve(seg.size());
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '%') {
      // Both digits must lie inside the segment: "%41" gives "A", while "%4" at the end is broken.
      if (i + 2 >= seg.size()) return std::nullopt;
      const int h = core_hex(seg[i + 1]);
      const int l = core_hex(seg[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(seg[i]);
    }
  }
  if (!text::valid_utf8(out)) return std::nullopt;
  return out;
}

// Empty segments are kept: "/a/" gives "a" and "", so a trailing slash changes the count and no
// longer matches the route "/a". A path that does not start with a slash gives no segments.
std::vector<std::string_view> core_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  std::size_t at = 1;
  while (true) {
    const std::size_t next = path.find('/', at);
    out.push_back(path.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return out;
}

}  // namespace

std::string ApiError::debug() const {
  return "ApiError { status: " + std::to_string(status) + ", code: " + json::quote(code) +
         ", message: " + json::quote(message) + " }";
}

Answer json_answer(const json::Value& v, unsigned status) {
  Answer a{status, "application/json", {}, {}};
  a.body.reserve(128);
  json::write_to(a.body, v);
  return a;
}

Answer render(const ApiError& e) {
  std::string message = e.message;
  // The detail of a 500 goes to the log only, and the caller gets a fixed text. Messages of other
  // statuses are sent as they are.
  if (e.status == 500) {
    zavava_log::log("error", "internal error", json::Object{{"code", std::string(e.code)}, {"detail", e.message}});
    message = "internal error: see the daemon's log";
  }
  json::Object err{{"code", std::string(e.code)}, {"message", std::move(message)}};
  return json_answer(json::Value(json::Object{{"error", json::Value(std::move(err))}}), e.status);
}

void stamp_protocol(Answer& a) {
  // A stamp already present is removed first, whatever its case, so that the header appears once.
  std::erase_if(a.headers, [](const auto& h) { return core_iequal(h.first, "x-zid-edada-protocol"); });
  a.headers.emplace_back("x-zid-edada-protocol", std::to_string(kProtocolVersion));
  const std::string& ct = a.content_type;
  // 16 is the length of "application/json", so a shorter type cannot match. Other content types
  // get the header but keep their body.
  if (ct.size() < 16 || !core_visible(ct) || !ct.starts_with("application/json")) return;
  if (a.body.size() > 536870912) {
    a = render(ApiError::internal("response body too large"));
    return;
  }
  if (a.body.empty() || a.body[0] != '{') return;
  const std::string head = "{\"protocol\":" + std::to_string(kProtocolVersion);
  // An empty object is handled apart because the general splice would leave a comma before the
  // closing brace.
  if (a.body.size() >= 2 && a.body[1] == '}') {
    a.body = head + "}";
    return;
  }
  // Only the opening brace is replaced, so {"ok":true} becomes {"protocol":N,"ok":true} without
  // parsing the body.
  a.body.replace(0, 1, head + ",");
}

// The first header of that name wins. The pointer leads into the request's own list, so it is good
// only while that list is unchanged.
const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (core_iequal(k, name)) return &v;
  return nullptr;
}

// An unknown name gives a shared empty string, so the returned reference stays valid but a missing
// parameter looks like an empty one.
const std::string& Request::param(std::string_view name) const {
  static const std::string empty;
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return empty;
}

RouteMatch match_route(const std::vector<Route>& table, std::string_view method, std::string_view path,
                       Request& into) {
  RouteMatch m;
  const std::vector<std::string_view> segs = core_segments(path);
  for (const Route& r : table) {
    const std::vector<std::string_view> pat = core_segments(r.path);
    if (pat.size() != segs.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; i < pat.size() && ok; ++i) {
      // A parameter matches a segment of whatever text except an empty one, so "/nodes/" does not
      // reach the route for a single node.
      if (pat[i].starts_with(':')) ok = !segs[i].empty();
      else ok = pat[i] == segs[i];
    }
    if (!ok) continue;
    // Set even when the method differs, so the caller can tell an unknown path from a known path
    // asked with another method.
    m.path_known = true;
    if (r.method == method) {
      m.route = &r;
      into.params.clear();
      for (std::size_t i = 0; i < pat.size(); ++i) {
        if (!pat[i].starts_with(':')) continue;
        // Decoding comes after the split, so "a%2Fb" stays one segment and becomes the value
        // "a/b".
        auto d = core_decode(segs[i]);
        if (!d) {
          // The first broken segment gives the message, and the raw text is kept as the value so
          // the parameter is still there.
          if (!into.bad_path) into.bad_path = "Invalid URL: Cannot parse `" + std::string(segs[i]) + "` with percent-decoding";
          d = std::string(segs[i]);
        }
        into.params.emplace_back(std::string(pat[i].substr(1)), std::move(*d));
      }
    } else {
      m.allow.push_back(r.method);
      if (r.method == "GET") m.allow.push_back("HEAD");
    }
  }
  // The methods gathered from other entries matter only when none answered, so a match clears
  // them.
  if (m.route) m.allow.clear();
  return m;
}

bool is_loopback_host(std::string_view v) {
  std::string_view host;
  if (v.starts_with('[')) {
    const std::size_t close = v.find(']');
    // An IPv6 address holds colons itself, so the port is looked for only after the closing
    // bracket: "[::1]:80" splits into "[::1]" and ":80".
    if (close == std::string_view::npos) return false;
    host = v.substr(0, close + 1);
    const std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && core_digits(rest.substr(1)))) return false;
  } else {
    const std::size_t colon = v.find(':');
    if (colon != std::string_view::npos) {
      // The first colon must be followed by digits alone. "localhost:80" passes, while an
      // unbracketed "::1" fails because ":1" is not a number.
      if (!core_digits(v.substr(colon + 1))) return false;
      host = v.substr(0, colon);
    } else {
      host = v;
    }
  }
  return host == "[::1]" || host == "127.0.0.1" || core_iequal(host, "localhost");
}

std::optional<ApiError> host_refusal(const Request& r) {
  const std::string* host = r.header("host");
  if (!host || !core_visible(*host) || !is_loopback_host(*host))
    return ApiError{403, "host_refused", "the Host header is not loopback"};
  return std::nullopt;
}

// The checks run in a fixed order: Origin, then Host, then the token. An Origin header is refused
// whatever its value, even beside a right token.
std::optional<ApiError> guard(const ZavavaState& s, const Request& r) {
  if (r.header("origin"))
    return ApiError{403, "origin_refused", "a request with an Origin header is a browser page: refused"};
  if (auto refused = host_refusal(r)) return refused;
  std::optional<std::string_view> presented;
  // The service's own header goes first. If it is absent or holds bytes outside the visible range,
  // the Authorization header is tried instead.
  if (const std::string* t = r.header("x-zid-edada-token"); t && core_visible(*t)) {
    presented = *t;
  } else if (const std::string* a = r.header("authorization");
             a && a->size() >= 7 && core_visible(*a) && a->starts_with("Bearer ")) {
    presented = std::string_view(*a).substr(7);
  }
  const ApiError refused{401, "unauthorized", "missing or wrong token (X-ZID-Edada-Token, or Authorization: Bearer)"};
  if (!presented || presented->size() != s.token.size()) return refused;
  // Differences are gathered over the whole token instead of stopping at the first one, so the
  // time taken does not tell how many leading bytes were right. The equal lengths tested above
  // keep both indexes in range.
  unsigned char acc = 0;
  for (std::size_t i = 0; i < s.token.size(); ++i)
    acc |= static_cast<unsigned char>((*presented)[i]) ^ static_cast<unsigned char>(s.token[i]);
  if (acc != 0) return refused;
  return std::nullopt;
}

ApiError not_found() { return {404, "not_found", "no such route"}; }
ApiError method_not_allowed() { return {405, "method_not_allowed", "this route does not answer that method"}; }

std::shared_ptr<ZavavaState> new_state(fs::path root, std::string token) {
  auto s = std::make_shared<ZavavaState>();
  s->root = std::move(root);
  s->token = std::move(token);
  s->started = SteadyClock::now();
  return s;
}

Answer health(ZavavaState& s) {
  std::size_t open = 0;
  {
    // The lock covers only the count, so the answer is built without holding up users of the store
    // table.
    std::lock_guard lock(s.stores_mu);
    open = s.stores.size();
  }
  const auto up = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - s.started).count();
  json::Object o;
  o.push_back("ok", true);
  o.push_back("service", std::string(kServiceName));
  o.push_back("root", text::lossy_utf8(s.root.string()));
  o.push_back("version", std::string(kServiceVersion));
  o.push_back("schema", 4);
  o.push_back("pid", static_cast<long long>(::getpid()));
  o.push_back("uptimeMs", static_cast<unsigned long long>(up));
  o.push_back("projectsOpen", static_cast<unsigned long long>(open));
  return json_answer(json::Value(std::move(o)));
}

Answer shutdown_handler(ZavavaState& s) {
  zavava_log::log("info", "stopping", json::Object{{"asked", "/v1/shutdown"}});
  // The notifier may be unset, and then the request is only logged and answered.
  if (s.stop_notifier) s.stop_notifier();
  json::Object o{{"ok", true}, {"stopping", true}, {"pid", static_cast<long long>(::getpid())}};
  return json_answer(json::Value(std::move(o)));
}

std::vector<Route> core_routes() {
  std::vector<Route> out;
  out.push_back({"POST", "/v1/shutdown", [](const std::shared_ptr<ZavavaState>& s, Request&) { return shutdown_handler(*s); },
                 true, false});
  // No token for /health, but a name that is not loopback is refused: a page
  // that rebinds its name to 127.0.0.1 reads neither the root nor the pid.
  out.push_back({"GET", "/health",
                 [](const std::shared_ptr<ZavavaState>& s, Request& r) {
                   if (auto refused = host_refusal(r)) return render(*refused);
                   return health(*s);
                 },
                 false, false});
  return out;
}

std::optional<ApiError> body_refusal(const Request& r) {
  if (r.body_error) return ApiError::bad_request(*r.body_error);
  const std::string* ct = r.header("content-type");
  bool json_type = false;
  if (ct) {
    // Parameters after the semicolon are ignored and case is folded, so "Application/JSON;
    // charset=utf-8" passes, as does a type such as "application/problem+json".
    std::string_view mime = *ct;
    if (const std::size_t semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
    const std::string low = text::ascii_lower(text::trim_ascii(mime));
    json_type = low == "application/json" || (low.starts_with("application/") && low.ends_with("+json"));
  }
  if (!json_type) return ApiError::bad_request("Expected request with `Content-Type: application/json`");
  return std::nullopt;
}

Outcome<json::Value> body_value(const Request& r) {
  // The content type is judged before the text is parsed, so valid JSON sent under another type is
  // still refused.
  if (auto refused = body_refusal(r)) return fail_with(std::move(*refused));
  auto v = json::parse(r.body);
  if (!v) return fail_with(ApiError::bad_request("Failed to parse the request body as JSON: " + v.error().text()));
  return std::move(*v);
}

}  // namespace rez::zavava_server

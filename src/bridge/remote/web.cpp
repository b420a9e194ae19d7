/*
 * Serves the web client's files from a built folder, or passes requests on to a development server
 * when no folder is named. static_files sorts out methods and API paths, checks the path, and
 * reads the file one folder at a time. A missing file whose last part has no dot gets index.html,
 * so that addresses handled by the client itself can be opened directly. read_below counts on
 * sanitize_asset_path having refused ".." and empty parts, so that check must come first. The
 * folder and the server's address are read from the environment on each request.
 */
#include "bridge/remote/web.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/env/env.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::remote {

namespace fs = std::filesystem;

namespace {
// dev_policy searches this text for "script-src 'self'". If that wording changes, the replacement
// finds nothing and development pages get the strict policy.
constexpr std::string_view kIndexPolicy =
    "default-src 'self'; connect-src 'self' ws: wss: http: https:; img-src 'self' data: blob:; media-src 'self' "
    "blob:; font-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'; "
    "frame-src http: https:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
// A client's files are small; a larger one is not served.
constexpr off_t kMaxAsset = 64 << 20;

// The file below the folder, read without following a link at any step
// below it; none when it is not a regular file there.
std::optional<std::string> read_below(const fs::path& dir, const std::string& rel) {
  // The folder itself may be reached through a link; only the steps below it may not.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string_view rest = rel;
  while (true) {
    const auto slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    // Each part is opened relative to the folder already held, so renaming a parent meanwhile
    // cannot lead elsewhere. For "assets/app.js", "assets" must be a folder and "app.js" is opened
    // as the file; a link at either step fails.
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
    ::close(fd);
    if (next < 0) return std::nullopt;
    fd = next;
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  struct stat st{};
  // Asks the open descriptor, not the path, so the file checked is the file read. Exactly 64 MiB
  // still passes.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxAsset) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Drops the zero-filled rest if the file has become shorter since its size was taken.
  out.resize(got);
  return out;
}

// The page policy with inline scripts allowed, for the development server's
// pages (its module loader injects them).
std::string dev_policy() {
  std::string p(kIndexPolicy);
  const std::string from = "script-src 'self'";
  if (const auto at = p.find(from); at != std::string::npos) p.replace(at, from.size(), "script-src 'self' 'unsafe-inline'");
  return p;
}

// Allows tab and printable ASCII. A line break in the value could otherwise start a header of its
// own.
bool visible_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// An unknown API path gets JSON, never the client's page, which a caller could take for a real
// answer.
http::Response no_route() {
  json::Object o;
  o.push_back("error", "no such route");
  return http::Response::json_text(404, json::write(json::Value(std::move(o))));
}
}  // namespace

std::optional<fs::path> web_dist_dir() {
  const auto v = env::raw("REZ_WEB_DIST");
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return fs::path(std::string(t));
}

std::optional<std::string> web_dev_url() {
  const auto v = env::raw("REZ_WEB_DEV_URL");
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  while (t.ends_with('/')) t.pop_back();
  if (!t.starts_with("http://") && !t.starts_with("https://")) return std::nullopt;
  return t;
}

http::Response proxy_web_dev(const std::string& base, std::string_view target) {
  const std::string url = base + (target.empty() ? std::string("/") : std::string(target));
  auto client = daemon::HttpClient::make(std::chrono::seconds(10), std::chrono::seconds(10), kMaxAsset,
                                         daemon::TlsSettings{});
  if (!client) return http::Response::text(502, "could not build http client: libcurl is not available");
  // Nothing of the incoming request goes on but its path and query.
  auto got = client->send(daemon::HttpExchange{"GET", url, {}, std::nullopt, {}});
  if (!got)
    return http::Response::text(502, "the web client is not being served: dev server at " + base + " unreachable (" +
                                         got.error().text + "); set REZ_WEB_DIST to a built dist directory");
  // A status outside 100 to 999 is turned into 502.
  const auto status = static_cast<http::StatusCode>(got->status >= 100 && got->status <= 999 ? got->status : 502);
  std::optional<std::string> type;
  if (got->content_type && visible_value(*got->content_type)) type = *got->content_type;
  // A body over the limit is not passed on cut short.
  if (!got->body_whole) return http::Response::text(502, "the dev server's answer is over 64 MiB");
  http::Response r = http::Response::text(status, std::move(got->body), type.value_or(""));
  // Without a usable type the header is removed, so that it is not sent empty.
  if (!type) r.headers.remove("Content-Type");
  // Matching the start also covers "text/html; charset=utf-8".
  if (type && type->starts_with("text/html")) r.headers.set("Content-Security-Policy", dev_policy());
  return r;
}

// Gives a relative path whose parts are neither empty nor start with a dot. "/" becomes
// "index.html", "/assets/" is refused for its empty last part, and ".." is refused anywhere, even
// inside a name such as "a..b.js".
std::optional<std::string> sanitize_asset_path(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return std::nullopt;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return std::nullopt;
  if (path.find("//") != std::string_view::npos) return std::nullopt;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return std::string("index.html");
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg.starts_with('.')) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return std::string(path);
}

// "settings/remote" counts as a route and "assets/app.js" does not, so a missing script gives 404
// and not a page of HTML.
bool is_route_path(std::string_view rel) {
  const auto slash = rel.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

std::string_view content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  // Without a dot the whole path is compared. Case matters: "a.PNG" falls through to
  // application/octet-stream.
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript; charset=utf-8"},   {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},         {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},               {"map", "application/json"},
      {"webmanifest", "application/json"},        {"svg", "image/svg+xml"},
      {"png", "image/png"},                       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                     {"gif", "image/gif"},
      {"webp", "image/webp"},                     {"ico", "image/x-icon"},
      {"woff", "font/woff"},                      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                        {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

http::Response static_response(const std::string& rel, std::string bytes) {
  http::Response r = http::Response::text(200, std::move(bytes), std::string(content_type_for(rel)));
  if (rel == "index.html") {
    r.headers.set("Content-Security-Policy", std::string(kIndexPolicy));
    // The page names the client's other files, so a stored copy could ask for files of an older
    // build.
    r.headers.set("Cache-Control", "no-store");
  }
  return r;
}

http::Response static_files(const http::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    http::Response r = http::Response::empty(405);
    r.headers.set("Allow", "GET, HEAD");
    return r;
  }
  // When there is no '?', find gives npos and the whole target is kept.
  const std::string_view raw = std::string_view(req.target).substr(0, req.target.find('?'));
  // Comes before the file lookup, so that an unknown API path never falls back to index.html.
  // "/apix" is not caught here.
  if (req.path == "/api" || req.path.starts_with("/api/")) return no_route();
  // Both the path as sent and as decoded must name a file: "%2e%2e" is
  // refused as ".." is.
  auto rel = sanitize_asset_path(raw) ? sanitize_asset_path(req.path) : std::nullopt;
  if (!rel) return http::Response::text(400, "bad path");
  const auto dir = web_dist_dir();
  if (!dir) {
    // The client's development server, only when it is named.
    if (auto dev = web_dev_url()) return proxy_web_dev(*dev, req.target);
    return http::Response::empty(404);
  }
  if (auto bytes = read_below(*dir, *rel)) return static_response(*rel, std::move(*bytes));
  // Reached whenever read_below gave nothing, which includes links, folders and files that are too
  // large.
  if (is_route_path(*rel))
    if (auto index = read_below(*dir, "index.html")) return static_response("index.html", std::move(*index));
  return http::Response::empty(404);
}

}  // namespace rez::remote

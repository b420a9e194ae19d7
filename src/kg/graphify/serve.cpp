/*
 * Serves built Graphify pages and their script library over HTTP on the loopback address.
 * ensure_listening binds one listener per process and hands out its port and token; answer then
 * checks each request's host, method and token before it reads a file below the Graphify home. A
 * page passes through present_page, which adds the theme and points the script at the local
 * library if the hashes agree. ensure_library obtains that copy, but needs a built page first,
 * because the page names the hash to check it against. The listener slot, the fetch failures and
 * the hash cache are process-wide, each under its own mutex.
 */
#include "kg/graphify/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/fault/fault.hpp"
#include "base/filesys/regular_file.hpp"
#include "control/machine_token/machine_token.hpp"
#include "base/text/text.hpp"
#include "control/router/router.hpp"
#include "kg/graphify/home.hpp"
#include "kg/graphify/queries.hpp"
#include "service/daemon/http_client.hpp"
#include "net/http_server/http_server.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::graphify::serve {

namespace {

namespace asio = boost::asio;

// The file names a page address may end in; answer compares the last segment with this list before
// it builds a path from it.
constexpr std::string_view kPages[] = {"graph.html", "GRAPH_TREE.html", "callflow.html"};

// Gives the same result from the head alone as from the finished request, because answer looks
// only at the method, path, query and Host header, not at a body.
class PageService final : public http::Service {
 public:
  explicit PageService(Listening s) : state_(std::move(s)) {}
  Begin begin(const http::Request& head) override {
    Begin b;
    b.answer = answer(head, state_);
    return b;
  }
  void finish(http::Request req, std::shared_ptr<void>, http::Respond respond) override { respond(answer(req, state_)); }

 private:
  // A copy fixed at construction, so requests read the port and token without a lock.
  Listening state_;
};

// Splits what follows the leading slash, so "/g/T/web/k/graph.html" gives five segments. A
// trailing slash gives an empty last segment, and an empty path gives none. The pieces are views
// into path, which must outlive them; percent signs are not decoded.
std::vector<std::string_view> serve_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 1;
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// The file, read only when no part of its way from the home is a link.
std::optional<std::string> serve_read(const fs::path& home, const std::vector<std::string>& parts) {
  // The check starts below the home: each part is looked at with symlink_status, which reports a
  // link itself and not its target, so a link halfway down ends the walk just as one at the end
  // does.
  fs::path at = home;
  std::error_code ec;
  for (const auto& p : parts) {
    at /= p;
    const auto st = fs::symlink_status(at, ec);
    if (ec || fs::is_symlink(st) || !fs::exists(st)) return std::nullopt;
  }
  // A directory passes the loop above, so the last part is checked again for being a regular file.
  if (!fs::is_regular_file(fs::symlink_status(at, ec))) return std::nullopt;
  return filesys::read_from(at, 0);  // one read of the file's size, never through a link
}

// The kept library's integrity value, made once for each version of the
// file (known by its device, inode, size and change times) rather than
// digesting half a megabyte for every page served. None when it is not
// kept, or reached through a link.
std::optional<std::string> kept_library_sri(const fs::path& home) {
  const fs::path kept = home / "vendor" / std::string(kLibraryName);
  struct ::stat st {};
  // lstat does not follow a link, so a link here fails the regular file test.
  if (::lstat(kept.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The change time is compared as well because a program can set a file's modification time back
  // after rewriting it, but not its change time.
  struct Version {
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t mtime_ns, ctime_ns;
    bool operator==(const Version&) const = default;
  };
  // Taken before the file is read. If the file is replaced in between, the new value is stored
  // under the old version, which the next call's lstat no longer matches, so it is made again.
  const Version v{st.st_dev, st.st_ino, st.st_size,
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                  static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
  static std::mutex mu;
  static std::map<std::string, std::pair<Version, std::string>> known;
  const std::string key = kept.lexically_normal().string();
  {
    // Held for the lookup only; reading and digesting happen without the lock. Two requests may
    // then digest the same file at once, which costs time but gives the same value.
    std::lock_guard lk(mu);
    if (auto it = known.find(key); it != known.end() && it->second.first == v) return it->second.second;
  }
  auto bytes = serve_read(home, {"vendor", std::string(kLibraryName)});
  if (!bytes) return std::nullopt;
  std::string sri = sri_sha384(*bytes);
  std::lock_guard lk(mu);
  // Keeps the map small when many homes are used; dropping it costs no more than a new digest for
  // each.
  if (known.size() > 64) known.clear();
  known[key] = {v, sri};
  return sri;
}

// Where the scripts of each page come from.
std::string_view page_origin(std::string_view file) {
  // answer lets three names through, so the last return is the one for callflow.html.
  if (file == "graph.html") return "https://unpkg.com";
  if (file == "GRAPH_TREE.html") return "https://cdn.jsdelivr.net";
  return "https://cdnjs.cloudflare.com";
}

// The port must be the listener's own, because the local library is allowed by its full origin.
// 'unsafe-inline' is needed for the theme script and the style that present_page adds. The sandbox
// grants scripts but not the same origin, so the page runs in an opaque origin without usable
// local storage.
std::string page_policy(std::string_view file, std::uint16_t port) {
  return "default-src 'none'; script-src 'unsafe-inline' " + std::string(page_origin(file)) + " http://127.0.0.1:" +
         std::to_string(port) +
         "; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; connect-src 'none'; base-uri 'none'; "
         "form-action 'none'; frame-src 'none'; object-src 'none'; sandbox allow-scripts";
}

// A header value may hold no control character but a tab.
bool header_value_ok(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

// When the last fetch of the library failed, per Graphify home (on the
// monotonic clock, so a test's manual clock can move past the pause).
struct FetchFailures {
  std::mutex mu;
  std::map<std::string, std::int64_t> at;
};

FetchFailures& fetch_failures() {
  static FetchFailures f;
  return f;
}

// Normalised, so that "/a/./b" and "/a/b" share one entry.
std::string failure_key(const fs::path& h) { return h.lexically_normal().string(); }

// The integrity value the first built page of the application names.
Result<std::optional<std::string>> named_integrity(const fs::path& h, std::string_view app) {
  // Three outcomes: an error if the marker cannot be read, an empty value if there is no marker or
  // no page names a hash, and otherwise the hash.
  auto marker = read_marker(h, app);
  if (!marker) return std::unexpected(marker.error());
  if (!*marker) return std::optional<std::string>();
  for (const auto& [key, _] : (*marker)->sources) {
    // The directory itself is not used; the call serves to skip a key that view_dir refuses.
    auto dir = view_dir(h, app, key);
    if (!dir) continue;
    auto page = serve_read(h, {std::string(app), key, "graph.html"});
    if (!page) continue;
    if (auto named = page_integrity(*page)) return named;
  }
  return std::optional<std::string>();
}

// Fetches and keeps the library; every failure is a sentence.
Result<void> fetch_library(const fs::path& h, std::string_view app) {
  // The hash is settled before the network is touched, since without it a download could not be
  // checked.
  auto named = named_integrity(h, app);
  if (!named) return std::unexpected(named.error());
  if (!*named) return fail("no built page names the library's hash yet");
  auto client = daemon::HttpClient::make(std::chrono::seconds(20), std::chrono::seconds(20), 16u << 20,
                                         daemon::TlsSettings{});
  if (!client) return fail("the library could not be fetched: the HTTP client could not be set up");
  daemon::HttpExchange x;
  x.url = library_source();
  auto got = client->environment_proxy().send(x);
  if (!got) return fail("the library could not be fetched: " + got.error().text);
  if (got->status != 200 || !got->body_whole) {
    return fail("the library could not be fetched: the server answered " + std::to_string(got->status));
  }
  // Compared before anything is written, so bytes with another hash do not reach the vendor
  // directory.
  if (sri_sha384(got->body) != **named) {
    return fail("the fetched library is not the one the page's integrity hash names; it is not kept");
  }
  std::error_code ec;
  const fs::path kept = h / "vendor" / std::string(kLibraryName);
  fs::create_directories(kept.parent_path(), ec);
  if (ec) return fail(ec.message());
  return write_atomic(kept, got->body);
}

// state is empty until a listener is up, and a failed attempt leaves it empty.
struct ServeSlot {
  std::mutex mu;
  std::optional<Listening> state;
};

ServeSlot& serve_slot() {
  static ServeSlot s;
  return s;
}

}  // namespace

// no-store keeps a refusal from being remembered: the library's 404 must not outlast the moment
// the library is fetched.
http::Response plain_answer(http::StatusCode status, std::string_view sentence) {
  auto r = http::Response::text(status, std::string(sentence));
  r.headers.set("Cache-Control", "no-store");
  return r;
}

bool host_is_loopback(const http::Headers& headers, std::uint16_t port) {
  const auto host = headers.get("host");
  if (!host) return false;
  for (unsigned char c : *host) {
    if (!(c == '\t' || (c >= 0x21 && c <= 0x7e))) return false;
  }
  const std::string p = std::to_string(port);
  return *host == "127.0.0.1:" + p || *host == "localhost:" + p;
}

// Goes through the whole length whatever it finds, so the time taken does not tell where the first
// difference lies. Only a difference in length returns early.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Equal bytes give zero, and a bit once set in diff stays set: 'a' against 'b' leaves 3 whatever
  // follows.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Two address shapes are served: /g/token/vendor/vis-network.min.js with four segments and
// /g/token/application/key/file with five. A wrong host, a wrong token and an unknown page get the
// same 404, so the answer does not tell which it was.
http::Response answer(const http::Request& req, const Listening& state) {
  const auto not_found = [] { return plain_answer(404, "not found"); };
  if (!host_is_loopback(req.headers, state.port)) return not_found();
  if (req.method != "GET") return plain_answer(405, "only GET is served here");
  const auto seg = serve_segments(req.path);
  // The count comes first because the two comparisons index into the segments.
  if (seg.size() < 3 || seg[0] != "g" || !same_token(seg[1], state.token)) return not_found();
  const fs::path h = home();
  http::Response r;
  if (seg.size() == 4 && seg[2] == "vendor" && seg[3] == "vis-network.min.js") {
    auto lib = serve_read(h, {"vendor", std::string(kLibraryName)});
    if (!lib) return plain_answer(404, "the library is not kept");
    r = http::Response::text(200, std::move(*lib), "text/javascript; charset=utf-8");
    // The sandboxed page has an opaque origin, so the library counts as cross-origin; a browser
    // checks an integrity hash on such a script only if the server permits sharing.
    r.headers.set("Access-Control-Allow-Origin", "*");
    r.headers.set("Cache-Control", "max-age=3600");
    r.headers.set("X-Content-Type-Options", "nosniff");
    return r;
  } else if (seg.size() == 5) {
    // The page route's query, decoded as the control plane decodes a
    // route's record, and refused with the same answer.
    auto q = json::read_query<GraphPageQuery>(req.query);
    if (!q) return router::query_refusal(q.error().message);
    const std::string app(seg[2]), key(seg[3]), file(seg[4]);
    // Both names come from the address and must be accepted here before they become parts of a
    // path.
    if (!app_dir(h, app) || !view_dir(h, app, key)) return not_found();
    if (std::find(std::begin(kPages), std::end(kPages), file) == std::end(kPages)) return not_found();
    auto page = serve_read(h, {app, key, file});
    if (!page) return not_found();
    // Anything but "light" becomes "dark". This matters beyond the default: present_page puts the
    // theme into a quoted script string without escaping it.
    const std::string theme = q->theme == "light" ? "light" : "dark";
    // The settings are read only if the query asks for the small layout, and both must agree.
    const bool small = q->small == "1" && read_settings(h).smallViewPresentation;
    std::optional<std::string> library_sri;
    // Only graph.html is matched against the kept library; for the other pages the value stays
    // empty and present_page leaves their script addresses alone.
    if (file == "graph.html") library_sri = kept_library_sri(h);
    // The answer declares UTF-8, so a page with invalid bytes is repaired first.
    std::string text = text::valid_utf8(*page) ? std::move(*page) : text::lossy_utf8(*page);
    auto shown = present_page(std::move(text), state.port, state.token, theme, small, library_sri);
    r = http::Response::text(200, std::move(shown.page), "text/html; charset=utf-8");
    r.headers.set("Cache-Control", "no-store");
    r.headers.set("X-Content-Type-Options", "nosniff");
    r.headers.set("Referrer-Policy", "no-referrer");
    r.headers.set("Content-Security-Policy", page_policy(file, state.port));
    std::string notes;
    // Joined as in "library from the local copy; theme=dark".
    for (const auto& n : shown.notes) notes += (notes.empty() ? "" : "; ") + n;
    // A note that does not fit a header costs only the header; the page is still served.
    if (header_value_ok(notes)) r.headers.set("X-Graphify-Presentation", notes);
    return r;
  }
  // Reached by a path of three segments, of more than five, or of four that is not the library.
  return not_found();
}

// Gives the form an integrity attribute uses: "sha384-" and the digest in base64.
std::string sri_sha384(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha384(), nullptr);
  // The digest's 48 bytes need 4 * 16 = 64 characters, and EVP_EncodeBlock also writes a closing
  // zero, hence the extra byte. It returns 64, and the resize drops the zero.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "sha384-" + b64;
}

// A text search, not an HTML parser: it takes the first place the library's address appears and
// the script tag around it. Starting from the tag's opening finds the attribute whether it stands
// before or after the address.
std::optional<std::string> page_integrity(std::string_view page) {
  const auto at = page.find(kLibraryAddress);
  if (at == std::string_view::npos) return std::nullopt;
  const auto open = page.rfind("<script", at);
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = page.find('>', at);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view tag = page.substr(open, close - open);
  const auto attr = tag.find("integrity=");
  if (attr == std::string_view::npos) return std::nullopt;
  const auto q = attr + std::string_view("integrity=").size();
  // Either kind of quote is accepted and the same kind must close the value; an unquoted value
  // counts as none.
  if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) return std::nullopt;
  const auto end = tag.find(tag[q], q + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(q + 1, end - q - 1));
}

namespace {

// Where insert_in_head puts its text, and whether that is the fallback at the
// very start of the page.
std::pair<std::size_t, bool> head_spot(std::string_view page, HeadSpot where) {
  // The space in "<head " keeps "<header>" from matching while allowing attributes. The search is
  // case-sensitive, so a page with "<HEAD>" gets the fallback.
  if (where == HeadSpot::AfterOpen) {
    if (auto h = page.find("<head>"); h != std::string_view::npos) return {h + 6, false};
    if (auto ha = page.find("<head "); ha != std::string_view::npos) {
      if (auto gt = page.find('>', ha); gt != std::string_view::npos) return {gt + 1, false};
    }
    return {0, true};
  }
  if (auto c = page.find("</head>"); c != std::string_view::npos) return {c, false};
  return {0, true};
}

}  // namespace

// The fallback flag is ignored here: without a head the text simply goes to the start of the page.
std::string insert_in_head(std::string page, std::string_view text, HeadSpot where) {
  page.insert(head_spot(page, where).first, text);
  return page;
}

// For a caller that holds the library's bytes; it hashes them and leaves the rest to present_page.
Presented present(std::string page, std::uint16_t port, std::string_view token, std::string_view theme, bool small,
                  const std::optional<std::string>& library) {
  return present_page(std::move(page), port, token, theme, small,
                      library ? std::optional<std::string>(sri_sha384(*library)) : std::nullopt);
}

// The token and theme are inserted as given, without escaping, so the caller must pass values that
// can stand inside a URL and a quoted script string.
Presented present_page(std::string page, std::uint16_t port, std::string_view token, std::string_view theme, bool small,
                       const std::optional<std::string>& library_sri) {
  // The changes are placed on the page as read and the copy is made in one
  // pass; at one spot they land in the order a change after another would
  // give: a style that falls back to the very start goes before everything,
  // the theme before a later style, the library's address last.
  struct Change {
    // at is an offset in the page as read, so one change does not shift another; erase is how many
    // of its bytes the text replaces, zero for an insertion.
    std::size_t at, erase;
    int rank;
    std::string text;
  };
  std::vector<Change> changes;
  Presented out;
  if (library_sri) {
    const auto at = page.find(kLibraryAddress);
    const auto named = page_integrity(page);
    // The tag keeps its integrity attribute, so a browser would refuse a local copy with another
    // hash; in that case the page's own address stays.
    if (at != std::string::npos && named && *library_sri == *named) {
      changes.push_back({at, kLibraryAddress.size(), 3,
                         "http://127.0.0.1:" + std::to_string(port) + "/g/" + std::string(token) +
                             "/vendor/vis-network.min.js"});
      out.notes.emplace_back("library from the local copy");
    }
  }
  // Placed at the top of the head so that it runs before the page's scripts ask for the theme. The
  // substitute storage answers for the one key 'graphify-theme' and ignores writes.
  changes.push_back({head_spot(page, HeadSpot::AfterOpen).first, 0, 1,
                     "<script id=\"rez-theme\">try{var t='" + std::string(theme) +
                         "';Object.defineProperty(window,'localStorage',{configurable:true,value:{getItem:function(k)"
                         "{return k==='graphify-theme'?t:null},setItem:function(){},removeItem:function(){}}})}"
                         "catch(e){}</script>"});
  out.notes.push_back("theme=" + std::string(theme));
  if (small) {
    const auto [at, fallback] = head_spot(page, HeadSpot::BeforeClose);
    // With "<head></head>" at the start both insertions fall at offset 6, and rank 2 puts the
    // style after the theme's rank 1. With no head at all both fall at 0, and rank 0 puts the
    // style first.
    changes.push_back({at, 0, fallback ? 0 : 2,
                       "<style id=\"rez-small\">@media (max-width: 760px){#sidebar{display:none !important}}</style>"});
    out.notes.emplace_back("smaller layout (the sidebar is hidden below 760 px)");
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.at != b.at ? a.at < b.at : a.rank < b.rank; });
  std::size_t extra = 0;
  for (const auto& c : changes) extra += c.text.size();
  std::string copy;
  copy.reserve(page.size() + extra);
  std::size_t from = 0;
  // Needs the changes sorted and not overlapping. With an insertion at 6 and 40 bytes replaced at
  // 50, it copies 0 to 6, the text, 6 to 50, the new address, and then goes on from 90.
  for (const auto& c : changes) {
    copy.append(page, from, c.at - from);
    copy += c.text;
    from = c.at + c.erase;
  }
  copy.append(page, from, std::string::npos);
  out.page = std::move(copy);
  return out;
}

// A variable that is set but empty counts as not given. Another address changes only where the
// bytes come from; fetch_library still holds them to the page's hash.
std::string library_source() {
  auto given = env::given("REZ_GRAPHIFY_LIBRARY_URL");
  return given && !given->empty() ? *given : std::string(kLibraryAddress);
}

Result<void> ensure_library(const fs::path& h, std::string_view app) {
  std::error_code ec;
  // A file already there ends the call without a hash check; the comparison is made when a page is
  // served.
  if (fs::is_regular_file(h / "vendor" / std::string(kLibraryName), ec)) return {};
  auto& f = fetch_failures();
  const std::string key = failure_key(h);
  {
    std::lock_guard lk(f.mu);
    auto it = f.at.find(key);
    // Within the pause after a failure the call returns at once, so repeated page views do not
    // each wait for a network timeout.
    if (it != f.at.end() && clock::monotonic_ms() - it->second < kFetchPauseMs) {
      return fail("the library could not be fetched a moment ago; not tried again yet");
    }
  }
  // Run without the lock, so a slow fetch for one home does not hold up the others.
  auto done = fetch_library(h, app);
  std::lock_guard lk(f.mu);
  if (done) {
    f.at.erase(key);
  } else {
    // Every failure of fetch_library starts the pause, including the one where no page names a
    // hash yet.
    f.at[key] = clock::monotonic_ms();
  }
  return done;
}

Result<Listening> ensure_listening() {
  auto& slot = serve_slot();
  // Held until the listener is stored, so callers arriving together wait and get the same port and
  // token.
  std::lock_guard lk(slot.mu);
  if (slot.state) return *slot.state;
  // Zero, when no port is given, lets the system choose a free one.
  std::uint16_t port = env::port("REZ_GRAPHIFY_PORT").value_or(0);
  asio::ip::tcp::acceptor a(runtime::global().io());
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is tested.
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("the Graphify page listener could not bind: " + ec.message());
  // Read back because the bound port may have been chosen by the system; the host check and the
  // addresses in the pages need the real one.
  port = a.local_endpoint(ec).port();
  Listening st{machine_token::random_hex(24), port};
  auto server = http_server::Server::create(std::move(a), std::make_shared<PageService>(st), http::Listener::Loopback,
                                            http_server::Limits::from_env());
  // The coroutine's function holds its own copy of server, which keeps it usable after this call
  // returns.
  asio::co_spawn(
      runtime::global().io(), [server]() -> asio::awaitable<void> { (void)co_await server->run(); },
      fault::report("graphify page listener"));
  // Stored last, so an attempt that failed to bind leaves the slot empty and the next call tries
  // again.
  slot.state = st;
  return st;
}

}  // namespace rez::graphify::serve

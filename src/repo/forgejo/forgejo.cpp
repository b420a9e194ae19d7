/*
 * Speaks to a Git server's "/api/v1" interface over blocking HTTP and turns its JSON answers into
 * the hosting rows and errors callers work with. An address and token come from the environment or
 * a saved login, pass through make_server, and the outcome is kept in one process-wide cache that
 * server() reads; saved logins count once use_saved_settings has run. A request then goes through
 * exchange, which adds the token, and reply_of, which parses the answer. get also turns a failing
 * status into an error, while functions that give a status such as 409 a meaning of their own call
 * send and check it themselves. read_file goes to exchange directly so it can take the body in
 * pieces.
 */
#include "repo/forgejo/forgejo.hpp"
#include "repo/forgejo/web_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "repo/hosting/pull.hpp"
#include "secrets/openbao/openbao.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"
#include "service/logs/logs.hpp"

namespace rez::forgejo {

namespace {

using hosting::Error;
using hosting::ErrorKind;

std::string enc(std::string_view s) { return text::percent_encode(s); }

using hosting::nonempty;
using hosting::text_of;
// False also stands for a missing member or one that is not a boolean, so an incomplete answer
// reads as "not set" instead of failing.
bool flag_of(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_bool() && m->as_bool();
}
// None keeps "the server did not say" apart from a real 0; a member that is not an integer, or
// that get_u64 declines, gives none too.
std::optional<std::uint64_t> count_of(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  std::uint64_t n = 0;
  if (m && m->is_integer() && m->get_u64(n)) return n;
  return std::nullopt;
}

// An error answer may carry no JSON at all; the fixed words keep the sentences built around this
// complete.
std::string message_of(const json::Value& body) {
  auto m = text_of(body, "message");
  return m.empty() ? std::string("no message") : m;
}

// A 3xx answer counts as a failure here, like 4xx and 5xx.
bool ok(std::uint16_t status) { return status >= 200 && status < 300; }

// The hash and page link sit at the top of the element, while message and author are nested under
// "commit". A missing nested object leaves its fields at their defaults.
hosting::CommitRow commit_from_json(const json::Value& c) {
  hosting::CommitRow row;
  row.sha = text_of(c, "sha");
  // Starting at position 0, substr cannot throw: a missing hash gives an empty short form, and one
  // under seven characters is taken whole.
  row.short_sha = row.sha.substr(0, 7);
  if (const auto* commit = c.find("commit")) {
    auto message = text_of(*commit, "message");
    // The first line only: "Fix login\n\nDetails" gives "Fix login". Without a line break find
    // returns npos and the whole message is the subject.
    row.subject = message.substr(0, message.find('\n'));
    if (const auto* author = commit->find("author")) {
      row.author = text_of(*author, "name");
      row.date = text_of(*author, "date");
    }
  }
  row.web_url = nonempty(c, "html_url");
  return row;
}

}  // namespace

namespace {
// Off until use_saved_settings runs. Atomic because server() may read it on one thread while
// another turns it on.
std::atomic<bool> g_saved_on{false};
// Built on first use, which the language makes safe between threads, so no other static object's
// start-up order matters.
SettingsCache& settings_cache() {
  static SettingsCache cache;
  return cache;
}
}  // namespace

void forget_settings() { settings_cache().clear(); }

namespace {

// The code points Unicode marks as White_Space, written out so the answer does not depend on the
// locale.
bool unicode_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

std::string unreachable_sentence(std::string_view address, std::string_view error) {
  return "could not reach the Git server at " + std::string(address) + ": " + std::string(error);
}

Result<std::string> clean_address(std::string_view text) {
  std::string base(text::trim(text));
  while (base.ends_with('/')) base.pop_back();
  // Trailing slashes must be gone before this test, or "/api/v1/" would not match. Cutting the 7
  // characters can expose another slash, hence the second strip.
  if (base.ends_with("/api/v1")) {
    base.resize(base.size() - 7);
    while (base.ends_with('/')) base.pop_back();
  }
  if (!base.starts_with("https://") && !base.starts_with("http://"))
    return fail("the Git server address must start with http:// or https://");
  const std::string after = base.substr(base.find("://") + 3);
  // The '@' test looks at the host part alone, so an '@' later in a path does not count as
  // credentials.
  const std::string host = after.substr(0, after.find('/'));
  bool plain = !host.empty() && host.find('@') == std::string::npos;
  // Checks the whole address, path included, one decoded code point at a time: bytes that do not
  // decode, control characters and Unicode spaces all end it.
  for (std::size_t i = 0; plain && i < base.size();) {
    const text::Decoded d = text::decode_step(std::string_view(base).substr(i));
    if (!d.valid || d.cp < 0x20 || (d.cp >= 0x7f && d.cp <= 0x9f) || unicode_space(d.cp)) plain = false;
    // Moves on by at least one byte, so a step of length 0 cannot stall the loop.
    i += d.len ? d.len : 1;
  }
  if (!plain) return fail("the Git server address must be a plain http(s)://host[:port] with no spaces or credentials in it");
  return base;
}

// The one place a Server is built from an address and a token, so the rule about plain http holds
// for the environment and for saved logins alike.
Result<Server> make_server(std::string base_in, std::string token, std::string source) {
  auto cleaned = clean_address(base_in);
  if (!cleaned) return std::unexpected(std::move(cleaned.error()));
  std::string base = std::move(*cleaned);
  // Plain http is accepted for this machine only, since every request carries the token in a
  // header.
  if (base.starts_with("http://") && !daemon::is_loopback_url(base)) {
    const std::string host = base.substr(7);
    if (source == "env")
      return fail("the Git server token goes only over https or to this machine: FORGEJO_URL is plain http to " +
                  host.substr(0, host.find('/')));
    return fail("the Git server at " + base +
                " is plain http on another machine: its token would travel in the clear; use https://");
  }
  return Server{std::move(base), std::move(token), std::move(source)};
}

// Unlike make_server this lets plain http to another machine through, because a LAN address may
// serve links alone; carries_token decides separately whether the token may go there.
std::optional<std::string> lan_address(std::string_view text) {
  auto cleaned = clean_address(text);
  if (!cleaned) return std::nullopt;
  return std::move(*cleaned);
}

// The LAN address has no trailing slash, so `path` has to bring its own leading one.
std::optional<std::string> lan_link(const Server& s, std::string_view path) {
  if (!s.lan_url) return std::nullopt;
  return *s.lan_url + std::string(path);
}

// The same condition make_server applies to the base. The prefixes are compared in lower case as
// written, so pass an address already cleaned.
bool carries_token(std::string_view address) {
  return address.starts_with("https://") || (address.starts_with("http://") && daemon::is_loopback_url(address));
}

// The copy into a string gives the C call a terminated name, which a string_view does not promise.
std::optional<std::string> from_env(std::string_view name) {
  auto v = env::given(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> from_vault(std::string_view service, std::string_view name) {
  return vault::setting_value(std::string(service), std::string(name));
}

std::optional<Login> from_openbao() {
  // Holding the shared pointer keeps this client alive through the read, even if the current back
  // end is replaced meanwhile.
  const std::shared_ptr<const openbao::OpenBaoClient> bao = vault::current_backend()->as_openbao();
  if (!bao) return std::nullopt;
  constexpr std::string_view kLogin = "machine/git/agent/token";
  auto entry = openbao::read_kv_entry(*bao, kLogin);
  // Two layers to tell apart: a failed read is logged, while an entry that is simply absent gives
  // none without a word.
  if (!entry) {
    logs::warn("pipeline", "could not read the Git login at " + std::string(kLogin) + ": " + entry.error().message);
    return std::nullopt;
  }
  if (!*entry || !(*entry)->data.is_object()) return std::nullopt;
  // A member that is missing, not text, or blank after trimming counts as not given, which is what
  // Sources promises its readers.
  const auto field = [&](const char* name) -> std::optional<std::string> {
    const json::Value* v = (*entry)->data.find(name);
    if (!v || !v->is_string()) return std::nullopt;
    std::string t(text::trim(v->as_string()));
    if (t.empty()) return std::nullopt;
    return t;
  };
  auto url = field("url");
  auto token = field("value");
  // Address and token are both required; a missing lan_url is passed on as none and the login
  // still counts.
  if (!url || !token) return std::nullopt;
  return Login{std::move(*url), std::move(*token), field("lan_url")};
}

// Passing the readers as a table lets load_config run against other ones without touching the
// environment or a vault.
const Sources& standard_sources() {
  static const Sources s{&from_env, &from_openbao, &from_vault};
  return s;
}

namespace {

// The environment's setting: none unless both the address and the token
// are given; its address refused is the caller's error.
Result<std::optional<Server>> env_setting(const Sources& src) {
  auto url = src.from_env("FORGEJO_URL");
  auto token = src.from_env("FORGEJO_ACCESS_TOKEN");
  // With just one of the two variables set this is "no setting", not an error, so the lookup goes
  // on to the saved login.
  if (!url || !token) return std::optional<Server>();
  auto s = make_server(*url, *token, "env");
  if (!s) return std::unexpected(s.error());
  // A LAN address that is refused leaves lan_url empty and does not spoil the server itself.
  if (auto lan = src.from_env("FORGEJO_LAN_URL")) s->lan_url = lan_address(*lan);
  return std::optional<Server>(std::move(*s));
}

// The machine's saved login: OpenBao's, then the vault's; an address
// refused makes its source name nothing.
std::optional<Server> saved_setting(const Sources& src) {
  // Turns a refused address into none, where env_setting passes the refusal on.
  const auto made = [](const std::string& url, const std::string& token, const std::optional<std::string>& lan,
                       const char* source) -> std::optional<Server> {
    auto s = make_server(url, token, source);
    if (!s) return std::nullopt;
    if (lan) s->lan_url = lan_address(*lan);
    return std::move(*s);
  };
  // When OpenBao's login is missing or its address is refused, control falls through to the
  // vault's entries below.
  if (auto login = src.from_openbao())
    if (auto s = made(login->url, login->token, login->lan_url, "openbao")) return s;
  auto url = src.from_vault("forgejo", "url");
  auto token = src.from_vault("forgejo", "token");
  if (!url || !token) return std::nullopt;
  return made(*url, *token, src.from_vault("forgejo", "lan_url"), "vault");
}

}  // namespace

// An error or a server from the environment ends the lookup; only "nothing set" moves on. A
// refused FORGEJO_URL is therefore reported and not hidden by a saved login that happens to work.
Result<std::optional<Server>> load_config(const Sources& sources) {
  auto from_env = env_setting(sources);
  if (!from_env || *from_env) return from_env;
  return saved_setting(sources);
}

// The slot is not keyed by `sources`: within its lifetime it answers with whatever an earlier call
// looked up, even from other sources. Whoever changes the sources must clear it, as
// use_saved_settings does.
Result<std::optional<Server>> SettingsCache::get(const Sources& sources, Clock::time_point now) {
  std::lock_guard lk(mu_);
  // The cast drops the fraction: an age of 19.9 s counts as 19 and is answered from the slot, 20.0
  // s is not. A caller that waited for the lock may bring a `now` earlier than at_; the negative
  // age counts as fresh as well.
  if (kept_ && std::chrono::duration_cast<std::chrono::seconds>(now - at_).count() <= 19) return *kept_;
  // A refusal or "none" is kept just like a server, so a broken setting does not cause a lookup on
  // each call.
  kept_ = load_config(sources);
  // This is the time the caller passed in, from before the lookup, so a slow lookup uses up part
  // of the entry's life.
  at_ = now;
  return *kept_;
}

// at_ can stay as it is: an empty slot forces a lookup whatever the time says.
void SettingsCache::clear() {
  std::lock_guard lk(mu_);
  kept_.reset();
}

namespace {
// Readers that find nothing. load_config calls its function pointers without testing them, so a
// source that is turned off needs a real function, not null.
std::optional<Login> no_login() { return std::nullopt; }
std::optional<std::string> no_entry(std::string_view, std::string_view) { return std::nullopt; }
}  // namespace

// Reads the switch on each call, but the choice matters only when the cache has to look up again.
Result<std::optional<Server>> server() {
  static const Sources env_only{&from_env, &no_login, &no_entry};
  return settings_cache().get(g_saved_on.load() ? standard_sources() : env_only, SettingsCache::Clock::now());
}

// The switch goes on before the slot is emptied. The other way round, a call in between could
// store an environment-only result that would hide the saved login for up to 20 s.
void use_saved_settings() {
  g_saved_on.store(true);
  forget_settings();
}

std::optional<std::string> url_origin(std::string_view url) {
  const std::size_t s = url.find("://");
  if (s == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(s + 3);
  authority = authority.substr(0, authority.find('/'));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(url.substr(0, s + 3)) + std::string(authority);
}

std::optional<std::string> url_host(std::string_view url) {
  auto origin = url_origin(url);
  if (!origin) return std::nullopt;
  std::string host = origin->substr(origin->find("://") + 3);
  // Cuts at the last colon only when digits alone follow. "[::1]" keeps its form because "1]" is
  // not a number, "[::1]:3000" becomes "[::1]", and "host:" loses its bare colon since an empty
  // port passes the test.
  if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
    const std::string_view port = std::string_view(host).substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) host.resize(colon);
  }
  return host;
}

std::string url_path(std::string_view url) {
  if (const std::size_t s = url.find("://"); s != std::string_view::npos) url = url.substr(s + 3);
  const std::size_t slash = url.find('/');
  return slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));
}

// Strict on purpose of a header value: digits with at most one leading '+', so "+42" is 42, while
// "", "+", "4 2" and a number beyond 64 bits give none.
std::optional<std::uint64_t> total_count(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161 a final 5 gives exactly UINT64_MAX and passes; for a final 6 the limit
    // drops to 1844674407370955160 and the value is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The token travels in a header and not in the address, so messages that quote the address do not
// show it.
daemon::HttpExchange WebClient::request(std::string_view method, std::string url, bool api) const {
  daemon::HttpExchange x;
  x.method = std::string(method);
  x.url = std::move(url);
  x.headers.emplace_back("Authorization", "token " + server.token);
  if (api) x.headers.emplace_back("Accept", "application/json");
  x.headers.emplace_back("User-Agent", "rez-platform pipeline");
  return x;
}

std::optional<WebClient> web_client(const Server& s, std::chrono::seconds whole, std::size_t max_body) {
  auto http = daemon::HttpClient::make(std::chrono::seconds(5), whole, max_body, daemon::TlsSettings{});
  if (!http) return std::nullopt;
  return WebClient{s, std::move(*http)};
}

namespace {

// One exchange with the server: the address under "/api/v1", the token and
// the JSON accept header before the caller's; no answer is the transport's
// failure, its text.
Result<daemon::HttpAnswer, std::string> exchange(const Server& s, std::string_view method, const std::string& url,
                                                 daemon::HttpExchange extra = {}) {
  // Made anew for each exchange; no client is held between calls here.
  auto client = web_client(s);
  if (!client) return std::unexpected(std::string("the HTTP client could not start"));
  daemon::HttpExchange x = client->request(method, url, true);
  // From `extra` only headers, body and on_piece are taken over; a method or address set in it is
  // ignored in favour of the arguments.
  for (auto& h : extra.headers) x.headers.push_back(std::move(h));
  x.body = std::move(extra.body);
  x.on_piece = std::move(extra.on_piece);
  auto answer = client->http.send(x);
  if (!answer) return std::unexpected(std::move(answer.error().text));
  return std::move(*answer);
}

// A null pointer gives an exchange without body or content type, as the GET calls want. The JSON
// is written out here, so the value is not needed afterwards.
daemon::HttpExchange json_body(const json::Value* body) {
  daemon::HttpExchange x;
  if (body) {
    x.headers.emplace_back("Content-Type", "application/json");
    x.body = json::write(*body);
  }
  return x;
}

Reply reply_of(daemon::HttpAnswer answer) {
  Reply r;
  r.status = static_cast<std::uint16_t>(answer.status);
  // The name is compared in lower case exactly, so this relies on the client delivering header
  // names that way. If the header is repeated the last one decides, even when it does not parse.
  for (const auto& [k, v] : answer.headers)
    if (k == "x-total-count") r.total = total_count(v);
  r.text = std::move(answer.body);
  // Text that is not JSON is no error here: the body stays null, the raw text stays available, and
  // the caller judges by status.
  if (!text::trim(r.text).empty())
    if (auto parsed = json::parse(r.text)) r.body = std::move(*parsed);
  return r;
}

}  // namespace

// `path` is appended as it stands, so it must start with '/' and be percent-encoded already.
Result<Reply, Error> send(const Server& s, std::string_view method, std::string_view path, const json::Value* body) {
  auto answer = exchange(s, method, s.base + "/api/v1" + std::string(path), json_body(body));
  if (!answer) return std::unexpected(Error{ErrorKind::Upstream, unreachable_sentence(s.base, answer.error())});
  return reply_of(std::move(*answer));
}

Result<Reply> call_raw(const Server& s, std::string_view method, std::string_view path, const json::Value* body) {
  const std::string url = s.base + "/api/v1" + std::string(path);
  auto answer = exchange(s, method, url, json_body(body));
  if (!answer) return fail(unreachable_sentence(url, answer.error()));
  return reply_of(std::move(*answer));
}

// The body may be null, when the answer was empty or not JSON; the sentence then says "no
// message". Status 500 with message "boom" reads "Git server: boom (HTTP 500)".
Error server_error(std::uint16_t status, const json::Value& body) {
  const auto m = message_of(body);
  if (status == 401 || status == 403)
    return Error{ErrorKind::TokenRefused, "The Git server refused the token (" + m +
                                              ") — create a new access token with repository read/write scope"};
  if (status == 404) return Error{ErrorKind::NotFound, "Git server: " + m};
  return Error{ErrorKind::Upstream, "Git server: " + m + " (HTTP " + std::to_string(status) + ")"};
}

// Not for calls where a failing status has its own meaning: the status is folded into the Error
// and can no longer be compared.
Result<Reply, Error> get(const Server& s, std::string_view path) {
  auto r = send(s, "GET", path);
  if (!r) return r;
  if (!ok(r->status)) return std::unexpected(server_error(r->status, r->body));
  return r;
}

Result<Identity, Error> whoami(const Server& s) {
  auto user = get(s, "/user");
  if (!user) return std::unexpected(user.error());
  Identity id{text_of(user->body, "login"), std::nullopt};
  // The version is optional: if this second request fails, the login found above is still returned
  // and version stays empty.
  if (auto v = send(s, "GET", "/version"); v && ok(v->status)) id.version = nonempty(v->body, "version");
  return id;
}

hosting::Repo repo_from_json(std::string_view base, const json::Value& j) {
  hosting::Repo r;
  r.provider = "forgejo";
  r.id = text_of(j, "full_name");
  r.name = text_of(j, "name");
  // Without a usable owner object the owner is the part of the full name before the slash:
  // "team/app" gives "team".
  if (const auto* owner = j.find("owner"); owner && owner->find("login") && owner->find("login")->is_string())
    r.namespace_ = owner->find("login")->as_string();
  else
    r.namespace_ = r.id.substr(0, r.id.find('/'));
  r.description = nonempty(j, "description");
  r.private_ = flag_of(j, "private");
  // Assigned only when the member is text, so a null or missing one leaves the default that Repo
  // itself gives the field.
  if (const auto* b = j.find("default_branch"); b && b->is_string()) r.default_branch = b->as_string();
  if (const auto* u = j.find("updated_at"); u && u->is_string()) r.updated_at = u->as_string();
  // Web and clone addresses follow the address this program uses to reach the server, which may
  // differ from the one the server reports for itself; ssh_url is taken as sent.
  r.web_url = std::string(base) + "/" + r.id;
  r.clone_url = std::string(base) + "/" + r.id + ".git";
  r.ssh_url = nonempty(j, "ssh_url");
  r.fork = flag_of(j, "fork");
  r.archived = flag_of(j, "archived");
  r.empty = flag_of(j, "empty");
  r.stars = count_of(j, "stars_count");
  r.language = nonempty(j, "language");
  r.size_kb = count_of(j, "size");
  return r;
}

Result<Page, Error> search_repos(const Server& s, const std::optional<std::string>& q,
                                 const std::optional<std::string>& sort, std::uint32_t page, std::uint32_t limit) {
  std::string by = "updated", order = "desc";
  // The comma joins both assignments under the one `if`. An absent sort equals neither word and
  // keeps "updated", newest first.
  if (sort == "name") by = "alpha", order = "asc";
  else if (sort == "created") by = "created";
  std::string path = "/repos/search?includeDesc=true&sort=" + by + "&order=" + order +
                     "&limit=" + std::to_string(limit) + "&page=" + std::to_string(page);
  if (q) {
    // A blank search is dropped and not sent as an empty term.
    auto words = text::trim(*q);
    if (!words.empty()) path += "&q=" + enc(words);
  }
  auto r = get(s, path);
  if (!r) return std::unexpected(r.error());
  Page out;
  if (const auto* data = r->body.find("data"); data && data->is_array())
    for (const auto& item : data->as_array())
      if (item.is_object()) out.repos.push_back(repo_from_json(s.base, item));
  // With a total of 45 and a limit of 20, page 2 has more (40 < 45) and page 3 has not (60 < 45
  // fails). The cast makes the product 64-bit so large pages do not wrap. Without a total, a full
  // page is taken to mean more, so the following page may turn out empty.
  out.more = r->total ? static_cast<std::uint64_t>(page) * limit < *r->total : out.repos.size() >= limit;
  return out;
}

Result<hosting::Repo, Error> create_repo(const Server& s, const std::optional<std::string>& owner,
                                         std::string_view name, const std::optional<std::string>& description,
                                         bool is_private) {
  // The signed-in login is needed to choose the endpoint below. If this request fails, nothing has
  // been created yet.
  auto me = get(s, "/user");
  if (!me) return std::unexpected(me.error());
  const auto login = text_of(me->body, "login");
  json::Object body;
  body.push_back("name", std::string(name));
  body.push_back("private", is_private);
  // The repository starts without a first commit, so an existing history can be pushed into it
  // without a conflict.
  body.push_back("auto_init", false);
  body.push_back("default_branch", "main");
  if (description && !text::trim(*description).empty()) body.push_back("description", *description);
  // Signed in as "ana", owner "team" goes to "/orgs/team/repos"; owner "ana", an empty one or none
  // goes to "/user/repos".
  const std::string path = owner && !owner->empty() && *owner != login ? "/orgs/" + enc(*owner) + "/repos" : "/user/repos";
  const json::Value value(std::move(body));
  auto r = send(s, "POST", path, &value);
  if (!r) return std::unexpected(r.error());
  if (ok(r->status)) return repo_from_json(s.base, r->body);
  if (r->status == 409 || r->status == 422)
    return std::unexpected(Error{ErrorKind::Exists, "a repository named '" + std::string(name) +
                                                        "' already exists there (" + message_of(r->body) + ")"});
  return std::unexpected(server_error(r->status, r->body));
}

Result<hosting::Repo, Error> get_repo(const Server& s, std::string_view owner, std::string_view name) {
  auto r = get(s, "/repos/" + enc(owner) + "/" + enc(name));
  if (!r) return std::unexpected(r.error());
  return repo_from_json(s.base, r->body);
}

Result<std::vector<hosting::CommitRow>, Error> list_commits(const Server& s, std::string_view owner,
                                                            std::string_view name,
                                                            const std::optional<std::string>& ref,
                                                            std::uint32_t limit) {
  // The three switches ask the server to leave out details that commit_from_json does not read,
  // which keeps the answer small.
  std::string path = "/repos/" + enc(owner) + "/" + enc(name) + "/commits?limit=" + std::to_string(limit) +
                     "&stat=false&verification=false&files=false";
  if (ref && !ref->empty()) path += "&sha=" + enc(*ref);
  auto r = send(s, "GET", path);
  if (!r) return std::unexpected(r.error());
  std::vector<hosting::CommitRow> rows;
  // The server answers 409 for a repository that has no commits yet, so this is an empty list and
  // not a failure. It has to come before the general status check.
  if (r->status == 409) return rows;
  if (!ok(r->status)) return std::unexpected(server_error(r->status, r->body));
  if (const auto* a = r->body.get_array())
    for (const auto& c : *a) rows.push_back(commit_from_json(c));
  return rows;
}

std::optional<hosting::BranchRow> branch_from_json(const json::Value& b, std::string_view default_branch) {
  const auto* name = b.find("name");
  if (!name || !name->is_string()) return std::nullopt;
  hosting::BranchRow row;
  row.name = name->as_string();
  // The branch list names the hash "id", where the commit list calls it "sha".
  if (const auto* c = b.find("commit")) row.sha = text_of(*c, "id");
  row.is_default = row.name == default_branch;
  if (const auto* p = b.find("protected"); p && p->is_bool()) row.protected_ = p->as_bool();
  return row;
}

Result<std::vector<hosting::BranchRow>, Error> list_branches(const Server& s, std::string_view owner,
                                                             std::string_view name, std::string_view default_branch) {
  auto r = get(s, "/repos/" + enc(owner) + "/" + enc(name) + "/branches?limit=100");
  if (!r) return std::unexpected(r.error());
  std::vector<hosting::BranchRow> rows;
  if (const auto* a = r->body.get_array())
    for (const auto& b : *a)
      if (auto row = branch_from_json(b, default_branch)) rows.push_back(std::move(*row));
  // Names are compared only when both rows agree on being the default, which keeps the ordering
  // consistent. With default "main", the names "zeta", "main", "dev" come out as "main", "dev",
  // "zeta".
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.name < b.name;
  });
  // Cut after sorting, so the default branch stays in even if the server sends more rows than
  // asked for.
  if (rows.size() > 100) rows.resize(100);
  return rows;
}

Result<std::vector<hosting::EntryRow>, Error> list_contents(const Server& s, std::string_view owner,
                                                            std::string_view name, std::string_view path,
                                                            std::string_view ref) {
  std::string at = "/repos/" + enc(owner) + "/" + enc(name) + "/contents";
  // The root folder has no path part; adding the slash regardless would leave a trailing one
  // before the query.
  if (!path.empty()) at += "/" + hosting::encode_path_pieces(path);
  at += "?ref=" + enc(ref);
  auto r = send(s, "GET", at);
  if (!r) return std::unexpected(r.error());
  std::vector<hosting::EntryRow> rows;
  // As in list_commits, 409 stands for a repository without commits and gives an empty folder.
  if (r->status == 409) return rows;
  if (!ok(r->status)) return std::unexpected(server_error(r->status, r->body));
  // For a folder the endpoint answers with an array, for a file with a single object, so a body
  // that is no array means the path names a file.
  const auto* a = r->body.get_array();
  if (!a) return std::unexpected(Error{ErrorKind::BadRequest, "'" + std::string(path) + "' is a file, not a folder"});
  for (const auto& e : *a) {
    hosting::EntryRow row;
    row.name = text_of(e, "name");
    row.kind = text_of(e, "type");
    row.path = text_of(e, "path");
    row.size = count_of(e, "size");
    rows.push_back(std::move(row));
  }
  hosting::sort_entries(rows);
  return rows;
}

Result<hosting::RepoFile, Error> read_file(const Server& s, std::string_view owner, std::string_view name,
                                           std::string_view ref, std::string_view path) {
  // The raw bytes, of which the answer needs at most its text's limit; the
  // rest is only counted, so a large file costs no memory.
  constexpr std::size_t kKeep = hosting::kFileTextLimit + 8;
  std::string kept;
  std::uint64_t seen = 0;
  daemon::HttpExchange x;
  // The lambda holds references to kept and seen, which is sound because exchange blocks and
  // returns before they go out of scope.
  x.on_piece = [&](std::string_view piece) {
    seen += piece.size();
    // The last piece is cut to the room left: with 3 bytes free and a piece of 10, 3 are appended
    // while seen grows by 10. Later pieces are only counted.
    if (kept.size() < kKeep) kept.append(piece.substr(0, std::min(piece.size(), kKeep - kept.size())));
    return true;
  };
  auto answer = exchange(s, "GET",
                         s.base + "/api/v1/repos/" + enc(owner) + "/" + enc(name) + "/raw/" +
                             hosting::encode_path_pieces(path) + "?ref=" + enc(ref),
                         std::move(x));
  if (!answer) return std::unexpected(Error{ErrorKind::Upstream, unreachable_sentence(s.base, answer.error())});
  // Checked before anything is read from kept or seen: after a break both fall short, and part of
  // a file would pass for the whole.
  if (!answer->body_whole)
    return std::unexpected(Error{ErrorKind::Upstream, "could not read the file: the answer broke off"});
  if (!ok(static_cast<std::uint16_t>(answer->status))) {
    // The server's error text also came through on_piece, so it is parsed from kept and not from
    // the answer's body.
    auto parsed = json::parse(kept);
    return std::unexpected(
        server_error(static_cast<std::uint16_t>(answer->status), parsed ? *parsed : json::Value()));
  }
  auto file = hosting::file_from_bytes(std::string(path), std::string(ref), kept, seen);
  file.size = seen;  // a binary file's too, of which only the first part was kept
  return file;
}

// Git reads numbered KEY and VALUE pairs from 0 up to GIT_CONFIG_COUNT, so new pairs must continue
// the numbering and the count must match. With a count of 2 in `env`, this adds pairs 2 and 3 and
// leaves a count of 4. `address` must have no trailing slash, as one is added.
void add_scoped_credential(std::vector<std::pair<std::string, std::string>>& env, std::string_view address,
                           std::string_view token) {
  std::size_t count = 0;
  for (auto it = env.begin(); it != env.end();)
    if (it->first == "GIT_CONFIG_COUNT") {
      // A count that is not a number reads as 0. The old entry is removed so that the list ends up
      // with a single count.
      count = std::strtoul(it->second.c_str(), nullptr, 10);
      // erase returns the next element, so this branch must not advance the iterator again or it
      // would skip one.
      it = env.erase(it);
    } else {
      ++it;
    }
  const std::string scope = "http." + std::string(address) + "/";
  const auto add = [&](std::string key, std::string value) {
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(count), std::move(key));
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(count), std::move(value));
    ++count;
  };
  add(scope + ".extraHeader", "Authorization: token " + std::string(token));
  add(scope + ".followRedirects", "false");
  // Written last, when both pairs have raised the count to its final value.
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));
}

// Starts from an empty list, so the pairs are numbered 0 and 1 and the count is 2;
// add_scoped_credential can extend the result for a further address.
std::vector<std::pair<std::string, std::string>> push_env(const Server& s) {
  std::vector<std::pair<std::string, std::string>> env;
  add_scoped_credential(env, s.base, s.token);
  return env;
}

}  // namespace rez::forgejo

/*
 * Connects the program to an OpenBao server over HTTP: it loads and checks the contract file, logs
 * in with an AppRole and issues limited tokens to agents. A contract passes from read_contract
 * through parse_contract to connect, which hands out a client only after a health check and a
 * login have worked. From then on a request runs through send_authed, which gets the service token
 * from token, then send, then run_request on a thread of its own. check_status turns the answer
 * into its body or an error. The service token is the state that requests share, and token_mu_
 * guards it. Error sentences begin with one of two prefixes, which callers use to tell server
 * trouble from other refusals.
 */
#include "secrets/openbao/openbao.hpp"

#include <cctype>
#include <cstring>
#include <future>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/daemon/http_client.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::openbao {

namespace {

std::string prefixed(std::string_view prefix, std::string_view s) {
  std::string out;
  out.reserve(prefix.size() + 2 + s.size());
  out.append(prefix).append(": ").append(s);
  return out;
}
// For a server or a set-up that cannot be used: a bad contract, no connection, a sealed server, a
// refused login. backend_error below is for a server that did answer, but with a refusal or
// without the expected members.
std::string unavailable(std::string_view s) { return prefixed(kUnavailable, s); }
std::string backend_error(std::string_view s) { return prefixed(kBackendError, s); }

std::string strip_slashes(std::string_view addr) {
  while (!addr.empty() && addr.back() == '/') addr.remove_suffix(1);
  return std::string(addr);
}

// A member that is not text counts as missing. The caller must have made sure that the value is an
// object.
std::optional<std::string> text_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The scheme (lower-cased) and host of an address; none when it is no URL.
struct UrlParts {
  std::string scheme, host, rest;  // rest: from the first '/' after the authority
};
std::optional<UrlParts> split_url(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts u;
  u.scheme = text::ascii_lower(url.substr(0, colon));
  for (char c : u.scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  std::string_view after = url.substr(colon + 3);
  const auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  u.rest = end == std::string_view::npos ? "" : std::string(after.substr(end));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 address contains colons, so its end is the ']' and not the first ':'. "[::1]:8200"
  // gives the host "[::1]", with the brackets kept, which is how parse_contract compares it.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(0, close + 1));
  } else {
    u.host = std::string(authority.substr(0, authority.find(':')));
  }
  if (u.host.empty()) return std::nullopt;
  u.host = text::ascii_lower(u.host);
  return u;
}

// Escapes what would end or split a path segment, '/', '?', '#' and '%' among them, so "a/b"
// becomes "a%2Fb" and stays one segment. The bytes are taken as unsigned; a negative char would be
// out of range for isalnum and for the index into hex.
std::string percent_segment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' ||
        c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Joins the texts of the server's "errors" array, so ["a", "b"] reads "a; b". The result is empty
// when there is no such array.
std::string error_list(const json::Value& body) {
  std::string out;
  if (const json::Value* errs = body.is_object() ? body.find("errors") : nullptr; errs && errs->is_array())
    for (const auto& e : errs->as_array())
      if (e.is_string()) out += (out.empty() ? "" : "; ") + e.as_string();
  return out;
}

// How long a caller waits for a request thread: the HTTP client gives up
// after 10 seconds; past that and a grace the request is let go.
constexpr auto kRequestWait = std::chrono::seconds(12);

// The kind says which member is filled: http for Http, text for Thread, and neither for NoAnswer.
struct RequestFailure {
  enum Kind : std::uint8_t { Http, Thread, NoAnswer };
  Kind kind = Http;
  std::string text;  // Thread: the sentence proper
  daemon::HttpFailure http;
};

// One exchange on a fresh "bao-http" thread, the caller waiting on a
// one-shot reply. A thread that cannot start, ends without answering or
// outlasts the wait gives no answer; one outlasting it is asked to stop and
// finishes on its own.
Result<daemon::HttpAnswer, RequestFailure> run_request(std::shared_ptr<const daemon::HttpClient> http,
                                                        daemon::HttpExchange x) {
  using Reply = Result<daemon::HttpAnswer, daemon::HttpFailure>;
  auto reply = std::make_shared<std::promise<Reply>>();
  // The future has to be taken before the promise moves into the thread, because this function has
  // no promise left afterwards.
  auto answer = reply->get_future();
  // Shared between caller and thread, since either may finish first: after a timeout the caller
  // returns while the thread still reads the flag through x.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  x.stop = stop;
  try {
    // The thread alone holds the promise, so one that ends without
    // answering breaks it and the caller is told at once.
    runtime_threads::start_thread("bao-http", [http = std::move(http), x = std::move(x), reply = std::move(reply)]() mutable {
      try {
        reply->set_value(http->send(x));
      } catch (...) {
        // Destroying the promise unanswered makes the waiting get() throw a broken promise, which
        // ends in the catch at the bottom. The exception itself must not leave the thread, as that
        // would end the program.
        reply.reset();
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(RequestFailure{RequestFailure::Thread, std::string("could not start a request thread: ") + e.what(), {}});
  }
  // Twelve seconds are the client's own ten plus two of grace, so a slow server is normally
  // reported by the HTTP client and this branch is the last resort. The thread is not joined; it
  // owns what it uses.
  if (answer.wait_for(kRequestWait) != std::future_status::ready) {
    stop->store(true);
    return std::unexpected(RequestFailure{RequestFailure::NoAnswer, {}, {}});
  }
  try {
    // Throws when the thread died without an answer. A failed request does not throw and arrives
    // as a value, so the two need separate handling.
    auto got = answer.get();
    if (!got) return std::unexpected(RequestFailure{RequestFailure::Http, {}, std::move(got.error())});
    return std::move(*got);
  } catch (...) {
    return std::unexpected(
        RequestFailure{RequestFailure::Thread, "a request to OpenBao did not come back — its thread died", {}});
  }
}

}  // namespace

std::filesystem::path contract_path() { return paths::xdg_config_home() / "tarnwell" / "openbao.json"; }

// Takes the text apart from reading the file, and the path serves only the error sentences. A
// contract is returned only if its address is usable and it names the role this service logs in
// with.
Result<Contract> parse_contract(std::string_view text, const std::filesystem::path& path) {
  const std::string where = path.string();
  auto doc = json::parse(text);
  if (!doc) return fail(unavailable("parse " + where + ": " + doc.error().text()));
  if (!doc->is_object()) return fail(unavailable("parse " + where + ": invalid type: expected an object"));
  Contract c;
  auto addr = text_member(*doc, "addr");
  if (!addr) return fail(unavailable("parse " + where + ": missing field `addr`"));
  c.addr = *addr;
  c.mode = text_member(*doc, "mode").value_or("");
  c.ca_file = text_member(*doc, "caFile");
  // Without a "mount" text the value that Contract starts with stays in place.
  if (auto m = text_member(*doc, "mount")) c.mount = *m;
  if (const json::Value* roles = doc->find("approles"); roles && roles->is_object())
    for (const auto& [name, role] : roles->as_object()) {
      if (!role.is_object()) continue;
      // Missing texts become empty ones instead of an error, so an incomplete role shows itself
      // only when token tries to log in with it.
      c.approles[name] = AppRole{text_member(role, "roleId").value_or(""), text_member(role, "secretIdFile").value_or("")};
    }
  const auto url = split_url(strip_slashes(c.addr));
  if (!url || (url->scheme != "http" && url->scheme != "https"))
    return fail(unavailable(where + " has addr '" + c.addr + "', which is not an http(s) address"));
  if (url->scheme == "http" && url->host != "127.0.0.1" && url->host != "localhost" && url->host != "[::1]")
    return fail(unavailable(where + " has addr '" + c.addr +
                            "' — plain http is only accepted for 127.0.0.1; use https (with a caFile for a private CA)"));
  if (!c.approles.contains(std::string(kAppRole)))
    return fail(unavailable(where + " has no approles." + std::string(kAppRole) + " entry"));
  return c;
}

// A missing file is no error and gives none, so a caller can tell "not set up" from "set up but
// unusable". Failing to look, for instance for lack of permission, is reported as an error.
Result<std::optional<Contract>> read_contract() {
  const auto path = contract_path();
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::optional<Contract>();
  if (ec) return fail(unavailable("cannot stat " + path.string() + ": " + ec.message()));
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in && !in.eof()) return fail(unavailable("read " + path.string() + ": " + std::strerror(errno)));
  auto c = parse_contract(ss.str(), path);
  if (!c) return std::unexpected(c.error());
  return std::optional<Contract>(std::move(*c));
}

Result<std::string> build_url(std::string_view addr, const std::vector<std::string>& segments) {
  const std::string base = strip_slashes(addr);
  const auto url = split_url(base);
  if (!url) return fail(unavailable("bad addr: " + std::string(addr)));
  // Segments are appended to the end of the address, so after a '?' or '#' they would land in the
  // query or fragment and no longer name a path.
  if (url->rest.find_first_of("?#") != std::string::npos) return fail(unavailable("addr cannot carry a path"));
  std::string out = base;
  for (const auto& s : segments) out += "/" + percent_segment(s);
  return out;
}

// Maps the project "web-1" to the policy "agent-project-web-1". create_agent_token also puts the
// id unescaped into the policy's text, where a quote, '/' or '*' would change what is granted,
// hence the short list of characters.
Result<std::string> policy_name(std::string_view project) {
  auto refuse = [&] {
    return fail("project id '" + std::string(project) +
                "' cannot name an OpenBao policy (lowercase letters, digits, '-', '_' and '.' only, 64 at most)");
  };
  if (project.empty() || project.size() > 64) return refuse();
  for (char ch : project) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return refuse();
  }
  // Refuses "." and ".." along with other ids that begin with a dot.
  if (project.front() == '.') return refuse();
  return "agent-project-" + std::string(project);
}

// ---- the client --------------------------------------------------------------

OpenBaoClient::OpenBaoClient(Contract c) : contract_(std::move(c)) {}
OpenBaoClient::~OpenBaoClient() = default;

std::string OpenBaoClient::addr() const { return strip_slashes(contract_.addr); }

// A caFile of blanks counts as none. Otherwise the path is returned as written, with blanks around
// it kept.
std::optional<std::string> OpenBaoClient::ca_file() const {
  if (!contract_.ca_file || text::trim(*contract_.ca_file).empty()) return std::nullopt;
  return contract_.ca_file;
}

std::string OpenBaoClient::sealed() const {
  return unavailable("OpenBao at " + addr() +
                     " is sealed — Tarnwell unseals it at boot; check the openbao service, then POST "
                     "/api/vault/backend/recheck");
}

// Returns a client only when the server is healthy and the login has worked, so a wrong address,
// certificate or secret-id shows up here and not at the first request.
Result<std::shared_ptr<OpenBaoClient>> connect(Contract contract) {
  // Looked up again although parse_contract checks it, because a contract may reach this function
  // by another way.
  const auto role = contract.approles.find(std::string(kAppRole));
  if (role == contract.approles.end())
    return fail(unavailable("the contract has no approles." + std::string(kAppRole) + " entry"));
  std::shared_ptr<OpenBaoClient> c(new OpenBaoClient(std::move(contract)));
  c->role_ = role->second;
  daemon::TlsSettings tls;
  if (auto ca = c->ca_file()) {
    // A CA bundle is small: a larger file, or one that is no regular file,
    // is refused before it is read whole.
    constexpr std::uintmax_t kCaLimit = 1u << 20;
    std::error_code ec;
    const auto status = std::filesystem::status(*ca, ec);
    // A path that does not exist passes this test and the next one, so that opening it below can
    // report the system's own reason.
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
      return fail(unavailable("read the CA file " + *ca + ": it is not a regular file"));
    if (const auto size = std::filesystem::file_size(*ca, ec); !ec && size > kCaLimit)
      return fail(unavailable("read the CA file " + *ca + ": it is larger than " + std::to_string(kCaLimit) + " bytes"));
    std::ifstream in(*ca, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in.is_open() || (!in && !in.eof()))
      return fail(unavailable("read the CA file " + *ca + ": " + std::strerror(errno)));
    tls.ca_pem = ss.str();
    // Repeated on what was actually read, since the size asked for earlier may have failed or the
    // file may have grown since.
    if (tls.ca_pem->size() > kCaLimit)
      return fail(unavailable("read the CA file " + *ca + ": it is larger than " + std::to_string(kCaLimit) + " bytes"));
  }
  // The limit of ten seconds belongs together with kRequestWait, which must stay the longer of the
  // two; otherwise callers would give up on requests the client is still about to answer.
  auto http = daemon::HttpClient::make(std::chrono::seconds(3), std::chrono::seconds(10), std::size_t{8} << 20, tls);
  if (!http) return fail(unavailable("build the HTTP client: libcurl cannot be set up"));
  c->http_ = std::make_shared<const daemon::HttpClient>(std::move(*http));
  // Health comes before the login, so a sealed or uninitialized server is named as such and does
  // not appear as a refused login. The health check needs no token.
  if (auto h = c->health(); !h) return std::unexpected(h.error());
  if (auto t = c->token(); !t) return std::unexpected(t.error());
  return c;
}

// Sends one request with exactly the token it is given and does not retry. An HTTP status such as
// 403 or 500 is a normal result here; only a request that got no answer is an error.
Result<OpenBaoAnswer> OpenBaoClient::send(std::string_view method, const std::vector<std::string>& segments,
                            const std::optional<std::string>& token, const std::optional<json::Value>& body,
                            std::string_view query) const {
  auto url = build_url(contract_.addr, segments);
  if (!url) return std::unexpected(url.error());
  daemon::HttpExchange x;
  x.method = std::string(method);
  x.url = *url;
  // The query is added as it stands, so the caller must pass it already encoded.
  if (!query.empty()) x.url += "?" + std::string(query);
  if (token) x.headers.emplace_back("X-Vault-Token", *token);
  if (body) {
    x.headers.emplace_back("Content-Type", "application/json");
    x.body = json::write(*body);
  }
  auto got = run_request(http_, std::move(x));
  // These two kinds carry no HttpFailure, so they are answered before the code below looks into
  // http.
  if (!got) {
    if (got.error().kind == RequestFailure::Thread) return fail(unavailable(got.error().text));
    if (got.error().kind == RequestFailure::NoAnswer)
      return fail(unavailable("OpenBao at " + addr() + " is unreachable (timed out) — is the openbao service running?"));
  }
  if (!got) {
    const auto& f = got.error().http;
    // TLS trouble is recognised by words in the failure's text. It gets its own sentence because
    // the remedy is the caFile and not a check whether the service runs.
    const auto lower = text::ascii_lower(f.text);
    if (lower.find("certificate") != std::string::npos || lower.find("handshake") != std::string::npos ||
        lower.find("tls") != std::string::npos || lower.find("ssl") != std::string::npos)
      return fail(unavailable("the TLS handshake with OpenBao at " + addr() +
                              " failed — check that caFile in the contract is the CA that signed its certificate (" +
                              f.text + ")"));
    const std::string reason = f.kind == daemon::HttpFailure::Kind::Timeout   ? "timed out"
                               : f.kind == daemon::HttpFailure::Kind::Connect ? "connection refused or no route"
                                                                               : f.text;
    return fail(unavailable("OpenBao at " + addr() + " is unreachable (" + reason + ") — is the openbao service running?"));
  }
  OpenBaoAnswer a;
  a.status = got->status;
  // A body that is empty or no JSON leaves a.body at its default and is no error, since some
  // answers, such as a 204, have none and the status still says what happened.
  if (!text::trim(got->body).empty())
    if (auto v = json::parse(got->body)) a.body = std::move(*v);
  return a;
}

// The query fixes which status means what: 503 for sealed and 501 for not initialized, with a
// standby counted as healthy. The branches below depend on these numbers, so both must change
// together.
Result<json::Value> OpenBaoClient::health() const {
  auto a = send("GET", {"v1", "sys", "health"}, std::nullopt, std::nullopt, "standbyok=true&sealedcode=503&uninitcode=501");
  if (!a) return std::unexpected(a.error());
  if (a->status == 200 || a->status == 429) return a->body;
  if (a->status == 501) return fail(unavailable("OpenBao at " + addr() + " is not initialized"));
  if (a->status == 503) return fail(sealed());
  return fail(unavailable("OpenBao at " + addr() + " answered " + std::to_string(a->status) + " to its health check"));
}

// Reads a login or renewal answer into a token and its times. A lease of 3600 seconds gives a
// renewal after 2400 and an expiry after 3600. The caller passes a time taken before the request,
// so the times come out early rather than late.
Result<OpenBaoAuth> parse_auth(const json::Value& answer, std::string_view operation,
                                     std::chrono::steady_clock::time_point now) {
  const json::Value* auth = answer.is_object() ? answer.find("auth") : nullptr;
  if (!auth || !auth->is_object())
    return fail(backend_error("OpenBao's " + std::string(operation) + " answer had no auth block"));
  const json::Value* t = auth->find("client_token");
  if (!t || !t->is_string())
    return fail(backend_error("OpenBao's " + std::string(operation) + " answer had no client_token"));
  // A missing or zero lease counts as one second, so such a token is used only briefly before
  // token asks for a new one.
  double lease = 1;
  if (const json::Value* l = auth->find("lease_duration"))
    if (std::uint64_t n = 0; l->get_u64(n) && n > 0) lease = static_cast<double>(n);
  const auto span = [&](double secs) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
  };
  OpenBaoAuth out;
  out.token = t->as_string();
  out.renew_at = now + span(lease * 0.6666666666666666);
  out.expires_at = now + span(lease);
  // Without a boolean "renewable" the default of OpenBaoAuth stays.
  if (const json::Value* r = auth->find("renewable"); r && r->get_bool()) out.renewable = *r->get_bool();
  return out;
}

// Mode 0600 lets only the file's owner read and write it.
Status write_json_file(const std::filesystem::path& path, const json::Value& value) {
  return paths::write_atomic(path, json::write_pretty(value), 0600);
}

// Tries the cheapest way first: with a lease of 3600 seconds the kept token serves for 2400, is
// renewed until 3600, and after that a login is needed. The lock is held during the requests, so
// callers arriving together wait for one login and do not each start their own. Requests made here
// must go through send, because send_authed would call this function and lock the same mutex
// again.
Result<std::string> OpenBaoClient::token() const {
  std::lock_guard lk(token_mu_);
  const auto now = std::chrono::steady_clock::now();
  auto keep = [&](const OpenBaoAuth& a) {
    token_ = ServiceToken{a.token, a.renew_at, a.expires_at, a.renewable};
    return a.token;
  };
  if (token_ && now < token_->refresh) return token_->token;
  if (token_ && token_->renewable && now < token_->expiry) {
    json::Object empty;
    auto a = send("POST", {"v1", "auth", "token", "renew-self"}, token_->token, json::Value(std::move(empty)));
    // A renewal that fails in whatever way is not reported; the code goes on to a fresh login,
    // whose error is the one that counts.
    if (a && a->status == 200)
      if (auto auth = parse_auth(a->body, "renew", now)) return keep(*auth);
  }
  std::error_code ec;
  (void)std::filesystem::status(role_.secret_id_file, ec);
  if (ec || !std::filesystem::exists(role_.secret_id_file, ec))
    return fail(unavailable("the " + std::string(kAppRole) + " secret-id file " + role_.secret_id_file + ": " +
                            (ec ? ec.message() : std::string("No such file or directory"))));
  // The file is read anew for each login and not kept, so a replaced secret-id takes effect
  // without a restart.
  std::ifstream in(role_.secret_id_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in.is_open() || (!in && !in.eof()))
    return fail(unavailable("read " + role_.secret_id_file + ": " + std::strerror(errno)));
  json::Object body;
  body.push_back("role_id", role_.role_id);
  // Files often end with a line break, which would otherwise be sent as part of the secret-id.
  body.push_back("secret_id", std::string(text::trim(ss.str())));
  auto a = send("POST", {"v1", "auth", "approle", "login"}, std::nullopt, json::Value(std::move(body)));
  if (!a) return std::unexpected(a.error());
  if (a->status == 200) {
    auto auth = parse_auth(a->body, "login", now);
    if (!auth) return std::unexpected(auth.error());
    return keep(*auth);
  }
  // Named separately so that a sealed server does not lead someone to suspect the secret-id.
  if (a->status == 503) return fail(sealed());
  return fail(unavailable("OpenBao refused the " + std::string(kAppRole) + " AppRole login (" +
                          std::to_string(a->status) + ": " + error_list(a->body) + ") — the secret-id at " +
                          role_.secret_id_file + " may be expired or wrong"));
}

// A 403 can mean a dead token or a policy that forbids the request, and the status does not say
// which. The token is therefore tested with lookup-self: if it is alive the 403 stands, and if not
// it is dropped and the request is sent once more after a new login.
Result<OpenBaoAnswer> OpenBaoClient::send_authed(std::string_view method, const std::vector<std::string>& segments,
                                   const std::optional<json::Value>& body) const {
  bool retried = false;
  for (;;) {
    auto t = token();
    if (!t) return std::unexpected(t.error());
    auto a = send(method, segments, *t, body);
    if (!a) return a;
    if (a->status == 403 && !retried) {
      // Goes through send with the same token that was refused; through send_authed a second 403
      // would start another test.
      auto probe = send("GET", {"v1", "auth", "token", "lookup-self"}, *t, std::nullopt);
      if (!probe) return std::unexpected(probe.error());
      // The token works, so the refusal is about the policy, and a new login would not change it.
      // The original answer goes back, and check_status words it as a denial.
      if (probe->status == 200) return a;
      {
        // The block ends the lock before the loop calls token, which takes the same mutex.
        std::lock_guard lk(token_mu_);
        token_.reset();
      }
      // Allows one repetition only: a second 403 is returned as it is, so the loop cannot go on
      // for ever.
      retried = true;
      continue;
    }
    return a;
  }
}

// Gives the body for a status from 200 to 299 and an error sentence otherwise, with what naming
// the action. Callers for whom a missing path is normal must test for 404 before this, as
// read_metadata does.
Result<json::Value> OpenBaoClient::check_status(std::string_view what, const OpenBaoAnswer& a) const {
  if (a.status >= 200 && a.status <= 299) return a.body;
  if (a.status == 403)
    return fail(backend_error("OpenBao denied the " + std::string(kAppRole) + " token " + std::string(what) +
                              " — its policy does not allow it"));
  if (a.status == 404)
    return fail(backend_error("OpenBao has nothing at " + std::string(what) + " (is the '" + contract_.mount +
                              "' KV v2 mount enabled?)"));
  if (a.status == 503) return fail(sealed());
  return fail(backend_error("OpenBao answered " + std::to_string(a.status) + " " + std::string(what) + ": " +
                            error_list(a.body)));
}

// ---- agent tokens ------------------------------------------------------------

Result<AgentToken> create_agent_token(const OpenBaoClient& c, std::string_view agent, const std::optional<std::string>& project) {
  json::Array policies;
  // Goes on the token with or without a project; the project's own policy is added to it below.
  policies.push_back(json::Value("agent-base"));
  json::Object meta;
  meta.push_back("agent", std::string(agent));
  if (project) {
    // Checked before the id enters the policy's text, and a refused id ends the call before a
    // token exists.
    auto name = policy_name(*project);
    if (!name) return std::unexpected(name.error());
    auto got = c.send_authed("GET", {"v1", "sys", "policies", "acl", *name}, std::nullopt);
    if (!got) return std::unexpected(got.error());
    // The policy is written only when it is missing. One that exists is left as it is, so a change
    // to the text below does not reach projects that already have theirs.
    if (got->status == 404) {
      const std::string& m = c.contract().mount;
      const std::string hcl = "path \"" + m + "/data/projects/" + *project +
                              "/*\" { capabilities = [\"create\", \"read\", \"update\", \"delete\", \"list\"] }\n"
                              "path \"" + m + "/metadata/projects/" + *project +
                              "/*\" { capabilities = [\"read\", \"list\"] }\n";
      json::Object write;
      write.push_back("policy", hcl);
      auto put = c.send_authed("PUT", {"v1", "sys", "policies", "acl", *name}, json::Value(std::move(write)));
      if (!put) return std::unexpected(put.error());
      if (auto ok = c.check_status("writing policy " + *name, *put); !ok) return std::unexpected(ok.error());
    } else if (auto ok = c.check_status("reading policy " + *name, *got); !ok) {
      return std::unexpected(ok.error());
    }
    // Added only after the policy was found or written, so the token does not name a policy that
    // failed to be made.
    policies.push_back(json::Value(*name));
    meta.push_back("project", *project);
  }
  json::Object body;
  body.push_back("policies", json::Value(std::move(policies)));
  body.push_back("ttl", "8h");
  // Renewals can extend the eight hours, but not past 24 hours from the token's creation.
  body.push_back("explicit_max_ttl", "24h");
  body.push_back("renewable", true);
  body.push_back("display_name", "agent-" + std::string(agent));
  body.push_back("meta", json::Value(std::move(meta)));
  auto a = c.send_authed("POST", {"v1", "auth", "token", "create", "agent"}, json::Value(std::move(body)));
  if (!a) return std::unexpected(a.error());
  auto ok = c.check_status("creating an agent token", *a);
  if (!ok) return std::unexpected(ok.error());
  const json::Value* auth = ok->is_object() ? ok->find("auth") : nullptr;
  if (!auth || !auth->is_object()) return fail(backend_error("OpenBao's token answer had no auth block"));
  const json::Value* t = auth->find("client_token");
  if (!t || !t->is_string()) return fail(backend_error("OpenBao's token answer had no client_token"));
  const json::Value* acc = auth->find("accessor");
  // Without the accessor the token could not be withdrawn through revoke_agent_token, so an answer
  // lacking it is refused.
  if (!acc || !acc->is_string()) return fail(backend_error("OpenBao's token answer had no accessor"));
  AgentToken out;
  out.client_token = t->as_string();
  out.accessor = acc->as_string();
  if (const json::Value* l = auth->find("lease_duration"))
    if (std::uint64_t n = 0; l->get_u64(n)) out.lease_duration = n;
  return out;
}

// Works with the accessor alone, so the token itself need not be kept in order to end it.
Status revoke_agent_token(const OpenBaoClient& c, std::string_view accessor) {
  json::Object body;
  body.push_back("accessor", std::string(accessor));
  auto a = c.send_authed("POST", {"v1", "auth", "token", "revoke-accessor"}, json::Value(std::move(body)));
  if (!a) return std::unexpected(a.error());
  // The server answers this way for an accessor it does not know, as when the token has expired.
  // The goal is reached then, so revoking twice is no error.
  if (a->status == 400 || a->status == 404) return {};
  if (auto ok = c.check_status("revoking an agent token", *a); !ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace rez::openbao

/*
 * Finds the person's GitHub token, sends one blocking HTTP request per call and turns the answer
 * into a Reply or a sentence. token() tries the stored secret, then the gh program, whose last
 * token and last failure are each kept for 60 seconds in mutex-guarded records shared by the whole
 * process. get_json and send_json both pass through request_at, which fails only when no answer
 * came, so a caller checks the status and words a refusal with api_error_text. The two release
 * calls look up the token themselves and judge the status on their own.
 */
#include "repo/github/client.hpp"

#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "net/http/http.hpp"
#include "proc/launch/spawn.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "service/daemon/http_client.hpp"
#include "service/keychain/keychain.hpp"

namespace rez::github {

namespace {

constexpr std::string_view kPublicApi = "https://api.github.com";
constexpr std::string_view kWeb = "https://github.com";
constexpr std::size_t kMaxBody = 32 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// The time comes from the steady clock, so setting the system's clock neither stretches nor cuts
// the 60 seconds a token is kept.
struct GhCache {
  std::mutex mu;
  std::optional<std::pair<std::string, Clock::time_point>> token;
};
// Has its own mutex beside GhCache's. No function here holds both at once, so there is no lock
// order to keep.
struct GhFailure {
  std::mutex mu;
  std::optional<Clock::time_point> at;
};
GhCache& gh_cache() {
  static GhCache c;
  return c;
}
GhFailure& gh_failure() {
  static GhFailure f;
  return f;
}

void mark_gh_failed() {
  std::lock_guard lk(gh_failure().mu);
  gh_failure().at = Clock::now();
}

std::filesystem::path gh_hosts_file() {
  if (auto dir = env::given("GH_CONFIG_DIR")) return std::filesystem::path(*dir) / "hosts.yml";
  return paths::env_or_home("XDG_CONFIG_HOME", ".config") / "gh" / "hosts.yml";
}

// Scans lines instead of parsing YAML. The key is indented under its host, hence the trim; a file
// that can't be opened yields no lines and so false.
bool hosts_file_has_token(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (text::trim_start(line).starts_with("oauth_token:")) return true;
  return false;
}

// Tries the kept token, then the keyring and recent-failure checks, then a run of gh. No lock is
// held while gh runs, so a slow run doesn't block readers of the cache, and two callers may each
// start one.
std::optional<Token> gh_token(const std::string& gh) {
  {
    std::lock_guard lk(gh_cache().mu);
    if (auto& t = gh_cache().token; t && Clock::now() - t->second < std::chrono::seconds(60))
      return Token{t->first, "gh"};
  }
  // Without a token in the host file gh asks the system keyring, which would
  // wait on a prompt nobody answers while this process's own are unanswered.
  if (!hosts_file_has_token(gh_hosts_file()) && keychain::global().parked_count() > 0) return std::nullopt;
  {
    // Without this check, each call with a hanging gh would wait the full kGhWait again.
    std::lock_guard lk(gh_failure().mu);
    if (gh_failure().at && Clock::now() - *gh_failure().at < std::chrono::seconds(60)) return std::nullopt;
  }
  launch::Command cmd(gh, {"auth", "token"});
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Pipe;
  cmd.err = launch::Stdio::Null;
  launch::RunLimits limits;
  // A gh that hangs is ended with its whole process group.
  limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kGhWait);
  limits.drain = std::chrono::milliseconds(200);
  limits.max_output = 64 * 1024;
  auto ran = launch::run(std::move(cmd), limits);
  // The exit code is looked at only after a normal exit; a failed start, a timeout and a death by
  // signal all count as the same failure.
  if (!ran || ran->timed_out || !ran->status.exited || ran->status.code != 0) {
    mark_gh_failed();
    return std::nullopt;
  }
  // The program's output ends in a newline, which must not get into the Authorization header.
  std::string value(text::trim(ran->out));
  if (value.empty()) {
    mark_gh_failed();
    return std::nullopt;
  }
  std::lock_guard lk(gh_cache().mu);
  gh_cache().token = std::make_pair(value, Clock::now());
  return Token{std::move(value), "gh"};
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::optional<std::string> header(const daemon::HttpAnswer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace

Result<Reply> request_at(std::string_view base, std::string_view method, std::string_view path,
                                      const Token& token, const json::Value* body) {
  auto client = daemon::HttpClient::make(std::chrono::seconds(5), std::chrono::seconds(15), kMaxBody,
                                         daemon::TlsSettings{});
  if (!client) return fail("could not reach GitHub: the HTTP client could not start");
  daemon::HttpExchange x;
  x.method = std::string(method);
  x.url = std::string(base) + std::string(path);
  x.headers = {{"Authorization", "Bearer " + token.value},
               {"Accept", "application/vnd.github+json"},
               {"X-GitHub-Api-Version", "2022-11-28"},
               {"User-Agent", "rez-platform"}};
  // Null means no body and no Content-Type; a pointer to a JSON null would be sent as the text
  // null.
  if (body) {
    x.headers.emplace_back("Content-Type", "application/json");
    x.body = json::write(*body);
  }
  auto answer = client->send(x);
  if (!answer) return fail("could not reach GitHub: " + answer.error().text);
  Reply r;
  r.status = static_cast<std::uint16_t>(answer->status);
  // A missing or malformed number leaves the field unset, so a reader can tell "unknown" from 0.
  if (auto v = header(*answer, "x-ratelimit-remaining")) r.rate_remaining = header_number(*v);
  if (auto v = header(*answer, "x-ratelimit-reset")) r.rate_reset = header_number(*v);
  if (method == "GET")
    if (auto v = header(*answer, "link"); v && visible_ascii(*v)) {
      // Has to come before the move on the next line, which empties the string searched here.
      r.has_next = v->find("rel=\"next\"") != std::string::npos;
      r.link = std::move(*v);
    }
  // A body that doesn't parse is not an error: an HTML page sent with a 502 still reaches the
  // caller with its status.
  if (auto parsed = json::parse(answer->body)) r.body = std::move(*parsed);
  return r;
}

namespace {

std::string body_message(const json::Value& body) {
  if (const auto* m = body.find("message"); m && m->is_string()) return m->as_string();
  return {};
}

}  // namespace

std::string api_base() {
  if (auto v = env::given("REZ_GITHUB_API_BASE")) return *v;
  return std::string(kPublicApi);
}

std::string web_base() { return std::string(kWeb); }

std::optional<Token> token() {
  // The trim only decides whether the secret is blank; the value is handed on as stored.
  if (auto v = secrets_json::lookup("GITHUB_TOKEN"); v && !text::trim(*v).empty()) return Token{*v, "secret"};
  auto gh = agent_cli::resolve_launch("gh");
  if (!gh) return std::nullopt;
  return gh_token(*gh);
}

// Clears both records, since a leftover failure mark would keep token() from running gh for up to
// a minute.
void forget_gh_token() {
  {
    std::lock_guard lk(gh_cache().mu);
    gh_cache().token.reset();
  }
  std::lock_guard lk(gh_failure().mu);
  gh_failure().at.reset();
}

std::optional<std::int64_t> header_number(std::string_view v) {
  if (v.empty() || !visible_ascii(v)) return std::nullopt;
  bool negative = false;
  if (v[0] == '+' || v[0] == '-') {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  // Accumulated negatively so the smallest value fits too.
  std::int64_t n = 0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Checked before multiplying, because signed overflow is undefined. With n at
    // -922337203685477580, a digit 8 passes and gives the smallest value, while 9 makes the bound
    // -922337203685477579 and is refused.
    if (n < (kMin + d) / 10) return std::nullopt;
    n = n * 10 - d;
  }
  if (!negative) {
    // The smallest value has no positive counterpart, so 9223372036854775808 is refused without a
    // minus sign and accepted with one.
    if (n == kMin) return std::nullopt;
    n = -n;
  }
  return n;
}

Result<Reply> get_json(std::string_view path, const Token& token) {
  return request_at(api_base(), "GET", path, token, nullptr);
}

Result<Reply> send_json(std::string_view method, std::string_view path, const Token& token,
                                     const json::Value& body) {
  return request_at(api_base(), method, path, token, &body);
}

std::string api_error_text(const Reply& reply, std::int64_t now) {
  // Both conditions are needed: a 403 with 12 requests left is a refusal of another kind and keeps
  // GitHub's own message.
  if ((reply.status == 403 || reply.status == 429) && reply.rate_remaining && *reply.rate_remaining <= 0) {
    std::string reset;
    if (reply.rate_reset) {
      std::int64_t left = *reply.rate_reset - now;
      // Rounds up to whole minutes: 90 seconds give 149 / 60 = 2. One to 60 seconds give 1, which
      // shares its wording with a reset already past.
      std::int64_t minutes = left <= 0 ? 0 : (left + 59) / 60;
      reset = minutes >= 2 ? " It resets in about " + std::to_string(minutes) + " minutes."
                           : std::string(" It resets in under a minute.");
    }
    return "GitHub's rate limit for this token is used up." + reset +
           " A personal access token in Settings → GitHub raises the limit well above an unauthenticated one.";
  }
  const auto* m = reply.body.find("message");
  return "HTTP " + std::to_string(reply.status) + ": " +
         (m && m->is_string() ? m->as_string() : std::string("GitHub API error"));
}

std::string api_error_text(const Reply& reply) {
  // The reset header is in Unix time, so this needs the system clock, not the steady one used for
  // the caches.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return api_error_text(reply, now.count());
}

Status publish_release(std::string_view full_name, std::uint64_t release) {
  auto t = token();
  if (!t) return fail(std::string(kNoTokenText));
  json::Object body;
  body.push_back("draft", false);
  auto reply = send_json("PATCH", "/repos/" + std::string(full_name) + "/releases/" + std::to_string(release), *t,
                         json::Value(std::move(body)));
  if (!reply) return fail(reply.error().message);
  if (reply->status >= 200 && reply->status < 300) return {};
  auto message = body_message(reply->body);
  return fail("GitHub answered " + std::to_string(reply->status) + " when publishing the release: " +
              (message.empty() ? std::string("no message") : message));
}

// Doesn't use request_at, because the address is already complete and the body is raw bytes, not
// JSON. The client's second time span is 600 seconds here against 15 there.
Status upload_release_asset(std::string_view upload_url, std::string_view file_name, std::string_view bytes,
                            std::string_view content_type) {
  auto t = token();
  if (!t) return fail(std::string(kNoTokenText));
  auto client = daemon::HttpClient::make(std::chrono::seconds(5), std::chrono::seconds(600), kMaxBody,
                                         daemon::TlsSettings{});
  if (!client) return fail("the HTTP client could not start");
  daemon::HttpExchange x;
  x.method = "POST";
  // Encoding keeps a space, "&" or "#" in the file name from ending or splitting the query.
  x.url = std::string(upload_url) + "?name=" + text::percent_encode(file_name);
  x.headers = {{"Authorization", "Bearer " + t->value},
               {"Accept", "application/vnd.github+json"},
               {"User-Agent", "rez-platform"},
               {"Content-Type", std::string(content_type)}};
  x.body = std::string(bytes);
  auto answer = client->send(x);
  if (!answer) return fail("could not reach GitHub: " + answer.error().text);
  if (answer->status >= 200 && answer->status < 300) return {};
  // A status without a registered phrase gives an empty one, replaced by a fixed text in the
  // sentence.
  auto phrase = http::reason_phrase(static_cast<http::StatusCode>(answer->status));
  return fail("GitHub answered " + std::to_string(answer->status) + " " +
              (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase)) + " for " +
              std::string(file_name));
}

}  // namespace rez::github

/*
 * Runs a local Penpot through docker compose and talks to its RPC interface over HTTP. The
 * lifecycle half writes a compose file, drives compose under one project name and reports the
 * outcome as a freshly probed status. The client half posts JSON commands, decodes the Transit
 * answers and attaches a token kept in the vault. Both halves share state.json, which is read
 * again from disk wherever it is needed, and base_url(), which picks the server. Sign-in has to
 * run before the token-based commands: setup() logs in, caches the profile's ids, makes a token
 * and stores it, and rpc() refuses to send until a token exists.
 */
#include "local/penpot/penpot.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/random/random.hpp"
#include "base/time/time.hpp"
#include "secrets/vault/local_file.hpp"
#include "service/daemon/http_client.hpp"
#include "storedb/containers/containers.hpp"

namespace rez::penpot {

namespace fs = std::filesystem;

namespace {

// Compose finds containers by project name and prefixes named volumes with it. Changing this would
// leave an existing install's containers and data under the old name, out of reach of stop() and
// the running check.
constexpr const char* kProject = "rez-penpot";
constexpr const char* kDockerNotUsable = "Docker is not installed or not usable. Install/start Docker, then retry.";
constexpr const char* kNotConfigured =
    "Penpot is not configured yet. Run setup (email/password) first — see the Services tab or rez_penpot_setup.";
// Matched as whole words by with_needed_flags(), which appends the missing ones in this order.
constexpr const char* kNeededFlags[] = {"enable-registration", "enable-login-with-password", "enable-access-tokens",
                                        "enable-cors",         "enable-webhooks",            "disable-email-verification"};
// Pinned: an unpinned tag would change what a reinstall runs.
constexpr const char* kPenpotVersion = "2.4.3";

// Takes unsigned char because std::isspace is undefined for negative values other than EOF;
// callers cast, since plain char may be signed and UTF-8 bytes would then be negative.
bool is_space(unsigned char c) { return std::isspace(c) != 0; }

// The result is a view into the caller's text, so that text must outlive it. Input of nothing but
// whitespace comes back empty.
std::string_view trim(std::string_view v) {
  while (!v.empty() && is_space(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && is_space(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// The one limit fills both time arguments, and 64 << 20 is 67,108,864. An empty optional means the
// client could not be made, which callers turn into their own error.
std::optional<daemon::HttpClient> client(std::chrono::seconds limit) {
  return daemon::HttpClient::make(limit, limit, 64 << 20, daemon::TlsSettings{});
}

// One JSON POST of a command (20 s, bodies wiped after): the answer, or the
// client's own failure text.
Result<daemon::HttpAnswer, std::string> post_command(std::string_view command, const json::Value& body,
                                                     std::vector<std::pair<std::string, std::string>> headers) {
  // No destination check happens here. Callers that send a password or token must have run
  // may_carry_credentials() or check_destination() on the URL first.
  auto c = client(std::chrono::seconds(20));
  if (!c) return std::unexpected(std::string("could not set up the HTTP client"));
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = base_url() + "/api/rpc/command/" + std::string(command);
  x.headers = {{"Content-Type", "application/json"}};
  // The caller's headers follow Content-Type and are moved out of the by-value vector, so the
  // credentials are not copied once more.
  for (auto& h : headers) x.headers.push_back(std::move(h));
  x.body = json::write(body);
  auto got = c->send(x);
  // The wipe comes before the result is examined, so a failed send also leaves the serialized body
  // zeroed.
  std::fill(x.body->begin(), x.body->end(), '\0');
  if (!got) return std::unexpected(std::move(got.error().text));
  return std::move(*got);
}

// Credentials go over plain http only to this machine.
bool may_carry_credentials(std::string_view url) {
  return url.starts_with("https://") || (url.starts_with("http://") && daemon::is_loopback_url(url));
}

// Gives "404 Not Found", or just "404" when the server sent no reason phrase.
std::string status_words(const daemon::HttpAnswer& a) {
  std::string s = std::to_string(a.status);
  if (!a.reason.empty()) s += " " + a.reason;
  return s;
}

// At most `n` bytes, cut back to a character's start.
std::string utf8_prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[cut] is the first byte to be dropped, and it is in range because s is longer than n. While
  // it is a continuation byte (10xxxxxx) the cut would split a character, so it moves left. With
  // "aé" (61 C3 A9) and n = 2, s[2] is A9, so cut becomes 1, s[1] is C3, a lead byte, and the
  // result is "a".
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

// Any 2xx answer is accepted and its body returned unexamined; install() then passes it through
// with_needed_flags(). No credentials are attached to this request.
Result<std::string> fetch_compose(const std::string& url) {
  auto c = client(std::chrono::seconds(30));
  if (!c) return fail("could not set up the HTTP client");
  daemon::HttpExchange x;
  x.url = url;
  auto got = c->send(x);
  if (!got) return fail("fetching penpot's docker-compose.yaml: " + got.error().text);
  if (got->status < 200 || got->status > 299) return fail("failed to fetch compose file: HTTP " + status_words(*got));
  return std::move(got->body);
}

// Tells two failures apart: compose could not be run at all (its error is passed on), or it ran
// and reported failure (the first non-empty output line becomes the message). Success returns a
// status probed after the command finished.
Result<services::ServiceStatus> compose_step(const std::vector<std::string>& args, std::chrono::seconds limit,
                                             const char* what) {
  auto ran = containers::compose(kProject, compose_path(), args, home_dir(), limit);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success)
    return fail(std::string("docker compose ") + what + " failed: " + containers::first_nonempty_line(ran->output));
  return service_status();
}

}  // namespace

const json::Record<PenpotState>& PenpotState::json_record() {
  using S = PenpotState;
  // Built once, on the first call, and shared afterwards. Every field is defaulted, so a state
  // file that holds just some of the keys still reads.
  static const auto r = json::record<S>(
      "PenpotState", json::field("port", &S::port).defaulted(), json::field("installedAt", &S::installed_at).defaulted(),
      json::field("accessToken", &S::access_token).defaulted(), json::field("profileId", &S::profile_id).defaulted(),
      json::field("profileEmail", &S::profile_email).defaulted(),
      json::field("defaultTeamId", &S::default_team_id).defaulted(),
      json::field("defaultProjectId", &S::default_project_id).defaulted());
  return r;
}

fs::path home_dir() { return services::service_home("REZ_PENPOT_HOME", "penpot"); }
fs::path state_path() { return home_dir() / "state.json"; }
fs::path compose_path() { return home_dir() / "docker-compose.yaml"; }

PenpotState load_state() {
  auto text = json_file::read_text(state_path());
  // Two layers are tested: the read itself may fail, or it may succeed with no text to give. Both
  // yield the empty state, as does text that does not parse, so callers need no error path. A
  // caller that then edits and saves writes a complete new file from that empty state.
  if (!text || !*text) return {};
  auto s = json::read<PenpotState>(**text);
  return s ? std::move(*s) : PenpotState{};
}

// The token it may hold makes it the person's alone.
Status save_state(const PenpotState& s) {
  return services::write_service_file(home_dir(), state_path(), json::to_json_pretty(s));
}

bool compose_file_exists() {
  // The error_code overload keeps a filesystem error from throwing; such an error counts as "not
  // installed".
  std::error_code ec;
  return fs::exists(compose_path(), ec);
}

std::string base_url() {
  // Callers append paths that begin with "/api/" or "/#/", and nothing trims this value, so it is
  // expected without a trailing slash.
  if (auto v = env::raw("PENPOT_URL")) return *v;
  // The state file is read on each call, so a changed port takes effect without a restart. 9001 is
  // also the host port that the built-in compose file publishes.
  return "http://localhost:" + std::to_string(load_state().port.value_or(9001));
}

std::string builtin_compose() {
  const std::string v = kPenpotVersion;
  return "# Written by REZ: the Penpot design tool, its database, cache, exporter and mail catcher.\n"
         "x-flags: &penpot-flags\n"
         "  PENPOT_FLAGS: disable-secure-session-cookies enable-smtp\n"
         "x-uri: &penpot-public-uri\n"
         "  PENPOT_PUBLIC_URI: http://localhost:9001\n"
         "networks:\n"
         "  penpot:\n"
         "volumes:\n"
         "  penpot_postgres_v15:\n"
         "  penpot_assets:\n"
         "services:\n"
         "  penpot-frontend:\n"
         "    image: \"penpotapp/frontend:" + v + "\"\n"
         "    restart: always\n"
         "    ports:\n"
         "      - \"127.0.0.1:9001:8080\"\n"
         "    volumes:\n"
         "      - penpot_assets:/opt/data/assets\n"
         "    depends_on:\n"
         "      - penpot-backend\n"
         "      - penpot-exporter\n"
         "    networks:\n"
         "      - penpot\n"
         "    environment:\n"
         "      << : [*penpot-flags]\n"
         "  penpot-backend:\n"
         "    image: \"penpotapp/backend:" + v + "\"\n"
         "    restart: always\n"
         "    volumes:\n"
         "      - penpot_assets:/opt/data/assets\n"
         "    depends_on:\n"
         "      - penpot-postgres\n"
         "      - penpot-redis\n"
         "    networks:\n"
         "      - penpot\n"
         "    environment:\n"
         "      << : [*penpot-flags, *penpot-public-uri]\n"
         "      PENPOT_DATABASE_URI: postgresql://penpot-postgres/penpot\n"
         "      PENPOT_DATABASE_USERNAME: penpot\n"
         "      PENPOT_DATABASE_PASSWORD: penpot\n"
         "      PENPOT_REDIS_URI: redis://penpot-redis/0\n"
         "      PENPOT_ASSETS_STORAGE_BACKEND: assets-fs\n"
         "      PENPOT_STORAGE_ASSETS_FS_DIRECTORY: /opt/data/assets\n"
         "      PENPOT_TELEMETRY_ENABLED: \"false\"\n"
         "      PENPOT_SMTP_DEFAULT_FROM: no-reply@example.com\n"
         "      PENPOT_SMTP_HOST: penpot-mailcatch\n"
         "      PENPOT_SMTP_PORT: 1025\n"
         "  penpot-exporter:\n"
         "    image: \"penpotapp/exporter:" + v + "\"\n"
         "    restart: always\n"
         "    networks:\n"
         "      - penpot\n"
         "    environment:\n"
         "      PENPOT_PUBLIC_URI: http://penpot-frontend:8080\n"
         "      PENPOT_REDIS_URI: redis://penpot-redis/0\n"
         "  penpot-postgres:\n"
         "    image: \"postgres:15.10\"\n"
         "    restart: always\n"
         "    stop_signal: SIGINT\n"
         "    volumes:\n"
         "      - penpot_postgres_v15:/var/lib/postgresql/data\n"
         "    networks:\n"
         "      - penpot\n"
         "    environment:\n"
         "      - POSTGRES_INITDB_ARGS=--data-checksums\n"
         "      - POSTGRES_DB=penpot\n"
         "      - POSTGRES_USER=penpot\n"
         "      - POSTGRES_PASSWORD=penpot\n"
         "  penpot-redis:\n"
         "    image: \"redis:7.2.6\"\n"
         "    restart: always\n"
         "    networks:\n"
         "      - penpot\n"
         "  penpot-mailcatch:\n"
         "    image: \"sj26/mailcatcher:v0.10.0\"\n"
         "    restart: always\n"
         "    expose:\n"
         "      - '1025'\n"
         "    ports:\n"
         "      - \"127.0.0.1:1080:1080\"\n"
         "    networks:\n"
         "      - penpot\n";
}

// Rewrites the text line by line instead of parsing YAML, so comments, order and layout of the
// other lines survive. For the built-in file, "disable-secure-session-cookies enable-smtp" keeps
// its two flags in front and gains the six needed ones, eight in all.
std::string with_needed_flags(std::string_view text) {
  std::vector<std::string> lines;
  bool changed = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // With no newline left, nl is npos and substr takes the whole remainder; the next line then
    // empties rest, which ends the loop.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Drops the carriage return of a CRLF ending, so that rewritten text has plain newlines
    // throughout.
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    std::size_t indent = 0;
    while (indent < line.size() && is_space(static_cast<unsigned char>(line[indent]))) ++indent;
    const std::string_view body = line.substr(indent);
    // Matches the mapping form, where the key is the first thing after the indent. A commented-out
    // line or a list entry such as "- PENPOT_FLAGS=..." is copied unchanged.
    if (!body.starts_with("PENPOT_FLAGS:")) {
      lines.emplace_back(line);
      continue;
    }
    changed = true;
    // 13 is the length of "PENPOT_FLAGS:".
    std::string_view value = trim(body.substr(13));
    std::string quote;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      // The quotes are remembered and taken off so that they do not stick to the first and last
      // flag and spoil the comparison below; the same kind is put back around the joined list. An
      // unquoted value leaves quote empty and stays unquoted.
      quote = std::string(1, value.front());
      while (!value.empty() && value.front() == quote[0]) value.remove_prefix(1);
      while (!value.empty() && value.back() == quote[0]) value.remove_suffix(1);
    }
    std::vector<std::string> flags;
    std::size_t at = 0;
    // Splits on runs of whitespace. The end > at test keeps trailing blanks from producing an
    // empty flag.
    while (at < value.size()) {
      while (at < value.size() && is_space(static_cast<unsigned char>(value[at]))) ++at;
      std::size_t end = at;
      while (end < value.size() && !is_space(static_cast<unsigned char>(value[end]))) ++end;
      if (end > at) flags.emplace_back(value.substr(at, end - at));
      at = end;
    }
    // Existing flags keep their place and are not duplicated, so running this over its own output
    // adds nothing. The comparison is of whole words: "disable-cors" does not count as
    // "enable-cors", which is still appended.
    for (const char* f : kNeededFlags)
      if (std::find(flags.begin(), flags.end(), f) == flags.end()) flags.emplace_back(f);
    std::string joined;
    for (const auto& f : flags) joined += (joined.empty() ? "" : " ") + f;
    lines.push_back(std::string(line.substr(0, indent)) + "PENPOT_FLAGS: " + quote + joined + quote);
  }
  // Without a flags line the input is returned byte for byte, CRLF endings and final newline
  // included.
  if (!changed) return std::string(text);
  std::string out;
  // Newlines go between lines, not after the last, so a rewritten text loses its final newline:
  // "a\nb\n" was split into "a" and "b" and joins to "a\nb".
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Prepares files and images but starts no container; start() does that. Docker is checked first so
// that a machine without it is left with no folder or compose file.
Result<services::ServiceStatus> install() {
  if (!containers::docker_available()) return fail(kDockerNotUsable);
  std::error_code ec;
  if (!fs::is_directory(home_dir(), ec))
    if (auto made = paths::create_dirs(home_dir(), true); !made) return std::unexpected(made.error());
  std::string compose;
  // A variable that is set but blank counts as unset and falls through to the built-in file.
  if (auto url = env::raw("REZ_PENPOT_COMPOSE_URL"); url && !trim(*url).empty()) {
    auto got = fetch_compose(std::string(trim(*url)));
    if (!got) return std::unexpected(got.error());
    compose = std::move(*got);
  } else {
    compose = builtin_compose();
  }
  // Has to come before the pull, which reads the image names from this file. The file stays in
  // place when the pull fails.
  if (auto w = services::write_service_file(home_dir(), compose_path(), with_needed_flags(compose)); !w)
    return std::unexpected(w.error());
  // 900 seconds, a quarter of an hour, because the images may all have to be downloaded.
  auto pulled = containers::compose(kProject, compose_path(), {"pull"}, home_dir(), std::chrono::seconds(900));
  if (!pulled) return std::unexpected(pulled.error());
  if (!pulled->success) return fail("docker compose pull failed: " + containers::first_nonempty_line(pulled->output));
  // Loaded and then changed in one field, so a reinstall keeps the port and the profile ids
  // already cached.
  PenpotState st = load_state();
  st.installed_at = time::now_rfc3339();
  if (auto w = save_state(st); !w) return std::unexpected(w.error());
  return service_status();
}

Result<services::ServiceStatus> start() {
  if (!compose_file_exists()) return fail("Penpot is not installed yet. Install it first.");
  auto st = compose_step({"up", "-d"}, std::chrono::seconds(180), "up");
  if (!st) return st;
  // "up -d" returns once the containers are started, before the server inside necessarily accepts
  // connections. The pause gives it a moment, and the status is then probed again; the one
  // compose_step() returned serves just to detect failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return service_status();
}

Result<services::ServiceStatus> stop() {
  // With nothing installed there is nothing to stop, so this reports the status instead of an
  // error.
  if (!compose_file_exists()) return service_status();
  // "down" removes the containers but, without a volumes option, keeps the named volumes, so
  // database and assets are there at the next start.
  return compose_step({"down"}, std::chrono::seconds(60), "down");
}

Result<std::string> logs(std::size_t lines) {
  // No install gives empty text, not an error.
  if (!compose_file_exists()) return std::string();
  return containers::compose_logs(kProject, compose_path(), home_dir(), lines);
}

// Has no error path: each probe ends up as a field. "installed" means that the compose file exists
// and says nothing about images or containers.
services::ServiceStatus service_status() {
  services::ServiceStatus st;
  st.id = "penpot";
  st.name = "Penpot";
  const std::string base = base_url();
  st.public_uri = base;
  st.browse_uri = base;
  st.port = load_state().port.value_or(9001);
  st.docker_available = containers::docker_available();
  st.installed = compose_file_exists();
  st.reachable = containers::tcp_reachable(base, std::chrono::seconds(3));
  // Compose is asked only if the address does not answer. A container that is up but not yet
  // listening thus counts as running, and so does any server that answers at PENPOT_URL, whether
  // or not compose started it.
  st.running = st.reachable || containers::compose_running(kProject);
  st.managed = true;
  return st;
}

services::Arm arm() {
  // The functions are matched by position, so their order must follow the type that single_arm()
  // takes.
  return services::single_arm({&service_status, &install, &start, &stop, &logs, &compose_file_exists});
}

// Three outcomes: an error, success holding nothing (no token stored), and success holding a
// token. Callers must test both layers.
Result<std::optional<std::string>> access_token() {
  if (auto entry = vault::find_entry(std::nullopt, "penpot", "access_token")) {
    auto value = vault::reveal_value(*entry);
    if (!value) return std::unexpected(value.error());
    // The vault's copy wins. A plain copy still in the state file is cleared here on a best-effort
    // basis: the token is already in hand, so a failed save does not fail the call, and the next
    // call tries again.
    PenpotState st = load_state();
    if (st.access_token) {
      st.access_token.reset();
      (void)save_state(st);
    }
    return std::optional<std::string>(std::move(*value));
  }
  PenpotState st = load_state();
  if (!st.access_token) return std::optional<std::string>();
  std::string token = *st.access_token;
  // Stored in the vault before the plain copy is erased, so a failure here leaves the token where
  // it was. If the save further down fails, the vault already holds it and the next call takes the
  // branch above.
  if (auto put = vault::put_secret(std::nullopt, "penpot", "access_token", token); !put)
    return std::unexpected(put.error());
  st.access_token.reset();
  if (auto w = save_state(st); !w) return std::unexpected(w.error());
  return std::optional<std::string>(std::move(token));
}

Status clear_token() {
  // remove_entry() hands back a reason on failure and nothing on success, hence the
  // inverted-looking test.
  if (auto entry = vault::find_entry(std::nullopt, "penpot", "access_token"))
    if (auto why = vault::remove_entry(*entry)) return fail(*why);
  // The plain copy has to go too, or the next access_token() would move it back into the vault.
  PenpotState st = load_state();
  if (st.access_token) {
    st.access_token.reset();
    return save_state(st);
  }
  return {};
}

json::Value config_status() {
  const PenpotState st = load_state();
  // Checks for presence without revealing the secret or moving a plain copy, so asking for the
  // report changes nothing. Either place counts as configured.
  const bool held = vault::find_entry(std::nullopt, "penpot", "access_token").has_value() || st.access_token.has_value();
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
  return json::Value(json::Object{{"configured", held},
                                  {"baseUrl", base_url()},
                                  {"profileEmail", text_or_null(st.profile_email)},
                                  {"profileId", text_or_null(st.profile_id)},
                                  {"defaultTeamId", text_or_null(st.default_team_id)},
                                  {"defaultProjectId", text_or_null(st.default_project_id)},
                                  {"hasAccessToken", held}});
}

// --- the RPC client ---------------------------------------------------------

json::Value decode_transit(const json::Value& v) {
  // Strings lose a "~u" or "~:" mark, so "~:name" becomes "name". Strings with a mark not handled
  // here, and those too short to carry one, come back unchanged.
  if (const std::string* s = v.get_string()) {
    if (s->size() < 2) return v;
    if (s->starts_with("~u") || s->starts_with("~:")) return json::Value(s->substr(2));
    if (s->starts_with("~m")) {
      std::string_view digits = std::string_view(*s).substr(2);
      // std::from_chars does not accept a leading plus sign, so it is taken off first.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The number counts only if the parse used up every character: "~m1700000000000" becomes the
      // integer 1700000000000, while "~m12x" or a value beyond 64 bits is returned as the original
      // string.
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
          !(digits.front() == '-' && digits.size() == 1))
        return json::Value(static_cast<long long>(n));
      return v;
    }
    return v;
  }
  const json::Array* a = v.get_array();
  // Numbers, booleans, null and plain JSON objects pass through as they are.
  if (!a) return v;
  // Transit writes a map as an array that starts with "^ " and then alternates keys and values:
  // ["^ ", "~:id", "~uabc"] becomes {"id": "abc"}.
  if (!a->empty() && (*a)[0] == json::Value("^ ")) {
    json::Object out;
    // Starts after the marker and steps by pairs; i + 1 < size leaves out a last key that has no
    // value.
    for (std::size_t i = 1; i + 1 < a->size(); i += 2) {
      const json::Value& k = (*a)[i];
      std::string key;
      // Object keys must be strings, so a key of another type is turned into its JSON text, for
      // example 7 into "7".
      if (const std::string* ks = k.get_string())
        key = ks->size() >= 2 && ks->starts_with("~:") ? ks->substr(2) : *ks;
      else
        key = json::write(k);
      out.set(std::move(key), decode_transit((*a)[i + 1]));
    }
    return json::Value(std::move(out));
  }
  if (a->size() == 2 && (*a)[0] == json::Value("~#set")) return (*a)[1];
  json::Array out;
  out.reserve(a->size());
  for (const auto& e : *a) out.push_back(decode_transit(e));
  return json::Value(std::move(out));
}

Result<json::Value> rpc_post(std::string_view command, const json::Value& body, const std::optional<std::string>& token,
                             const std::optional<std::string>& cookie) {
  const std::string cmd(command);
  const std::string url = base_url() + "/api/rpc/command/" + cmd;
  // Checked before anything is sent, and only when a token or cookie is given. A caller that puts
  // a password in the body without either must check the destination itself, as register_profile()
  // does.
  if ((token || cookie) && !may_carry_credentials(url))
    return fail("penpot RPC " + cmd + ": " + base_url() +
                " is not https, and plain http is only for this machine — the access token is not sent there");
  std::vector<std::pair<std::string, std::string>> credentials;
  // The token takes precedence; a cookie passed along with it is not sent.
  if (token)
    credentials.emplace_back("Authorization", "Token " + *token);
  else if (cookie)
    credentials.emplace_back("Cookie", *cookie);
  auto got = post_command(cmd, body, std::move(credentials));
  if (!got) return fail("penpot RPC " + cmd + ": " + got.error());
  // The answer's text is quoted because it may explain the refusal, cut to 400 bytes to keep the
  // message readable.
  if (got->status < 200 || got->status > 299)
    return fail("penpot RPC " + cmd + " failed: " + status_words(*got) + " " + utf8_prefix(got->body, 400));
  auto parsed = json::parse(got->body);
  if (!parsed) return fail("penpot RPC " + cmd + ": bad JSON: " + parsed.error().text());
  return decode_transit(*parsed);
}

Result<json::Value> rpc(std::string_view command, const json::Value& body) {
  // Tests the two layers in turn: a vault or state failure is passed on as it is, while a missing
  // token becomes the advice to run setup.
  auto token = access_token();
  if (!token) return std::unexpected(token.error());
  if (!*token) return fail(kNotConfigured);
  return rpc_post(command, body, *token, std::nullopt);
}

Result<json::Value> get_teams() { return rpc("get-teams", json::Value(json::Object{})); }
Result<json::Value> get_all_projects() { return rpc("get-all-projects", json::Value(json::Object{})); }
Result<json::Value> get_project_files(const std::string& project_id) {
  return rpc("get-project-files", json::Value(json::Object{{"project-id", project_id}}));
}
Result<json::Value> get_file(const std::string& file_id) {
  return rpc("get-file", json::Value(json::Object{{"id", file_id}}));
}

// Filled in by setup() from the signed-in profile. It stays empty if that profile carried no such
// id.
Result<std::string> default_project_id() {
  auto id = load_state().default_project_id;
  if (!id) return fail("no projectId given and no default cached — run setup first");
  return *id;
}

Result<json::Value> create_file(const std::string& name, const std::optional<std::string>& project_id) {
  std::string project;
  // A given project is used without looking at the cache, so this works even when no default was
  // stored.
  if (project_id) {
    project = *project_id;
  } else {
    auto d = default_project_id();
    if (!d) return std::unexpected(d.error());
    project = std::move(*d);
  }
  return rpc("create-file", json::Value(json::Object{{"name", name}, {"project-id", project}}));
}

Result<json::Value> rename_file(const std::string& file_id, const std::string& name) {
  return rpc("rename-file", json::Value(json::Object{{"id", file_id}, {"name", name}}));
}

Status delete_file(const std::string& file_id) {
  // The answer's content is dropped; success here means a 2xx status and a body that parsed as
  // JSON.
  auto r = rpc("delete-file", json::Value(json::Object{{"id", file_id}}));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Does not go through rpc_post(), because the answer is an event stream and not one JSON document,
// and an Accept header is needed. The credential check is therefore repeated here.
Result<json::Value> export_file(const std::string& file_id, const std::optional<std::string>& name,
                                bool include_libraries, bool embed_assets) {
  auto token = access_token();
  if (!token) return std::unexpected(token.error());
  if (!*token) return fail("Penpot is not configured yet. Run setup first.");
  const std::string url = base_url() + "/api/rpc/command/export-binfile";
  if (!may_carry_credentials(url))
    return fail("penpot export-binfile: " + base_url() +
                " is not https, and plain http is only for this machine — the access token is not sent there");
  auto got = post_command("export-binfile",
                          json::Value(json::Object{{"file-id", file_id},
                                                   {"name", name.value_or("exported")},
                                                   {"include-libraries", include_libraries},
                                                   {"embed-assets", embed_assets}}),
                          {{"Authorization", "Token " + **token}, {"Accept", "text/event-stream"}});
  if (!got) return fail("penpot export-binfile: " + got.error());
  if (got->status < 200 || got->status > 299) return fail("export-binfile failed: " + status_words(*got));
  const std::string& text = got->body;
  // Earlier events are skipped; the search for "data:" starts at the end event so that their data
  // is not picked up.
  const std::size_t end = text.find("event: end");
  if (end == std::string::npos) return fail("export-binfile: no `end` event in the stream");
  const std::size_t data = text.find("data:", end);
  if (data == std::string::npos) return fail("export-binfile: `end` event has no data");
  const std::size_t nl = text.find('\n', data);
  // data + 5 steps over "data:". For "event: end\ndata: [1]\n", data is 11 and nl is 20, so 4
  // characters are taken from 16, " [1]", and trimmed to "[1]". The trim also removes a carriage
  // return before the newline. The view points into got->body, which stays alive until the parse
  // is done.
  const std::string_view line =
      trim(std::string_view(text).substr(data + 5, nl == std::string::npos ? std::string::npos : nl - data - 5));
  auto parsed = json::parse(line);
  if (!parsed) return fail("export-binfile: parsing end event: " + parsed.error().text());
  const json::Value decoded = decode_transit(*parsed);
  const json::Value* uri = decoded.is_object() ? decoded.find("uri") : nullptr;
  if (!uri || !uri->is_string()) return fail("export-binfile: end event missing uri");
  return json::Value(json::Object{{"uri", uri->as_string()}});
}

Result<json::Value> deep_link(const std::string& file_id) {
  // Built from cached ids with no request to the server, so the file id is not verified, and the
  // link assumes that the file lies in the default project.
  const PenpotState st = load_state();
  if (!st.default_team_id) return fail("no default team cached — run setup first");
  auto project = default_project_id();
  if (!project) return std::unexpected(project.error());
  return json::Value(json::Object{
      {"url", base_url() + "/#/workspace/" + *st.default_team_id + "/" + *project + "?file-id=" + file_id},
      {"fileId", file_id}});
}

// --- sign-in ---------------------------------------------------------------

namespace {

// A password or login goes over plain http only to this machine.
Status check_destination(const std::string& url, const std::string& what) {
  if (may_carry_credentials(url)) return {};
  return fail("penpot " + what + ": " + base_url() +
              " is not https, and plain http is only for this machine — the password is not sent there");
}

std::optional<std::string> login_cookie(const daemon::HttpAnswer& a) {
  // The first set-cookie header decides. The comparison is with the lowercase name, so it relies
  // on the client delivering header names in lowercase.
  for (const auto& [name, value] : a.headers) {
    if (name != "set-cookie") continue;
    // The value goes back out inside a Cookie header, so one with control or non-ASCII characters
    // is refused; a line break there could start another header.
    for (const char c : value)
      if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
    // Keeps the name=value pair and drops the attributes: "session=abc; Path=/; HttpOnly" gives
    // "session=abc". With no semicolon, find returns npos and the whole value is kept.
    return value.substr(0, value.find(';'));
  }
  return std::nullopt;
}

// A value that is not an object, a missing key and a non-string member all give nothing, so
// callers handle a single "absent" case.
std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// Six random bytes become twelve lowercase hex digits, high half first: 0xA3 adds "a3".
Result<std::string> random_suffix() {
  std::uint8_t bytes[6];
  if (!random::random_bytes(bytes)) return fail("could not read the system's random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

// Calls post_command() directly because the session cookie is in the response headers, which
// rpc_post() does not return. That makes the destination check here necessary before the password
// is sent.
Result<Login> login(const std::string& email, const std::string& password) {
  const std::string url = base_url() + "/api/rpc/command/login-with-password";
  if (auto ok = check_destination(url, "login"); !ok) return std::unexpected(ok.error());
  auto got = post_command("login-with-password", json::Value(json::Object{{"email", email}, {"password", password}}), {});
  if (!got) return fail("penpot login: " + got.error());
  if (got->status < 200 || got->status > 299) return fail("penpot login failed: " + status_words(*got));
  Login out;
  // A missing or refused cookie is not an error at this point; the login still succeeds with the
  // cookie empty.
  out.cookie = login_cookie(*got);
  auto parsed = json::parse(got->body);
  if (!parsed) return fail(parsed.error().text());
  out.profile = decode_transit(*parsed);
  return out;
}

// Each call asks the server for a new token. With no cookie, rpc_post() sends the request without
// credentials.
Result<std::string> create_access_token(const std::optional<std::string>& cookie) {
  auto got = rpc_post("create-access-token",
                      json::Value(json::Object{{"name", "rez-mcp"}, {"perms", json::Array{"read", "write"}}}),
                      std::nullopt, cookie);
  if (!got) return std::unexpected(got.error());
  auto token = text_member(*got, "token");
  if (!token) return fail("penpot create-access-token returned no token");
  return *token;
}

Result<json::Value> setup(const std::string& email, const std::string& password) {
  auto in = login(email, password);
  if (!in) return std::unexpected(in.error());
  // Loading first keeps the port and install time. The four profile fields are all overwritten,
  // with nothing where the answer lacks one, so ids of an earlier account do not mix with the new
  // ones.
  PenpotState st = load_state();
  st.profile_id = text_member(in->profile, "id");
  st.profile_email = text_member(in->profile, "email");
  st.default_team_id = text_member(in->profile, "default-team-id");
  st.default_project_id = text_member(in->profile, "default-project-id");
  // Saved before the token is requested: if a later step fails, the new ids are already cached
  // while the vault keeps whatever token it held before.
  if (auto w = save_state(st); !w) return std::unexpected(w.error());
  auto token = create_access_token(in->cookie);
  if (!token) return std::unexpected(token.error());
  if (auto put = vault::put_secret(std::nullopt, "penpot", "access_token", *token); !put)
    return std::unexpected(put.error());
  return config_status();
}

Result<std::string> login_and_create_token(const std::string& email, const std::string& password) {
  auto in = login(email, password);
  if (!in) return std::unexpected(in.error());
  return create_access_token(in->cookie);
}

Status register_profile(const std::string& email, const std::string& password, const std::string& fullname) {
  const std::string url = base_url() + "/api/rpc/command/register-profile";
  // The password travels in the body of the prepare request, which rpc_post() would let through
  // unchecked because it gets no token or cookie. Both requests go to the same base URL, so one
  // check covers them.
  if (auto ok = check_destination(url, "register-profile"); !ok) return ok;
  // Registration takes two steps: the server first turns the details into a token, and the second
  // command sends that token alone to create the account.
  auto prepared = rpc_post("prepare-register-profile",
                           json::Value(json::Object{{"fullname", fullname}, {"email", email}, {"password", password}}),
                           std::nullopt, std::nullopt);
  if (!prepared) return std::unexpected(prepared.error());
  auto token = text_member(*prepared, "token");
  if (!token) return fail("penpot prepare-register-profile returned no token");
  // Uses post_command() so that only the status decides; the body of a successful answer is not
  // parsed.
  auto got = post_command("register-profile", json::Value(json::Object{{"token", *token}}), {});
  if (!got) return fail("penpot register-profile: " + got.error());
  if (got->status < 200 || got->status > 299)
    return fail("penpot register-profile failed: " + status_words(*got) + " " + utf8_prefix(got->body, 400));
  return {};
}

Result<json::Value> provision_test_account(const std::optional<std::string>& email,
                                           const std::optional<std::string>& password,
                                           const std::optional<std::string>& fullname) {
  // Drawn even if all three values are given, so a failing random source stops the call before any
  // account is made. One suffix in address, password and name lets them be matched up: suffix
  // 0a1b2c3d4e5f gives the name "REZ Test Account 0a1b2c3d4e5f".
  auto drawn = random_suffix();
  if (!drawn) return std::unexpected(drawn.error());
  const std::string suffix = std::move(*drawn);
  const std::string address = email.value_or("rez-test-" + suffix + "@example.com");
  std::string secret = password.value_or("RezTest1-" + suffix + "!");
  const std::string name = fullname.value_or("REZ Test Account " + suffix);
  auto registered = register_profile(address, secret, name);
  if (!registered) return std::unexpected(registered.error());
  auto configured = setup(address, secret);
  // Placed before the result is checked, so the password buffer is zeroed after a failed setup
  // too.
  std::fill(secret.begin(), secret.end(), '\0');
  if (!configured) return std::unexpected(configured.error());
  // setup() returns the configuration report without the vault entry's id, so the entry it just
  // stored is looked up again.
  auto entry = vault::find_entry(std::nullopt, "penpot", "access_token");
  if (!entry) return fail("penpot: setup succeeded but no vault entry was found for the new token");
  return json::Value(json::Object{{"entryId", entry->id}, {"email", address}});
}

}  // namespace rez::penpot

REZ_JSON_RECORD(rez::penpot::PenpotState);

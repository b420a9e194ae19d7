/*
 * Runs a self-hosted Convex backend and dashboard as a Docker Compose project and reports on it.
 * Installing writes a `.env` and a compose file under `home()`, pulls the images and then records
 * the install in `state.json`; starting brings the containers up, waits until the backend names
 * itself and mints an admin key. Later calls rebuild ports, names and storage mode from those
 * files through `runtime_config`, the `.env` ahead of the state file. Before a deployment is
 * reported as running, its instance name is compared with the recorded one. The admin key is
 * shared process-wide in a cache behind a mutex.
 */
#include "local/convex/convex.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "secrets/vault/local_file.hpp"
#include "service/daemon/http_client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/containers/containers.hpp"

namespace rez::convex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDockerNotUsable = "Docker is not installed or not usable. Install/start Docker, then retry.";
constexpr const char* kDefaultProject = "rez-convex";
// Pinned: an unpinned tag would change what a reinstall runs.
constexpr const char* kBackendImage = "ghcr.io/get-convex/convex-backend:c1a7ac393888d743e704de56cf569a154b4526d4";
constexpr const char* kDashboardImage = "ghcr.io/get-convex/convex-dashboard:c1a7ac393888d743e704de56cf569a154b4526d4";

// The result is a view into the argument, so the text behind it must outlive it. The casts matter
// because `isspace` is undefined for negative `char` values.
std::string_view trim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// The variable trimmed; a blank one counts as unset.
std::optional<std::string> setting(const char* name) {
  auto v = env::raw(name);
  if (!v) return std::nullopt;
  const auto t = trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A missing file and one that can't be read both come back as empty text; callers such as
// `runtime_config` take empty to mean that there is no `.env`.
std::string read_text(const fs::path& p) {
  auto t = json_file::read_text(p);
  return t && *t ? **t : std::string();
}

// The `error_code` overload makes a failed lookup false instead of an exception.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Status write_private(const fs::path& path, std::string_view bytes) {
  return services::write_service_file(home(), path, bytes);
}

std::string local_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string compose_document() {
  return std::string(
             "# Written by REZ: the self-hosted Convex backend and its dashboard.\n"
             "services:\n"
             "  backend:\n"
             "    # BIND_PREFIX is \"127.0.0.1:\" when loopback only was asked, empty (every interface) otherwise;\n"
             "    # MEM_LIMIT is the memory setting, 0 (no limit) when none is set.\n"
             "    image: ") +
         backend_image() +
         "\n"
         "    stop_grace_period: 10s\n"
         "    stop_signal: SIGINT\n"
         "    mem_limit: \"${MEM_LIMIT:-0}\"\n"
         "    ports:\n"
         "      - \"${BIND_PREFIX:-}${PORT:-3210}:3210\"\n"
         "      - \"${BIND_PREFIX:-}${SITE_PROXY_PORT:-3211}:3211\"\n"
         "    volumes:\n"
         "      - data:/convex/data\n"
         "    extra_hosts:\n"
         "      - \"host.docker.internal:host-gateway\"\n"
         "    environment:\n"
         "      - INSTANCE_NAME=${INSTANCE_NAME:-rez-convex}\n"
         "      - INSTANCE_SECRET=${INSTANCE_SECRET}\n"
         "      - CONVEX_CLOUD_ORIGIN=${CONVEX_CLOUD_ORIGIN:-http://127.0.0.1:3210}\n"
         "      - CONVEX_SITE_ORIGIN=${CONVEX_SITE_ORIGIN:-http://127.0.0.1:3211}\n"
         "      - POSTGRES_URL=${POSTGRES_URL:-}\n"
         "      - DO_NOT_REQUIRE_SSL=${DO_NOT_REQUIRE_SSL:-}\n"
         "      - DISABLE_BEACON=true\n"
         "      - REDACT_LOGS_TO_CLIENT=true\n"
         "      - RUST_LOG=${RUST_LOG:-info}\n"
         "    healthcheck:\n"
         "      test: curl -f http://localhost:3210/version\n"
         "      interval: 5s\n"
         "      start_period: 10s\n"
         "  dashboard:\n"
         "    image: " +
         dashboard_image() +
         "\n"
         "    mem_limit: \"${MEM_LIMIT:-0}\"\n"
         "    ports:\n"
         "      - \"${BIND_PREFIX:-}${DASHBOARD_PORT:-6791}:6791\"\n"
         "    environment:\n"
         "      - NEXT_PUBLIC_DEPLOYMENT_URL=${NEXT_PUBLIC_DEPLOYMENT_URL:-http://127.0.0.1:3210}\n"
         "      - NEXT_PUBLIC_LOAD_MONACO_INTERNALLY=true\n"
         "    depends_on:\n"
         "      backend:\n"
         "        condition: service_healthy\n"
         "volumes:\n"
         "  data:\n";
}

// False covers more than an absent volume: no container runtime, a run that failed and an inspect
// past ten seconds give it as well. `install` checks that Docker answers before it relies on this.
bool volume_exists(const std::string& volume) {
  auto program = containers::find_runtime();
  if (!program) return false;
  auto out = containers::run_timed(*program, {"volume", "inspect", volume}, std::nullopt, std::chrono::seconds(10));
  return out && out->success;
}

// Writes the whole `.env` anew from the process environment; the secret and project are handed in,
// so the caller decides whether they are kept from an earlier install. The keys written here are
// the ones `runtime_config` and the compose document read, so a renamed key must change in all
// three places.
Status write_env(const std::string& secret, const std::string& project) {
  const std::uint16_t port = services::port_from("REZ_CONVEX_PORT", 3210);
  const std::uint16_t site = services::port_from("REZ_CONVEX_SITE_PORT", 3211);
  const std::uint16_t dash = services::port_from("REZ_CONVEX_DASHBOARD_PORT", 6791);
  std::string instance = project;
  // An instance name may hold no underscore, since `probe_instance_name` takes lowercase letters,
  // digits and '-' alone. Project `my_app` therefore boots as instance `my-app`; with the
  // underscore kept, the probe would never recognise it.
  std::replace(instance.begin(), instance.end(), '_', '-');
  std::string env =
      "# Written by REZ. This file is what the Convex stack actually booted with:\n"
      "# REZ reads the ports, instance name and storage mode back from here, not\n"
      "# from its own environment. INSTANCE_SECRET is mirrored into the vault\n"
      "# (service 'convex').\n";
  env += "COMPOSE_PROJECT_NAME=" + project + "\n";
  env += "INSTANCE_NAME=" + instance + "\n";
  env += "INSTANCE_SECRET=" + secret + "\n";
  env += "PORT=" + std::to_string(port) + "\n";
  env += "SITE_PROXY_PORT=" + std::to_string(site) + "\n";
  env += "DASHBOARD_PORT=" + std::to_string(dash) + "\n";
  env += "CONVEX_CLOUD_ORIGIN=" + local_url(port) + "\n";
  env += "CONVEX_SITE_ORIGIN=" + local_url(site) + "\n";
  env += "NEXT_PUBLIC_DEPLOYMENT_URL=" + local_url(port) + "\n";
  // An error from either setting would just leave its line out here, which is why `install` checks
  // both before it calls this. An unset one leaves the line out too, and the compose document's
  // default applies.
  if (auto b = bind_prefix(); b && *b) env += "BIND_PREFIX=" + **b + "\n";
  if (auto m = memory_limit(); m && *m) env += "MEM_LIMIT=" + **m + "\n";
  // `runtime_config` takes the presence of `POSTGRES_URL` as the sign of Postgres storage, so the
  // line is written only for a URL that isn't blank.
  if (auto pg = env::raw("REZ_CONVEX_POSTGRES_URL"); pg && !trim(*pg).empty()) {
    env += "POSTGRES_URL=" + *pg + "\n";
    env += "DO_NOT_REQUIRE_SSL=1\n";
  }
  return write_private(env_path(), env);
}

}  // namespace

// One GET over a plain socket, with no redirects followed. Any status that can be read counts as
// success, so callers must look at `status` themselves; errors are for a bad URL, a failed
// connection or an answer without a status line. `seconds` limits the connection and the reading
// separately, and the name lookup is under neither limit.
Result<ProbeResponse> http_get(const std::string& base, const std::string& path,
                               const std::vector<std::pair<std::string, std::string>>& headers, int seconds) {
  if (!base.starts_with("http://")) return fail("not a probeable http:// url: " + base);
  std::string authority = base.substr(7, base.find('/', 7) == std::string::npos ? std::string::npos : base.find('/', 7) - 7);
  if (authority.empty()) return fail("not a probeable http:// url: " + base);
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  std::string host = authority, port = "80";
  std::string connect_to = authority;
  // A colon inside brackets belongs to an IPv6 address and doesn't start a port. `[::1]:3210`
  // splits into `[::1]` and `3210`, while `[::1]` alone has its last colon before the bracket and
  // gets port 80.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    connect_to += ":80";
  }
  // The brackets are URL syntax; `getaddrinfo` wants the bare address, `::1` for `[::1]`. The Host
  // header keeps them through `connect_to`.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) return fail(gai_strerror(rc));
  if (!found) return fail("no address for " + authority);
  // Non-blocking, so that a silent peer can't hold `connect` for longer than the `poll` below
  // allows. Only the first address found is tried.
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(found);
    return fail(std::strerror(errno));
  }
  int rc = connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  // From here on the descriptor is open, and each early return has to go through this helper to
  // close it.
  const auto close_with = [fd](std::string why) {
    close(fd);
    return fail(std::move(why));
  };
  if (rc != 0 && errno != EINPROGRESS) return close_with(std::strerror(errno));
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, seconds * 1000) != 1) return close_with("connection timed out");
  // A socket turns writable when its connection fails as well as when it succeeds, so `SO_ERROR`
  // has to be read to tell the two apart.
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return close_with(std::strerror(err));
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + connect_to +
                        "\r\nAccept: text/plain\r\nConnection: close\r\nUser-Agent: rez-zevireru\r\n";
  for (const auto& [name, value] : headers) {
    // A header's own line only: a line break would start another.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return close_with("a header of the request holds a line break");
    request += name + ": " + value + "\r\n";
  }
  request += "\r\n";
  // `MSG_NOSIGNAL` turns a connection the peer has closed into an error return instead of a
  // SIGPIPE that would end the process. A partial send is treated as a failure, not continued.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return close_with("could not send the request");
  std::string got;
  // One deadline for the whole answer: the time left is worked out again before each `poll`, so a
  // peer that sends a byte now and then can't stretch the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  // The size is checked before each read of at most 4096 bytes, so the text can end slightly over
  // the limit, at 65535 + 4096 = 69631 bytes at most. A timeout, an error and the peer's close all
  // just end the loop, and what has arrived is still parsed.
  while (got.size() <= 65535) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd r{fd, POLLIN, 0};
    if (poll(&r, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  const std::size_t split = got.find("\r\n\r\n");
  ProbeResponse a;
  // Without a blank line `split` is `npos`, so everything received counts as head and the body
  // stays empty.
  const std::string head = got.substr(0, split);
  if (split != std::string::npos) a.body = got.substr(split + 4);
  const std::string first = head.substr(0, head.find("\r\n"));
  const std::size_t sp = first.find(' ');
  // `HTTP/1.1 200 OK` has its first space at 8, so the three characters from 9 are `200`. The port
  // parser serves here as a number parser; nothing received, or no number there, ends in the error
  // below.
  auto code = sp == std::string::npos ? std::nullopt : services::port_text(first.substr(sp + 1, 3));
  if (!code) return fail("no HTTP status line");
  a.status = *code;
  // Starts at the newline that ends the status line, so the first line looked at is the first
  // header. The search stops at the first Content-Type; its value is lowercased because callers
  // compare it with lowercase text.
  std::size_t at = head.find('\n');
  while (at != std::string::npos) {
    const std::size_t next = head.find('\n', at + 1);
    std::string line = head.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t c = line.find(':');
    std::string name = line.substr(0, c);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (c != std::string::npos && name == "content-type") {
      a.content_type = std::string(trim(line.substr(c + 1)));
      std::transform(a.content_type.begin(), a.content_type.end(), a.content_type.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      break;
    }
    at = next;
  }
  return a;
}

namespace {

std::string conflict_sentence(std::uint16_t port, const std::string& other, const std::string& ours) {
  return "Port " + std::to_string(port) + " is answering as Convex deployment '" + other + "', not this one ('" + ours +
         "'). Another Convex (a hand-run container, or another project's) holds the port — stop it, or install REZ's "
         "with REZ_CONVEX_PORT set to a free one.";
}

}  // namespace

const json::Record<ConvexInstance>& ConvexInstance::json_record() {
  using S = ConvexInstance;
  // Built once, on the first call. The quoted names are the keys in `state.json`, so renaming one
  // would leave the values in files already on disk unread.
  static const auto r = json::record<S>(
      "ConvexInstance", json::field("instanceName", &S::instance_name).defaulted(),
      json::field("project", &S::project).defaulted(), json::field("port", &S::port).defaulted(),
      json::field("sitePort", &S::site_port).defaulted(), json::field("dashboardPort", &S::dashboard_port).defaulted(),
      json::field("storage", &S::storage).defaulted(), json::field("installedAt", &S::installed_at).defaulted(),
      json::field("adminKeyAt", &S::admin_key_at).defaulted());
  return r;
}

fs::path home() { return services::service_home("REZ_CONVEX_HOME", "convex"); }
fs::path env_path() { return home() / ".env"; }
fs::path compose_path() { return home() / "docker-compose.yaml"; }
fs::path state_path() { return home() / "state.json"; }

// A missing or unparsable state file gives a default record, which has no `installed_at` and so
// counts as not installed.
ConvexInstance read_state() {
  auto s = json::read<ConvexInstance>(read_text(state_path()));
  return s ? std::move(*s) : ConvexInstance{};
}
Status write_state(const ConvexInstance& s) { return write_private(state_path(), json::to_json_pretty(s) + "\n"); }
bool installed() { return read_state().installed_at.has_value(); }

std::string backend_image() { return setting("REZ_CONVEX_BACKEND_IMAGE").value_or(kBackendImage); }
std::string dashboard_image() { return setting("REZ_CONVEX_DASHBOARD_IMAGE").value_or(kDashboardImage); }

// One to 40 characters, the first a lowercase letter or digit, the rest also '_' or '-':
// `rez-convex` passes, `-x` and `Rez` don't. The empty check has to come first, since the code
// below reads `n[0]` and starts at `begin() + 1`.
bool is_project_name(std::string_view n) {
  if (n.empty() || n.size() > 40) return false;
  auto ok = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!first && (c == '_' || c == '-'));
  };
  if (!ok(n[0], true)) return false;
  return std::all_of(n.begin() + 1, n.end(), [&](char c) { return ok(c, false); });
}

Result<std::optional<std::string>> bind_prefix() {
  auto v = setting("REZ_CONVEX_BIND");
  if (!v) return std::optional<std::string>();
  if (*v == "127.0.0.1") return std::optional<std::string>("127.0.0.1:");
  return fail("REZ_CONVEX_BIND '" + *v +
              "' is not understood: the only value is 127.0.0.1 (loopback only); unset it for every interface.");
}

// Lowercases the value and takes at most one unit letter off its end to check the number: `512M`
// gives `512m` and a bare `512` passes, while `2gg`, `g` and `0g` are refused. The text returned
// keeps its unit.
Result<std::optional<std::string>> memory_limit() {
  auto v = setting("REZ_CONVEX_MEMORY");
  if (!v) return std::optional<std::string>();
  std::string low = *v;
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view digits = low;
  std::size_t units = 0;
  while (!digits.empty() && (digits.back() == 'k' || digits.back() == 'm' || digits.back() == 'g')) {
    digits.remove_suffix(1);
    ++units;
  }
  const bool ok = units <= 1 && !digits.empty() && digits.size() <= 8 &&
                  std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }) &&
                  digits != "0";
  if (!ok) return fail("REZ_CONVEX_MEMORY '" + low + "' is not a memory size: a number with k, m or g (2g, 512m).");
  return std::optional<std::string>(low);
}

// Unset or blank passes, as the default port then applies. Ports below 1024 are refused along with
// text that is no port.
Status check_port_var(const char* variable) {
  auto v = setting(variable);
  if (!v) return {};
  auto p = services::port_text(*v);
  if (!p || *p < 1024)
    return fail(std::string(variable) + " '" + *v +
                "' is not a port (a number from 1024 to 65535); unset it for the default.");
  return {};
}

// Finds the port the stack was set up with, in order: the `.env` line, the port in the state file,
// the fallback, and the process environment last. Changing a variable after an install therefore
// doesn't move the port reported for it.
std::uint16_t booted_port(std::string_view env_text, std::string_view key, const char* variable,
                          std::optional<std::uint16_t> recorded, std::uint16_t fallback) {
  // With nothing installed and a variable that is set but unusable, the answer is 0, so no default
  // port is shown as if it had been accepted.
  if (!recorded && env_text.empty() && setting(variable) && !check_port_var(variable)) return 0;
  if (auto v = services::env_file_value(env_text, key))
    if (auto p = services::port_text(*v)) return *p;
  if (recorded) return *recorded;
  // A `.env` without this line was booted with the compose document's default, whatever the
  // variable says now.
  if (!env_text.empty()) return fallback;
  return services::port_from(variable, fallback);
}

// Reads both files afresh on each call and holds nothing between calls, so a result describes them
// as they were at that moment.
Runtime runtime_config() {
  const std::string text = read_text(env_path());
  const ConvexInstance st = read_state();
  Runtime rt;
  rt.postgres_url = services::env_file_value(text, "POSTGRES_URL");
  // The condition of the `?:` is the whole `||` expression. The recorded storage counts only when
  // there is no `.env`; a `.env` without a Postgres URL means sqlite even if the state file says
  // postgres.
  rt.storage = rt.postgres_url || (text.empty() && st.storage == "postgres") ? "postgres" : "sqlite";
  auto from_env = services::env_file_value(text, "COMPOSE_PROJECT_NAME");
  if (from_env && is_project_name(*from_env))
    rt.project = *from_env;
  else if (st.project && is_project_name(*st.project))
    rt.project = *st.project;
  else
    rt.project = kDefaultProject;
  rt.instance_name = services::env_file_value(text, "INSTANCE_NAME").value_or(st.instance_name.value_or(kDefaultProject));
  rt.port = booted_port(text, "PORT", "REZ_CONVEX_PORT", st.port, 3210);
  rt.site_port = booted_port(text, "SITE_PROXY_PORT", "REZ_CONVEX_SITE_PORT", st.site_port, 3211);
  rt.dashboard_port = booted_port(text, "DASHBOARD_PORT", "REZ_CONVEX_DASHBOARD_PORT", st.dashboard_port, 6791);
  return rt;
}

namespace {
// Returns the name unchecked, so that `resolve_project` can refuse a malformed one while
// `installed_project` passes over it.
std::optional<std::string> recorded_project(const std::string& text, const ConvexInstance& st) {
  if (auto v = services::env_file_value(text, "COMPOSE_PROJECT_NAME")) return v;
  return st.project;
}
}  // namespace

// None means no trace of an install: no `.env` text, no compose file and no install time. With any
// of these but no usable name, the default project is assumed.
std::optional<std::string> installed_project() {
  const std::string text = read_text(env_path());
  const ConvexInstance st = read_state();
  auto named = recorded_project(text, st);
  if (named && is_project_name(*named)) return named;
  if (text.empty() && !is_file(compose_path()) && !st.installed_at) return std::nullopt;
  return std::string(kDefaultProject);
}

// A request may confirm the installed name or pick one for a fresh folder, but can't rename an
// installed project: with `a` installed, asking for `b` is an error, because the containers and
// volume belong to `a`.
Result<std::string> choose_project(const std::optional<std::string>& requested,
                                   const std::optional<std::string>& installed_as) {
  if (!requested) return installed_as.value_or(kDefaultProject);
  if (!is_project_name(*requested))
    return fail("REZ_CONVEX_PROJECT '" + *requested +
                "' is not a compose project name: use lowercase letters, digits, '-' and '_', starting with a letter "
                "or digit, at most 40 characters.");
  if (!installed_as || *installed_as == *requested) return *requested;
  return fail("This Convex folder was installed as compose project '" + *installed_as +
              "' and REZ_CONVEX_PROJECT asks for '" + *requested + "'. Use another REZ_CONVEX_HOME for '" + *requested +
              "', or unset REZ_CONVEX_PROJECT to keep '" + *installed_as + "'.");
}

Result<std::string> resolve_project() {
  // A malformed recorded name has to be refused first. `installed_project` would replace it with
  // the default, and docker would then act on a project the files don't name.
  auto named = recorded_project(read_text(env_path()), read_state());
  if (named && !is_project_name(*named))
    return fail(env_path().string() + " names the compose project '" + *named +
                "', which is not a compose project name; fix it (or remove the line) before REZ runs docker for it.");
  return choose_project(setting("REZ_CONVEX_PROJECT"), installed_project());
}

// Something other than Convex may hold the port, so each part of the answer is checked: status
// 200, plain text, and 1 to 64 lowercase letters, digits or '-', not starting with '-' and not
// `unknown`. A failure at any point is just none, without a reason.
std::optional<std::string> probe_instance_name(const std::string& base) {
  auto a = http_get(base, "/instance_name", {}, 1);
  if (!a || a->status != 200 || !a->content_type.starts_with("text/plain")) return std::nullopt;
  const std::string name(trim(a->body));
  if (name.empty() || name.size() > 64 || name == "unknown") return std::nullopt;
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  if (name[0] == '-' || !std::all_of(name.begin(), name.end(), ok)) return std::nullopt;
  return name;
}

// `Other` means that a well-formed instance name came back which isn't the configured one; the
// caller gets that name for its message.
Probe probe_local(const Runtime& rt) {
  auto name = probe_instance_name(local_url(rt.port));
  if (!name) return {};
  return Probe{*name == rt.instance_name ? Probe::Kind::This : Probe::Kind::Other, *name};
}

// Checks shape alone, a name, a '|' and lowercase hex digits, as in `rez-convex|01ab`. Either side
// empty is refused, and so is a second '|', which isn't a hex digit. Whether the deployment takes
// the key is for `check_admin_key`.
bool is_admin_key(std::string_view line) {
  line = trim(line);
  const std::size_t bar = line.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == line.size()) return false;
  auto name_ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  auto hex_ok = [](char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); };
  return std::all_of(line.begin(), line.begin() + bar, name_ok) && std::all_of(line.begin() + bar + 1, line.end(), hex_ok);
}

// Runs the script inside the backend container, so the backend has to be up. `-T` turns off the
// pseudo-terminal, which this call doesn't have. The script may print other lines, so the first
// one shaped like a key is taken.
Result<std::string> mint_admin_key(const std::string& project) {
  auto ran = containers::compose(project, compose_path(), {"exec", "-T", "backend", "./generate_admin_key.sh"}, home(),
                                 std::chrono::seconds(60));
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success) return fail("generate_admin_key.sh failed: " + containers::first_nonempty_line(ran->output));
  std::string_view rest = ran->output;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, nl));
    if (is_admin_key(line)) return std::string(line);
    // The last line may lack a newline; without this break the `npos + 1` below would be 0 and the
    // loop would never end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return fail("generate_admin_key.sh printed nothing shaped like a key: " + containers::first_nonempty_line(ran->output));
}

namespace {

// The admin key last minted or checked, and what the deployment said of it.
struct AdminKeyCache {
  // `Unknown` is a key no check has decided yet. `Refused` doesn't stop later checks, since the
  // shortcut in `read_admin_key` applies to `Accepted` alone.
  enum class Validity { Unknown, Accepted, Refused };
  std::mutex lock;
  std::optional<std::string> key;
  // Time of the last verdict; empty makes the next reading ask the deployment again.
  std::optional<std::chrono::steady_clock::time_point> checked_at;
  Validity validity = Validity::Unknown;
};
AdminKeyCache& key_cache() {
  static AdminKeyCache c;
  return c;
}

constexpr const char* kRefusesFreshKey = "This deployment refuses even a freshly minted admin key.";

// A key and an error can both be present: a key whose check failed is still handed over, with the
// reason beside it.
struct KeyReading {
  std::optional<std::string> key;
  bool valid = false;
  std::optional<std::string> error;
};

// The details' admin-key steps, the cache's lock held throughout.
KeyReading read_admin_key(const std::string& project, const std::string& url) {
  using V = AdminKeyCache::Validity;
  AdminKeyCache& c = key_cache();
  // Held across the docker run and the HTTP checks, so a second caller waits and then finds the
  // first one's key instead of minting its own. Nothing called below may take this lock again, as
  // the mutex isn't recursive.
  std::lock_guard hold(c.lock);
  const auto now = std::chrono::steady_clock::now();
  // An accepted key is reused for 30 seconds without asking, so repeated readings don't each cost
  // a request.
  if (c.checked_at && now - *c.checked_at < std::chrono::seconds(30) && c.validity == V::Accepted && c.key)
    return KeyReading{c.key, true, std::nullopt};
  if (!c.key) {
    auto minted = mint_admin_key(project);
    if (!minted) return KeyReading{std::nullopt, false, minted.error().message};
    c.key = std::move(*minted);
    c.validity = V::Unknown;
    c.checked_at.reset();
  }
  auto checked = check_admin_key(url, *c.key);
  if (!checked) {
    // No verdict came back, so the earlier one stands and the key is kept; clearing the time makes
    // the next call check again. Minting here would answer a connection problem with a new key.
    c.checked_at.reset();
    return KeyReading{c.key, c.validity == V::Accepted, checked.error().message};
  }
  if (*checked == KeyCheck::Accepted) {
    c.validity = V::Accepted;
    c.checked_at = now;
    return KeyReading{c.key, true, std::nullopt};
  }
  // The deployment refused the cached key, so one replacement is minted and checked. There is no
  // further round: if that one is refused too, the caller is told so.
  auto fresh = mint_admin_key(project);
  if (!fresh) {
    // The refused key stays in the cache. The next reading checks it again and, if it is still
    // refused, tries to mint once more.
    c.validity = V::Refused;
    c.checked_at = now;
    return KeyReading{c.key, false, fresh.error().message};
  }
  c.key = std::move(*fresh);
  auto again = check_admin_key(url, *c.key);
  const bool valid = again && *again == KeyCheck::Accepted;
  c.validity = valid ? V::Accepted : V::Refused;
  // Taken anew because minting may have used up to a minute since `now` was read, which would
  // leave the 30 seconds spent already.
  c.checked_at = std::chrono::steady_clock::now();
  return KeyReading{c.key, valid, valid ? std::nullopt : std::optional<std::string>(kRefusesFreshKey)};
}

// A key start minted: kept, its validity not known yet.
void keep_minted_key(const std::string& key) {
  AdminKeyCache& c = key_cache();
  std::lock_guard hold(c.lock);
  c.key = key;
  c.validity = AdminKeyCache::Validity::Unknown;
  c.checked_at.reset();
}

}  // namespace

void forget_admin_key() {
  AdminKeyCache& c = key_cache();
  std::lock_guard hold(c.lock);
  // With the key gone, the next `read_admin_key` mints one. All three fields are cleared together
  // so that an old verdict can't be applied to a new key.
  c.key.reset();
  c.checked_at.reset();
  c.validity = AdminKeyCache::Validity::Unknown;
}

// Keeps a refusal apart from no verdict. Only 401 and 403 mean that the key is wrong; a 500 or a
// timeout is an error, and `read_admin_key` then doesn't mint a new key because of it.
Result<KeyCheck> check_admin_key(const std::string& base, const std::string& key) {
  auto a = http_get(base, "/api/check_admin_key", {{"Authorization", "Convex " + key}}, 3);
  if (!a) return std::unexpected(a.error());
  if (a->status == 200) return KeyCheck::Accepted;
  if (a->status == 401 || a->status == 403) return KeyCheck::Refused;
  return fail("check_admin_key answered HTTP " + std::to_string(a->status) + ": " + std::string(trim(a->body)));
}

// None unless this folder's own deployment answers, so a key is never minted for, or sent to,
// another Convex on the same port. The result holds the admin key, the instance secret and the
// Postgres URL in full; `file_and_redact` is what takes them out.
std::optional<json::Value> details() {
  if (!is_file(compose_path())) return std::nullopt;
  const Runtime rt = runtime_config();
  const Probe seen = probe_local(rt);
  if (seen.kind != Probe::Kind::This) return std::nullopt;
  auto project = resolve_project();
  if (!project) return std::nullopt;
  json::Object d;
  d.set("instanceName", seen.name);
  d.set("url", local_url(rt.port));
  d.set("siteUrl", local_url(rt.site_port));
  d.set("dashboardUrl", local_url(rt.dashboard_port));
  d.set("storage", rt.storage);
  const KeyReading k = read_admin_key(*project, local_url(rt.port));
  d.set("adminKeyValid", k.valid);
  if (k.key) d.set("adminKey", *k.key);
  if (k.error) d.set("adminKeyError", *k.error);
  if (auto secret = services::env_file_value(read_text(env_path()), "INSTANCE_SECRET")) d.set("instanceSecret", *secret);
  if (rt.postgres_url) d.set("postgresUrl", *rt.postgres_url);
  return json::Value(std::move(d));
}

// Moves the secrets from `details` into the vault and leaves `[redacted]` in their place. If the
// vault refuses one, the error is returned instead of the object, so no secret goes out with it.
// None and values that aren't objects pass through unchanged.
Result<std::optional<json::Value>> file_and_redact(std::optional<json::Value> got) {
  if (!got || !got->is_object()) return got;
  json::Object& d = *got->get_object();
  const json::Value* valid = d.find("adminKeyValid");
  const bool refused = valid && *valid == json::Value(false);
  for (const auto& [field, name] : {std::pair{"adminKey", "admin_key"}, std::pair{"instanceSecret", "instance_secret"}}) {
    json::Value* v = d.find(field);
    if (!v || !v->is_string()) continue;
    // A key not known to be valid is redacted but not filed, so it can't overwrite a working one
    // in the vault. The instance secret is filed either way.
    if (!(refused && std::string_view(field) == "adminKey"))
      if (auto put = vault::put_secret(std::nullopt, "convex", name, v->as_string()); !put)
        return std::unexpected(put.error());
    *v = json::Value("[redacted]");
  }
  if (json::Value* pg = d.find("postgresUrl"); pg && pg->is_string()) *pg = json::Value(db::display_url(pg->as_string()));
  return got;
}

// The settings are all checked before anything is written, so a bad one leaves the folder as it
// was. The state file is written last, after the pull: a failed first install leaves a `.env` and
// a compose file but no install time, and `start` then refuses.
Result<services::ServiceStatus> install() {
  if (!containers::docker_available()) return fail(kDockerNotUsable);
  auto project = choose_project(setting("REZ_CONVEX_PROJECT"), installed_project());
  if (!project) return std::unexpected(project.error());
  if (auto b = bind_prefix(); !b) return std::unexpected(b.error());
  if (auto m = memory_limit(); !m) return std::unexpected(m.error());
  for (const char* v : {"REZ_CONVEX_PORT", "REZ_CONVEX_SITE_PORT", "REZ_CONVEX_DASHBOARD_PORT"})
    if (auto ok = check_port_var(v); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  if (!fs::is_directory(home(), ec))
    if (auto made = paths::create_dirs(home(), true); !made) return std::unexpected(made.error());
  std::string secret;
  // A secret already in the `.env` is used again, so that a reinstall leaves the keys already
  // issued valid.
  if (auto kept = services::env_file_value(read_text(env_path()), "INSTANCE_SECRET")) {
    secret = *kept;
  } else {
    // Compose names a volume after the project and the volume's own key, `data` in the document:
    // project `rez-convex` owns `rez-convex_data`. A change to either name must be made here too.
    const std::string volume = *project + "_data";
    if (volume_exists(volume))
      return fail("Convex's " + env_path().string() + " is missing its INSTANCE_SECRET, but the data volume '" + volume +
                  "' still exists. Minting a new secret would invalidate EVERY admin key and session this deployment "
                  "ever issued — including any already written into a project's .env.local. Restore the .env (its "
                  "secret is in the vault: service 'convex', name 'instance_secret'), or accept the rotation "
                  "deliberately by removing the volume first: `docker volume rm " +
                  volume + "`.");
    auto made = services::random_hex_secret();
    if (!made) return std::unexpected(made.error());
    secret = std::move(*made);
  }
  // The vault gets the secret before the `.env` does, so a vault failure stops the install before
  // a new secret is in use without a second copy.
  if (auto put = vault::put_secret(std::nullopt, "convex", "instance_secret", secret); !put)
    return std::unexpected(put.error());
  if (auto w = write_env(secret, *project); !w) return std::unexpected(w.error());
  if (auto w = write_private(compose_path(), compose_document()); !w) return std::unexpected(w.error());
  auto pulled = containers::compose(*project, compose_path(), {"pull"}, home(), std::chrono::seconds(900));
  if (!pulled) return std::unexpected(pulled.error());
  if (!pulled->success)
    return fail("docker compose pull failed (the images are not on this machine yet, so Convex is not installed): " +
                containers::first_nonempty_line(pulled->output));
  // Read back from the `.env` just written, so the state file records what the stack will boot
  // with, such as instance `my-app` for project `my_app`.
  const Runtime rt = runtime_config();
  // Starts from the existing record, so a field not set here, such as the time of the last admin
  // key, survives a reinstall.
  ConvexInstance st = read_state();
  st.instance_name = rt.instance_name;
  st.project = rt.project;
  st.port = rt.port;
  st.site_port = rt.site_port;
  st.dashboard_port = rt.dashboard_port;
  st.storage = rt.storage;
  st.installed_at = time::now_rfc3339();
  if (auto w = write_state(st); !w) return std::unexpected(w.error());
  return service_status();
}

Result<services::ServiceStatus> start() {
  if (!is_file(compose_path())) return fail("Convex is not installed yet. Install it first.");
  // The compose file alone doesn't prove an install, since it is written before the pull; the
  // install time is what shows that the images arrived.
  if (!read_state().installed_at)
    return fail("Convex's images were never pulled — its install did not finish. Install it again first.");
  const Runtime rt = runtime_config();
  auto project = resolve_project();
  if (!project) return std::unexpected(project.error());
  auto up = containers::compose(*project, compose_path(), {"up", "-d"}, home(), std::chrono::seconds(900));
  if (!up) return std::unexpected(up.error());
  if (!up->success) return fail("docker compose up failed: " + containers::first_nonempty_line(up->output));
  // `up -d` returns before the backend serves requests, so the port is asked twice a second or
  // slower for a minute. Another deployment's name ends the wait at once, as waiting wouldn't
  // change who holds the port.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Probe seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = probe_local(rt);
    if (seen.kind == Probe::Kind::Other) return fail(conflict_sentence(rt.port, seen.name, rt.instance_name));
    if (seen.kind == Probe::Kind::This) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (seen.kind != Probe::Kind::This) {
    std::string why = "Convex's containers started but nothing answered " + local_url(rt.port) +
                      "/instance_name within 60s — check the logs.";
    if (rt.storage == "postgres") {
      std::string db = rt.instance_name;
      std::replace(db.begin(), db.end(), '-', '_');
      why += " This deployment is configured for Postgres: the database must already exist, named after the instance "
             "with '-' replaced by '_' ('" +
             rt.instance_name + "' → '" + db + "'), reachable at the POSTGRES_URL in " + env_path().string() +
             " (host.docker.internal, no database name and no query params in the URL).";
    }
    return fail(why);
  }
  // Possible only now, as the script runs in the backend that has just answered. An error from
  // here on leaves the containers running.
  auto key = mint_admin_key(*project);
  if (!key) return std::unexpected(key.error());
  keep_minted_key(*key);
  if (auto put = vault::put_secret(std::nullopt, "convex", "admin_key", *key); !put) return std::unexpected(put.error());
  ConvexInstance st = read_state();
  st.instance_name = seen.name;
  st.port = rt.port;
  st.site_port = rt.site_port;
  st.dashboard_port = rt.dashboard_port;
  st.storage = rt.storage;
  st.admin_key_at = time::now_rfc3339();
  if (auto w = write_state(st); !w) return std::unexpected(w.error());
  return service_status();
}

// Without a compose file there is nothing to bring down, so the current status is returned, not an
// error. `down` is run without its volume option, which leaves the `data` volume and the
// deployment's data in place.
Result<services::ServiceStatus> stop() {
  if (!is_file(compose_path())) return service_status();
  auto project = resolve_project();
  if (!project) return std::unexpected(project.error());
  auto down = containers::compose(*project, compose_path(), {"down"}, home(), std::chrono::seconds(300));
  if (!down) return std::unexpected(down.error());
  if (!down->success) return fail("docker compose down failed: " + containers::first_nonempty_line(down->output));
  return service_status();
}

// Empty text, not an error, when nothing is installed.
Result<std::string> logs(std::size_t lines) {
  if (!is_file(compose_path())) return std::string();
  auto project = resolve_project();
  if (!project) return std::unexpected(project.error());
  return containers::compose_logs(*project, compose_path(), home(), lines);
}

// Running and reachable come from one probe and are always equal: the backend must answer with the
// configured name. Another Convex on the port counts as not running and sets the error text
// instead. The call makes a request and a Docker check, so it can take a moment.
services::ServiceStatus service_status() {
  const Runtime rt = runtime_config();
  const Probe seen = probe_local(rt);
  services::ServiceStatus st;
  st.id = "convex";
  st.name = "Convex";
  st.running = st.reachable = seen.kind == Probe::Kind::This;
  st.installed = installed();
  st.docker_available = containers::docker_available();
  st.managed = true;
  st.port = rt.port;
  st.public_uri = local_url(rt.port);
  st.browse_uri = local_url(rt.dashboard_port);
  if (seen.kind == Probe::Kind::Other) st.error = conflict_sentence(rt.port, seen.name, rt.instance_name);
  return st;
}

services::Arm arm() {
  return services::single_arm({&service_status, &install, &start, &stop, &logs, &installed});
}

services::InstanceProbe instance_probe() {
  return services::InstanceProbe{
      .instance_name = [](const std::string& url) { return probe_instance_name(url); },
      .takes_key = [](const std::string& url, const std::string& key) -> std::optional<bool> {
        // The key would travel in a header over plain HTTP, so it is sent to loopback URLs alone;
        // for others the answer is none, meaning not asked.
        if (!daemon::is_loopback_url(url)) return std::nullopt;
        auto checked = check_admin_key(url, std::string(trim(key)));
        // False covers both a refused key and a check that got no verdict.
        return checked && *checked == KeyCheck::Accepted;
      }};
}

}  // namespace rez::convex

REZ_JSON_RECORD(rez::convex::ConvexInstance);

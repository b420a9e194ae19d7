/*
 * Runs the memory engine as a one-container Docker Compose service kept in its own home directory.
 * Installing gathers the keys from the vault, tries to prepare a database in REZ's Postgres,
 * writes .env and docker-compose.yaml, pulls the image and only then records the install in
 * state.json. Starting depends on that record, while stopping and reading logs need only the
 * compose file. Status and details are worked out afresh at each call from Docker, the files, the
 * vault and the engine's own HTTP answers, so nothing is cached between calls. The functions are
 * handed to the general service code as one table at the end.
 */
#include "memory/dodezidov/engine_service.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "local/db_studio/db_studio.hpp"
#include "project/services/dodezidov_state.hpp"
#include "secrets/vault/local_file.hpp"
#include "service/daemon/http_client.hpp"
#include "storedb/containers/containers.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::dodezidov::engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDockerNotUsable = "Docker is not installed or not usable. Install/start Docker, then retry.";

constexpr std::string_view kCompose = R"yaml(# Written by REZ: the memory engine, one container.
#
# The image is pinned by tag and digest, never a moving latest: 0.9.2 is the
# newest release before the local cross-encoder reranker (0.10.0), behind a
# fault in which recall hangs forever. The reranker is rrf, the one value
# that means no neural reranker (not "none"): the slim image has no local
# reranker and fails at start-up without an external one. 1g of shared
# memory follows the engine's quick-start. After the embedded fallback the
# database URL is empty and the engine runs its own Postgres, kept in the
# dodezidov-pg0 volume (unused on the normal path). The worker id is fixed
# to the service name: its default, the container's host name, changes on
# every recreate, and a task left processing under the old name would never
# be recovered.
services:
  dodezidov:
    image: ghcr.io/vectorize-io/dodezidov:0.9.2-slim@sha256:97ab9978ddf1394fc6a163f4c779fa9c7e5123770c881844bd2e0e9a60b0d18a
    restart: "no"
    shm_size: "1g"
    ports:
      - "127.0.0.1:${DODEZIDOV_API_PORT_HOST:-18888}:8888"
      - "127.0.0.1:${DODEZIDOV_CP_PORT_HOST:-19999}:9999"
    environment:
      DODEZIDOV_API_DATABASE_URL: "${DODEZIDOV_API_DATABASE_URL:-}"
      DODEZIDOV_API_LLM_PROVIDER: "${DODEZIDOV_API_LLM_PROVIDER:-openai}"
      DODEZIDOV_API_LLM_MODEL: "${DODEZIDOV_API_LLM_MODEL:-gpt-4o-mini}"
      DODEZIDOV_API_LLM_API_KEY: "${DODEZIDOV_API_LLM_API_KEY:-}"
      DODEZIDOV_API_EMBEDDINGS_PROVIDER: "${DODEZIDOV_API_EMBEDDINGS_PROVIDER:-openai}"
      DODEZIDOV_API_EMBEDDINGS_MODEL: "${DODEZIDOV_API_EMBEDDINGS_MODEL:-text-embedding-3-small}"
      DODEZIDOV_API_EMBEDDINGS_API_KEY: "${DODEZIDOV_API_EMBEDDINGS_API_KEY:-}"
      DODEZIDOV_API_RERANKER_PROVIDER: "${DODEZIDOV_API_RERANKER_PROVIDER:-rrf}"
      DODEZIDOV_API_TENANT_EXTENSION: "dodezidov_api.extensions.builtin.tenant:ApiKeyTenantExtension"
      DODEZIDOV_API_TENANT_API_KEY: "${DODEZIDOV_API_TENANT_API_KEY}"
      DODEZIDOV_API_WORKER_ID: "rez-dodezidov"
    volumes:
      - dodezidov-pg0:/home/dodezidov/.pg0
    networks:
      - rez-net
volumes:
  dodezidov-pg0:
networks:
  rez-net:
    external: true
)yaml";

// The error_code form does not throw: a path that is missing or cannot be examined simply counts
// as no file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A missing file and a failed read both give an empty string, so callers cannot tell them apart.
std::string read_text(const fs::path& p) {
  auto t = json_file::read_text(p);
  return t && *t ? **t : std::string();
}

Status write_private(const fs::path& path, std::string_view bytes) {
  return services::write_service_file(home(), path, bytes);
}

// Absent, empty and whitespace-only values all count as blank. The character is taken as unsigned
// because isspace is undefined for negative values.
bool blank(const std::optional<std::string>& v) {
  return !v || std::all_of(v->begin(), v->end(), [](unsigned char c) { return std::isspace(c); });
}

// Runs one statement inside the database container, with at most 30 seconds for it. The -tA flags
// drop headers and padding, so a query for 1 prints just "1" and a newline. When psql fails, its
// first non-empty output line becomes the error, and install() may show that text as the reason
// for the storage fallback.
Result<std::string> psql(const std::string& database, const std::string& statement) {
  auto program = containers::find_runtime();
  if (!program) return fail("Docker is not installed or not usable");
  auto out = containers::run_timed(*program,
                                   {"exec", "-u", "postgres", "rez-postgres-next", "psql", "-d", database, "-tAc", statement},
                                   std::nullopt, std::chrono::seconds(30));
  if (!out) return std::unexpected(out.error());
  if (!out->success) return fail(containers::first_nonempty_line(out->output));
  return std::move(out->output);
}

// Builds the whole text in memory and writes it last, so a value that cannot be escaped returns an
// error and leaves the earlier .env as it was. A missing url selects the engine's embedded
// database. The one OpenAI key serves both the language model and the embeddings.
Status write_env(const std::optional<std::string>& url, const std::string& openai, const std::string& tenant) {
  auto key = escape_env_value(openai);
  if (!key) return std::unexpected(key.error());
  auto ten = escape_env_value(tenant);
  if (!ten) return std::unexpected(ten.error());
  std::string env =
      "# Written by REZ. This file is what the memory engine actually booted with.\n"
      "# The OpenAI key and the tenant API key are mirrored from the vault (services\n"
      "# 'openai', read only, and 'dodezidov', generated) and are never taken from\n"
      "# REZ's own environment. Every value here is escaped for Docker Compose's own\n"
      "# .env interpolation (a literal `$` is written `$$`).\n";
  // The host ports are fixed in the file here. start() does not rewrite .env, so a port changed in
  // REZ's environment reaches the container only through another install.
  env += "DODEZIDOV_API_PORT_HOST=" + std::to_string(services::port_from("REZ_DODEZIDOV_API_PORT", 18888)) + "\n";
  env += "DODEZIDOV_CP_PORT_HOST=" + std::to_string(services::port_from("REZ_DODEZIDOV_CP_PORT", 19999)) + "\n";
  if (url) {
    auto u = escape_env_value(*url);
    if (!u) return std::unexpected(u.error());
    env += "DODEZIDOV_API_DATABASE_URL=" + *u + "\n";
  } else {
    env +=
        "# No external database — falling back to Dodezidov's embedded pg0\n"
        "# (see state.json's storageFallbackReason for why).\n"
        "DODEZIDOV_API_DATABASE_URL=\n";
  }
  env += "DODEZIDOV_API_LLM_PROVIDER=openai\nDODEZIDOV_API_LLM_MODEL=gpt-4o-mini\n";
  env += "DODEZIDOV_API_LLM_API_KEY=" + *key + "\n";
  env += "DODEZIDOV_API_EMBEDDINGS_PROVIDER=openai\nDODEZIDOV_API_EMBEDDINGS_MODEL=text-embedding-3-small\n";
  env += "DODEZIDOV_API_EMBEDDINGS_API_KEY=" + *key + "\n";
  env += "DODEZIDOV_API_RERANKER_PROVIDER=rrf\n";
  env += "DODEZIDOV_API_TENANT_API_KEY=" + *ten + "\n";
  return write_private(env_path(), env);
}

}  // namespace

// Has three outcomes: the value, an empty optional when no entry is found, and an error when an
// entry is found but cannot be revealed. install() relies on the difference: a missing tenant key
// is generated, but an unreadable one stops the install instead of being replaced.
Result<std::optional<std::string>> vault_entry(const std::string& service, const std::string& name) {
  auto e = vault::find_entry(std::nullopt, service, name);
  if (!e) return std::optional<std::string>();
  auto v = vault::reveal_value(*e);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// The fields are defaulted so that a state file lacking some of them still reads, with those left
// unset. The record is built once, on first use.
const json::Record<State>& State::json_record() {
  using S = State;
  static const auto r = json::record<S>("State", json::field("installedAt", &S::installed_at).defaulted(),
                                        json::field("storage", &S::storage).defaulted(),
                                        json::field("storageFallbackReason", &S::storage_fallback_reason).defaulted());
  return r;
}

fs::path home() { return services::service_home("REZ_DODEZIDOV_HOME", "dodezidov"); }
fs::path compose_path() { return home() / "docker-compose.yaml"; }
fs::path env_path() { return home() / ".env"; }

// A missing, unreadable or malformed state.json gives an empty State, which installed() then
// reports as not installed.
State read_state() {
  auto s = json::read<State>(read_text(home() / "state.json"));
  return s ? std::move(*s) : State{};
}
Status write_state(const State& s) { return write_private(home() / "state.json", json::to_json_pretty(s) + "\n"); }
// The timestamp is the only mark of a finished install, since install() sets it after the image
// has been pulled. The compose file alone proves nothing, because it is written before the pull.
bool installed() { return read_state().installed_at.has_value(); }

Ports ports() {
  const auto p = services::dodezidov_ports();
  return Ports{p.api, p.control_plane};
}

Result<std::string> escape_env_value(std::string_view value) {
  return services::escape_env_value(value, "the memory engine's .env file");
}

// Can be repeated without harm: the database is created only if absent, and the extension
// statement allows for one already there.
Status prepare_database() {
  if (!db_studio::container_exists(db_studio::kDatabaseContainer))
    return fail(std::string("the '") + db_studio::kDatabaseContainer +
                "' container was not found — provision REZ's own database first (Settings → Database)");
  // Postgres has no "create if not exists" for databases, so the catalogue is asked first. The
  // output is "1" and a newline when the database exists and has no row otherwise; once trimmed,
  // anything but "1" leads to CREATE DATABASE.
  auto there = psql("postgres", "SELECT 1 FROM pg_database WHERE datname='dodezidov'");
  if (!there) return std::unexpected(there.error());
  std::string_view t = *there;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t != "1")
    if (auto made = psql("postgres", "CREATE DATABASE dodezidov"); !made) return std::unexpected(made.error());
  // Extensions belong to a single database, so this must run in 'dodezidov' and not in 'postgres',
  // and only after the database exists.
  if (auto ext = psql("dodezidov", "CREATE EXTENSION IF NOT EXISTS vector"); !ext) return std::unexpected(ext.error());
  return {};
}

Result<std::string> database_url() {
  if (auto ready = prepare_database(); !ready) return std::unexpected(ready.error());
  auto own = db_studio::local_database();
  if (!own) return std::unexpected(own.error());
  // The address is meant for the engine's container, so it uses a host name on the shared network
  // and not 127.0.0.1. The password is escaped because a character such as "@" or "/" in it would
  // otherwise be read as part of the URL's structure.
  return "postgres://" + own->user + ":" + db::percent_encode(own->password) + "@rez-postgres:5432/dodezidov";
}

// The order matters. Keys are settled before any file is written, the files exist before Compose
// is run, and the state is saved last. If the pull of a first install fails, the compose file
// stays behind without an install time, and start() refuses with a request to install again.
Result<services::ServiceStatus> install() {
  if (!containers::docker_available()) return fail(kDockerNotUsable);
  if (auto made = paths::create_dirs(home(), true); !made) return std::unexpected(made.error());
  if (auto net = db_studio::ensure_network(); !net) return std::unexpected(net.error());
  auto openai = vault_entry("openai", "OPENAI_API_KEY");
  if (!openai) return std::unexpected(openai.error());
  if (blank(*openai))
    return fail("The memory engine needs an OpenAI key for its LLM (retain/reflect) and embeddings, and none is "
                "configured. Set vault key openai/OPENAI_API_KEY (Settings → Secrets), then install the memory service "
                "again.");
  auto tenant = vault_entry("dodezidov", "tenant_api_key");
  if (!tenant) return std::unexpected(tenant.error());
  std::string tenant_key;
  // An existing tenant key is kept, so a repeated install does not lock out clients that already
  // use it. A new key goes into the vault before .env is written; if storing it fails the install
  // stops, since the engine would otherwise boot with a key that could not be looked up again.
  if (!blank(*tenant)) {
    tenant_key = **tenant;
  } else {
    auto made = services::random_hex_secret();
    if (!made) return std::unexpected(made.error());
    tenant_key = *made;
    if (auto put = vault::put_secret(std::nullopt, "dodezidov", "tenant_api_key", tenant_key); !put)
      return std::unexpected(put.error());
  }
  State st = read_state();
  std::optional<std::string> url;
  // Failing to prepare the database does not fail the install. The engine falls back to its
  // embedded one, and the cause is kept in the state for details() to show. On success the old
  // reason is cleared, or one from an earlier install would linger.
  if (auto u = database_url()) {
    url = std::move(*u);
    st.storage = "external";
    st.storage_fallback_reason.reset();
  } else {
    st.storage = "embedded";
    st.storage_fallback_reason = "the dedicated 'dodezidov' database on rez-postgres-next could not be prepared (" +
                                 u.error().message +
                                 ") — falling back to Dodezidov's own embedded pg0 (persisted in the 'dodezidov-pg0' "
                                 "volume)";
  }
  if (auto w = write_env(url, **openai, tenant_key); !w) return std::unexpected(w.error());
  if (auto w = write_private(compose_path(), kCompose); !w) return std::unexpected(w.error());
  // Pulling here, with up to ten minutes allowed, keeps the download out of start(). An error
  // result means the command could not be run to its end; a result without success means that
  // Docker ran and reported a failure, whose first line is passed on.
  auto pulled = containers::compose(kProject, compose_path(), {"pull"}, home(), std::chrono::seconds(600));
  if (!pulled) return std::unexpected(pulled.error());
  if (!pulled->success)
    return fail("docker compose pull failed (the image is not on this machine yet): " +
                containers::first_nonempty_line(pulled->output));
  st.installed_at = time::now_rfc3339();
  if (auto w = write_state(st); !w) return std::unexpected(w.error());
  return service_status();
}

Result<services::ServiceStatus> start() {
  if (!is_file(compose_path())) return fail("The memory engine is not installed yet. Install it first.");
  if (!installed())
    return fail("The memory engine's image was never pulled — its install did not finish. Install it again first.");
  // Checked again at each start because the network may have been removed since the install, and
  // Compose fails when an external network is missing.
  if (auto net = db_studio::ensure_network(); !net) return std::unexpected(net.error());
  const auto now = service_status();
  // A container that runs but does not answer needs a real restart, because "up -d" leaves a
  // running container with an unchanged configuration alone. In the other cases "up -d" creates or
  // starts it.
  const bool restart = now.running && !now.reachable;
  auto ran = containers::compose(kProject, compose_path(),
                                 restart ? std::vector<std::string>{"restart"} : std::vector<std::string>{"up", "-d"},
                                 home(), std::chrono::seconds(300));
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success)
    return fail(std::string(restart ? "docker compose restart failed: " : "docker compose up failed: ") +
                containers::first_nonempty_line(ran->output));
  // Taken straight after the command, so the engine may still be booting: running can be true
  // while reachable is still false.
  return service_status();
}

// With no compose file there is nothing to stop, and that counts as success. "down" removes the
// container but not named volumes, so an embedded database in dodezidov-pg0 survives a stop.
Result<services::ServiceStatus> stop() {
  if (!is_file(compose_path())) return service_status();
  auto down = containers::compose(kProject, compose_path(), {"down"}, home(), std::chrono::seconds(120));
  if (!down) return std::unexpected(down.error());
  if (!down->success) return fail("docker compose down failed: " + containers::first_nonempty_line(down->output));
  return service_status();
}

Result<std::string> logs(std::size_t lines) {
  if (!is_file(compose_path())) return std::string();
  return containers::compose_logs(kProject, compose_path(), home(), lines);
}

services::ServiceStatus service_status() {
  const Ports p = ports();
  services::ServiceStatus st;
  st.id = "dodezidov";
  st.name = "Agent memory (Dodezidov)";
  st.running = containers::compose_running(kProject);
  const std::string api = "http://127.0.0.1:" + std::to_string(p.api);
  // The probe runs only when the container is up. That spares a stopped service the wait of up to
  // 3 seconds and keeps another program on the same port from being taken for the engine.
  st.reachable = st.running && containers::tcp_reachable(api + "/health/ready", std::chrono::seconds(3));
  st.installed = installed();
  st.docker_available = containers::docker_available();
  st.managed = true;
  st.port = p.api;
  st.public_uri = api;
  st.browse_uri = "http://127.0.0.1:" + std::to_string(p.control_plane);
  return st;
}

// Gives nothing until an install has written .env. After that it always returns an object: if the
// engine is silent or answers badly, version stays null and ready stays false, and the rest is
// still filled in.
std::optional<json::Value> details() {
  if (!is_file(env_path())) return std::nullopt;
  const Ports p = ports();
  const State st = read_state();
  const std::string api = "http://127.0.0.1:" + std::to_string(p.api);
  json::Value version;
  bool ready = false;
  if (auto client = daemon::HttpClient::make(std::chrono::seconds(2), std::chrono::seconds(5), 1u << 20)) {
    daemon::HttpExchange x;
    x.url = api + "/version";
    if (auto a = client->send(x); a && a->status >= 200 && a->status < 300)
      if (auto v = json::parse(a->body); v && v->is_object())
        if (const json::Value* t = v->find("api_version"); t && t->is_string()) version = *t;
    x.url = api + "/health/ready";
    if (auto a = client->send(x)) ready = a->status >= 200 && a->status <= 299;
  }
  // Reports only whether a key is usable, so the values themselves do not enter the result. An
  // entry that cannot be revealed counts as not configured, just like a missing or blank one.
  const auto has = [](const char* service, const char* name) {
    auto v = vault_entry(service, name);
    return v && !blank(*v);
  };
  json::Object o;
  o.push_back("apiUrl", api);
  o.push_back("controlPlaneUrl", "http://127.0.0.1:" + std::to_string(p.control_plane));
  o.push_back("storage", st.storage.value_or("external"));
  o.push_back("storageFallbackReason", st.storage_fallback_reason ? json::Value(*st.storage_fallback_reason) : json::Value());
  o.push_back("dbHost", "rez-postgres");
  o.push_back("dbName", "dodezidov");
  o.push_back("version", std::move(version));
  o.push_back("ready", ready);
  o.push_back("tenantAuthConfigured", has("dodezidov", "tenant_api_key"));
  o.push_back("llmConfigured", has("openai", "OPENAI_API_KEY"));
  o.push_back("cliInstalled", is_file(paths::home_dir() / ".local/bin/dodezidov"));
  return json::Value(std::move(o));
}

// The functions are passed by position, so their order here must match what single_arm expects.
// Several share the same signature, and swapping install, start or stop would still compile.
services::Arm arm() {
  return services::single_arm({&service_status, &install, &start, &stop, &logs, &installed});
}

}  // namespace rez::dodezidov::engine

REZ_JSON_RECORD(rez::dodezidov::engine::State);

#include "local/db_studio/db_studio.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "storedb/containers/containers.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::db_studio {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDockerNotUsable = "Docker is not installed or not usable. Install/start Docker, then retry.";

// Placeholder keys of the outside project's self-hosting guide: Studio only
// needs them present; nothing here checks them.
constexpr const char* kAnonKey =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJyb2xlIjoiYW5vbiIsImlzcyI6InN1cGFiYXNlLWRlbW8iLCJpYXQiOjE2NDE3NjkyMDAs"
    "ImV4cCI6MTc5OTUzNTYwMH0.dc_X5iR_VP_qT0zsiyj_I_OZ2T9FtRU2BBNWN8Bu4GE";
constexpr const char* kServiceKey =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJyb2xlIjoic2VydmljZV9yb2xlIiwiaXNzIjoic3VwYWJhc2UtZGVtbyIsImlhdCI6MTY0"
    "MTc2OTIwMCwiZXhwIjoxNzk5NTM1NjAwfQ.DaYlNEoUrrEn2Ig7tqibS-PHK5vgusbcbo7X36XVt4Q";

constexpr std::string_view kCompose = R"yaml(# Written by REZ: the database studio, Studio and postgres-meta standalone.
#
# rez-postgres is a network alias that only containers on rez-net resolve:
# rez-postgres-next publishes its port to 127.0.0.1 alone, so these
# containers join the same network and dial the alias on the container port.
services:
  pg-meta:
    image: public.ecr.aws/supabase/postgres-meta:v0.98.0
    restart: "no"
    ports:
      - "127.0.0.1:${PG_META_PORT_HOST:-54381}:8080"
    environment:
      PG_META_PORT: "8080"
      PG_META_DB_HOST: ${PG_META_DB_HOST:-rez-postgres}
      PG_META_DB_PORT: ${PG_META_DB_PORT:-5432}
      PG_META_DB_NAME: ${PG_META_DB_NAME}
      PG_META_DB_USER: ${PG_META_DB_USER}
      PG_META_DB_PASSWORD: ${PG_META_DB_PASSWORD}
      PG_META_DB_SSL_MODE: disable
    networks:
      - rez-net
  studio:
    image: public.ecr.aws/supabase/studio:2026.08.17-sha-0c1da8f
    restart: "no"
    depends_on:
      - pg-meta
    ports:
      - "127.0.0.1:${STUDIO_PORT_HOST:-54380}:3000"
    environment:
      # Without HOSTNAME the web server binds the container's host name and
      # Studio's own health check inside the container fails.
      HOSTNAME: "0.0.0.0"
      STUDIO_PG_META_URL: http://pg-meta:8080
      DEFAULT_ORGANIZATION_NAME: REZ
      DEFAULT_PROJECT_NAME: "REZ database"
      SUPABASE_URL: http://127.0.0.1:${STUDIO_PORT_HOST:-54380}
      SUPABASE_PUBLIC_URL: http://127.0.0.1:${STUDIO_PORT_HOST:-54380}
      SUPABASE_ANON_KEY: ${SUPABASE_ANON_KEY}
      SUPABASE_SERVICE_KEY: ${SUPABASE_SERVICE_KEY}
      NEXT_PUBLIC_ENABLE_LOGS: "false"
      NEXT_ANALYTICS_BACKEND_PROVIDER: postgres
      # Studio's own pg-meta proxy does not read the PG_META_DB_ values: it
      # builds its connection from these, so they name the same alias, user
      # and database, or every table and SQL request fails.
      POSTGRES_HOST: ${PG_META_DB_HOST:-rez-postgres}
      POSTGRES_PORT: ${PG_META_DB_PORT:-5432}
      POSTGRES_DB: ${PG_META_DB_NAME}
      POSTGRES_USER_READ_WRITE: ${PG_META_DB_USER}
      POSTGRES_PASSWORD: ${PG_META_DB_PASSWORD}
    networks:
      - rez-net
networks:
  rez-net:
    external: true
)yaml";

std::string env_text() {
  auto t = json_file::read_text(env_path());
  return t && *t ? **t : std::string();
}

std::string studio_url(const Ports& p) { return "http://127.0.0.1:" + std::to_string(p.studio); }
std::string browse_url(const Ports& p) { return studio_url(p) + "/project/default/editor?schema=rez"; }

Status write_private(const fs::path& path, std::string_view bytes) {
  return services::write_service_file(home(), path, bytes);
}

bool loopback_host(std::string h) {
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  return h == "127.0.0.1" || h == "::1" || h == "[::1]" || h == "localhost";
}

}  // namespace

const json::Record<State>& State::json_record() {
  static const auto r = json::record<State>("State", json::field("installedAt", &State::installed_at).defaulted());
  return r;
}

fs::path home() { return services::service_home("REZ_DB_STUDIO_HOME", "db-studio"); }
fs::path compose_path() { return home() / "docker-compose.yaml"; }
fs::path state_path() { return home() / "state.json"; }
fs::path env_path() { return home() / ".env"; }

std::optional<State> load_state() {
  auto t = json_file::read_text(state_path());
  if (!t || !*t) return std::nullopt;
  auto s = json::read<State>(**t);
  if (!s) return std::nullopt;
  return std::move(*s);
}

Status save_state(const State& s) { return write_private(state_path(), json::to_json_pretty(s) + "\n"); }

bool installed() {
  auto s = load_state();
  return s && s->installed_at;
}

Result<std::string> escape_env_value(std::string_view value) {
  return services::escape_env_value(value, "the database studio's .env file");
}

Ports ports() {
  const std::string text = env_text();
  Ports p;
  if (auto v = services::env_file_value(text, "PG_META_PORT_HOST")) p.pg_meta = services::port_text(*v).value_or(p.pg_meta);
  if (auto v = services::env_file_value(text, "STUDIO_PORT_HOST")) p.studio = services::port_text(*v).value_or(p.studio);
  return p;
}

bool container_exists(const std::string& name) {
  auto program = containers::find_runtime();
  if (!program) return false;
  auto out = containers::run_timed(*program, {"inspect", "--format", "{{.Id}}", name}, std::nullopt,
                                   std::chrono::seconds(10));
  return out && out->success;
}

Result<LocalDatabase> local_database() {
  auto url = secrets_json::lookup("DATABASE_URL");
  if (!url)
    return fail("Rez has no application database configured yet (no DATABASE_URL) — set one up first (Settings → "
                "Database), then install the database studio.");
  auto opts = db::url_options(*url);
  if (!opts) return fail("Rez's own DATABASE_URL does not parse as a Postgres URL: " + opts.error().message);
  if (std::none_of(opts->hosts.begin(), opts->hosts.end(), loopback_host))
    return fail("the database studio only ever points at Rez's own LOCAL Postgres — DATABASE_URL is not a loopback "
                "address, so this is a remote or managed database, and pg-meta has no authentication of its own to "
                "protect it with.");
  if (!container_exists(kDatabaseContainer))
    return fail(std::string("DATABASE_URL is loopback, but the '") + kDatabaseContainer +
                "' container this app's database runs in was not found. The database studio is wired at that "
                "container specifically (by Docker network alias, not by port) — provision it first (Settings → "
                "Database).");
  return LocalDatabase{opts->user.value_or("postgres"), opts->dbname.value_or("postgres"),
                       opts->password.value_or("")};
}

Status ensure_network() {
  auto program = containers::find_runtime();
  if (!program) return fail(containers::kNoRuntime);
  if (auto made = containers::ensure_network(*program, containers::kStudioNetwork); !made) return made;
  return containers::connect_network(*program, containers::kStudioNetwork, kDatabaseContainer, kDatabaseAlias);
}

Result<services::ServiceStatus> install() {
  if (!containers::docker_available()) return fail(kDockerNotUsable);
  // What refuses comes before anything is written.
  auto db = local_database();
  if (!db) return std::unexpected(db.error());
  std::string lines[3];
  const std::string* raw[3] = {&db->name, &db->user, &db->password};
  for (int i = 0; i < 3; ++i) {
    auto v = escape_env_value(*raw[i]);
    if (!v) return std::unexpected(v.error());
    lines[i] = std::move(*v);
  }
  if (auto made = paths::create_dirs(home(), true); !made) return std::unexpected(made.error());
  if (auto net = ensure_network(); !net) return std::unexpected(net.error());
  const std::uint16_t pg_meta = services::port_from("REZ_DB_STUDIO_PG_META_PORT", 54381);
  const std::uint16_t studio = services::port_from("REZ_DB_STUDIO_PORT", 54380);
  std::string env =
      "# Written by REZ (services/db_studio). This file is what the stack\n"
      "# actually booted with. PG_META_DB_PASSWORD is REZ's own application\n"
      "# database password, copied here so pg-meta (which has no auth of its own)\n"
      "# can reach rez-postgres-next over the rez-net network alias — never REZ's\n"
      "# own environment, never a vault entry. Every value here is escaped for\n"
      "# Docker Compose's own .env interpolation (a literal `$` is written `$$`).\n";
  env += "PG_META_PORT_HOST=" + std::to_string(pg_meta) + "\n";
  env += "STUDIO_PORT_HOST=" + std::to_string(studio) + "\n";
  env += std::string("PG_META_DB_HOST=") + kDatabaseAlias + "\n";
  env += "PG_META_DB_PORT=5432\n";
  env += "PG_META_DB_NAME=" + lines[0] + "\n";
  env += "PG_META_DB_USER=" + lines[1] + "\n";
  env += "PG_META_DB_PASSWORD=" + lines[2] + "\n";
  env += std::string("SUPABASE_ANON_KEY=") + kAnonKey + "\n";
  env += std::string("SUPABASE_SERVICE_KEY=") + kServiceKey + "\n";
  if (auto w = write_private(env_path(), env); !w) return std::unexpected(w.error());
  if (auto w = write_private(compose_path(), kCompose); !w) return std::unexpected(w.error());
  auto pulled = containers::compose(kProject, compose_path(), {"pull"}, home(), std::chrono::seconds(600));
  if (!pulled) return std::unexpected(pulled.error());
  if (!pulled->success)
    return fail("docker compose pull failed (the images are not on this machine yet): " +
                containers::first_nonempty_line(pulled->output));
  State s = load_state().value_or(State{});
  s.installed_at = time::now_rfc3339();
  if (auto w = save_state(s); !w) return std::unexpected(w.error());
  return service_status();
}

services::ServiceStatus service_status() {
  services::ServiceStatus st;
  st.id = "db-studio";
  st.name = "Database studio";
  st.docker_available = containers::docker_available();
  const Ports p = ports();
  st.running = containers::compose_running(kProject);
  st.reachable = st.running && containers::tcp_reachable(studio_url(p), std::chrono::seconds(3));
  st.installed = installed();
  st.managed = true;
  st.port = p.studio;
  st.public_uri = studio_url(p);
  st.browse_uri = browse_url(p);
  return st;
}

Result<services::ServiceStatus> start() {
  std::error_code ec;
  if (!fs::is_regular_file(compose_path(), ec)) return fail("The database studio is not installed yet. Install it first.");
  if (!load_state())
    return fail("The database studio's images were never pulled — its install did not finish. Install it again first.");
  if (auto net = ensure_network(); !net) return std::unexpected(net.error());
  auto up = containers::compose(kProject, compose_path(), {"up", "-d"}, home(), std::chrono::seconds(300));
  if (!up) return std::unexpected(up.error());
  if (!up->success) return fail("docker compose up failed: " + containers::first_nonempty_line(up->output));
  return service_status();
}

Result<services::ServiceStatus> stop() {
  std::error_code ec;
  if (!fs::is_regular_file(compose_path(), ec)) return service_status();
  auto down = containers::compose(kProject, compose_path(), {"down"}, home(), std::chrono::seconds(120));
  if (!down) return std::unexpected(down.error());
  if (!down->success) return fail("docker compose down failed: " + containers::first_nonempty_line(down->output));
  return service_status();
}

Result<std::string> logs(std::size_t lines) {
  std::error_code ec;
  if (!fs::is_regular_file(compose_path(), ec)) return std::string();
  return containers::compose_logs(kProject, compose_path(), home(), lines);
}

std::optional<json::Value> details() {
  std::error_code ec;
  if (!fs::exists(env_path(), ec)) return std::nullopt;
  const Ports p = ports();
  const std::string text = env_text();
  const auto url = secrets_json::lookup("DATABASE_URL");
  json::Object o;
  o.push_back("studioUrl", browse_url(p));
  o.push_back("pgMetaUrl", "http://127.0.0.1:" + std::to_string(p.pg_meta));
  o.push_back("dbHost", kDatabaseAlias);
  o.push_back("dbName", services::env_file_value(text, "PG_META_DB_NAME").value_or(""));
  o.push_back("dbUser", services::env_file_value(text, "PG_META_DB_USER").value_or(""));
  o.push_back("urlRedacted", url ? db::display_url(*url) : std::string());
  json::Array limits;
  for (const char* t :
       {"Auth, Storage, Edge Functions — use the Cloud tab (Users / Storage / Functions) instead, which browses this "
        "account's own identity D1, R2 buckets and Workers",
        "Realtime, Logs — need Supabase's own Realtime/Logflare services; not present here (change-event triggers "
        "already cover on-change → automation, doc 065 P3)",
        "Advisors (security/performance linter) — needs Supabase's own roles and lint SQL; stays on the loading "
        "skeleton",
        "GraphiQL page — use the GraphQL tab instead (doc 065 P2)"})
    limits.push_back(json::Value(t));
  o.push_back("knownLimits", std::move(limits));
  return json::Value(std::move(o));
}

services::Arm arm() {
  return services::single_arm({&service_status, &install, &start, &stop, &logs, &installed});
}

}  // namespace rez::db_studio

REZ_JSON_RECORD(rez::db_studio::State);

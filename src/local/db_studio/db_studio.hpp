#pragma once
// The database studio: Studio and postgres-meta as the compose project
// `rez-db-studio`, pointed only at this machine's own application database
// through the `rez-postgres-next` container's alias on `rez-net`. Its home
// folder holds `.env` (0600), `docker-compose.yaml` and `state.json`, in a
// 0700 folder. Every operation blocks while its children run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "local/services/lifecycle.hpp"

namespace rez::db_studio {

inline constexpr const char* kProject = "rez-db-studio";
inline constexpr const char* kDatabaseContainer = "rez-postgres-next";
inline constexpr const char* kDatabaseAlias = "rez-postgres";

// The studio's `state.json`: when its install finished.
struct State {
  std::optional<std::string> installed_at;
  static const json::Record<State>& json_record();
};

// REZ_DB_STUDIO_HOME when set (even empty), else
// ~/.local/share/rez-services/db-studio.
std::filesystem::path home();
std::filesystem::path compose_path();
std::filesystem::path state_path();
std::filesystem::path env_path();

// The state record; none when missing, unreadable or refused.
std::optional<State> load_state();
Status save_state(const State& s);
// Whether state.json holds an install time.
bool installed();

// A value for the `.env` file: `$` doubled; a line feed, carriage return
// or NUL refused with the studio's sentence.
Result<std::string> escape_env_value(std::string_view value);

struct Ports {
  std::uint16_t pg_meta = 54381;
  std::uint16_t studio = 54380;
};
// The ports the stack booted with, read from `.env`.
Ports ports();

// What the studio connects to, from the application's DATABASE_URL: only a
// loopback address whose container is there.
struct LocalDatabase {
  std::string user;
  std::string name;
  std::string password;
};
Result<LocalDatabase> local_database();

// Whether the engine knows the container (`inspect`, 10 s).
bool container_exists(const std::string& name);
// rez-net made, the database container joined to it under its alias.
Status ensure_network();

// The arm's operations.
Result<services::ServiceStatus> install();
services::ServiceStatus service_status();
Result<services::ServiceStatus> start();
Result<services::ServiceStatus> stop();
Result<std::string> logs(std::size_t lines);
// The details answer; none before install.
std::optional<json::Value> details();

// The arm as the services lifecycle takes it.
services::Arm arm();

}  // namespace rez::db_studio

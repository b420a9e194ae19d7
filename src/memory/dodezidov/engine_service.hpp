#pragma once
// The memory engine as a managed service: one container, the compose
// project `rez-dodezidov`, run from its folder (REZ_DODEZIDOV_HOME, else
// ~/.local/share/rez-services/dodezidov) of docker-compose.yaml, .env and
// state.json (0600 in a 0700 folder). Its keys come from the vault, never
// from this process's environment. Every operation blocks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "local/services/lifecycle.hpp"

namespace rez::dodezidov::engine {

inline constexpr const char* kProject = "rez-dodezidov";

// state.json: every key optional, all written (absent ones as null).
struct State {
  std::optional<std::string> installed_at;
  std::optional<std::string> storage;  // "external" or "embedded"
  std::optional<std::string> storage_fallback_reason;
  static const json::Record<State>& json_record();
};

std::filesystem::path home();
std::filesystem::path compose_path();
std::filesystem::path env_path();
State read_state();
Status write_state(const State& s);
bool installed();

struct Ports {
  std::uint16_t api = 18888;
  std::uint16_t control_plane = 19999;
};
// Read back from the folder's .env.
Ports ports();

// A vault value of the global scope: a failure, none, or the value.
Result<std::optional<std::string>> vault_entry(const std::string& service, const std::string& name);

// `$` doubled; a line feed, carriage return or NUL refused.
Result<std::string> escape_env_value(std::string_view value);
// The dedicated database on rez-postgres-next through `docker exec … psql`,
// and the engine's address of it.
Status prepare_database();
Result<std::string> database_url();

Result<services::ServiceStatus> install();
Result<services::ServiceStatus> start();
Result<services::ServiceStatus> stop();
Result<std::string> logs(std::size_t lines);
services::ServiceStatus service_status();

// The installed engine's addresses, storage and readiness, and whether its
// keys are in the vault (never the keys); none before its .env exists.
std::optional<json::Value> details();

// The arm as the services lifecycle takes it.
services::Arm arm();

}  // namespace rez::dodezidov::engine

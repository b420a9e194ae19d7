#include "project/services/dodezidov_state.hpp"

#include "project/services/services.hpp"

#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"

namespace rez::services {

std::filesystem::path dodezidov_home() {
  if (auto h = env::given("REZ_DODEZIDOV_HOME")) return *h;
  return paths::home_dir() / ".local/share/rez-services/dodezidov";
}

std::optional<json::Value> dodezidov_state() {
  auto read = filesys::read_regular(dodezidov_home() / "state.json", 1u << 20, /*no_links=*/false);
  if (!read.bytes) return std::nullopt;
  auto v = json::parse(*read.bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The ports the engine booted with: its folder's .env says, not this
// process's environment.
DodezidovPorts dodezidov_ports() {
  DodezidovPorts p;
  auto read = filesys::read_regular(dodezidov_home() / ".env", 1u << 20, /*no_links=*/false);
  if (!read.bytes) return p;
  if (auto v = env_file_value(*read.bytes, "DODEZIDOV_API_PORT_HOST"))
    if (auto n = port_text(*v); n && *n) p.api = *n;
  if (auto v = env_file_value(*read.bytes, "DODEZIDOV_CP_PORT_HOST"))
    if (auto n = port_text(*v); n && *n) p.control_plane = *n;
  return p;
}

DodezidovStatus dodezidov_status() {
  const auto p = dodezidov_ports();
  DodezidovStatus s;
  s.api_url = "http://127.0.0.1:" + std::to_string(p.api);
  s.control_plane_url = "http://127.0.0.1:" + std::to_string(p.control_plane);
  s.installed = dodezidov_state().has_value();
  // The service runs in containers; without a container engine on this
  // machine it never reads as running, so it is never probed either.
  return s;
}

std::optional<json::Value> dodezidov_details() { return std::nullopt; }

}  // namespace rez::services

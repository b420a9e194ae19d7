#pragma once
// The managed memory-engine service (`dodezidov`) as this machine sees it:
// its state record, host ports, status readings and details.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace rez::services {

// REZ_DODEZIDOV_HOME when set, else .local/share/rez-services/dodezidov
// under the home folder.
std::filesystem::path dodezidov_home();
// state.json of that folder, parsed; none when missing, unreadable or not
// JSON.
std::optional<json::Value> dodezidov_state();

struct DodezidovPorts {
  std::uint16_t api = 18888;           // DODEZIDOV_API_PORT_HOST
  std::uint16_t control_plane = 19999;  // DODEZIDOV_CP_PORT_HOST
};
DodezidovPorts dodezidov_ports();

struct DodezidovStatus {
  std::string api_url;
  std::string control_plane_url;
  bool running = false;    // its containers run (no container engine here: false)
  bool reachable = false;  // only when running: the API port accepts within 3 s
  bool installed = false;  // its state record reads
};
DodezidovStatus dodezidov_status();

// The service's details record; none while it is not running.
std::optional<json::Value> dodezidov_details();

}  // namespace rez::services

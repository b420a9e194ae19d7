#pragma once
// What the engines above the project know that a project's making, settings
// and switches need, through hooks the control plane fills: the MCP server
// ids this machine offers, the check of a project's service choices, the
// shells' checks of a default shell and of a terminal profile, and the
// agent files of a project written afresh after a switch.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::project {

// One left unset: no MCP server is known (a new project enables none, and
// enabling one is refused as unknown); service choices, shell settings and
// terminal profiles pass unchecked; nothing is materialised (null).
struct EngineHooks {
  std::vector<std::string> (*mcp_server_ids)(const std::filesystem::path& root) = nullptr;
  Status (*check_service_choices)(const json::Value& choices) = nullptr;
  Status (*check_shell_setting)(const json::Value& setting) = nullptr;
  Status (*resolve_terminal_profile)(std::string_view name, std::string_view reference) = nullptr;
  json::Value (*rematerialize)(const std::filesystem::path& root, const std::string& project_id,
                               const std::filesystem::path& workdir) = nullptr;
};
void set_engine_hooks(EngineHooks hooks);

// Each hook's call, or what it gives unset.
std::vector<std::string> mcp_server_ids(const std::filesystem::path& root);
Status check_service_choices(const json::Value& choices);
Status check_shell_setting(const json::Value& setting);
Status resolve_terminal_profile(std::string_view name, std::string_view reference);
json::Value rematerialize(const std::filesystem::path& root, const std::string& project_id,
                          const std::filesystem::path& workdir);
// The project's agent files brought up to date after a switch, in its
// repository when it has one, else its folder, so seats started afterwards
// see the new set; null when no seat was materialized into the project.
json::Value rematerialize_project(const std::filesystem::path& root, const std::string& id);

}  // namespace rez::project

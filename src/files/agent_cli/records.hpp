#pragma once
// The JSON forms of the agent catalogue's records: an agent of the listing
// with its ways to start and its catalogue facts, an agent program's status,
// the newest published version and a line of the install log.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::agent_cli {

// Where a program missing on this computer was found inside a WSL
// distribution.
struct WslFind {
  std::string distro;
  std::string path;
  std::string profile;  // "wsl-agent:<agent id>:<distro>"
  bool operator==(const WslFind&) const = default;
  static const json::Record<WslFind>& json_record();
};

// What is known of one agent program on this computer.
struct AgentCliStatus {
  std::string id;
  std::string program;
  bool found = false;
  std::optional<std::string> path;
  bool extra = false;
  std::optional<std::string> source;
  std::optional<std::string> version;
  bool version_pending = false;
  std::vector<std::string> searched;
  std::vector<std::string> tried;
  std::vector<WslFind> wsl;
  bool operator==(const AgentCliStatus&) const = default;
  static const json::Record<AgentCliStatus>& json_record();
};

// The newest published version of one agent: state "ok", "unknown" or
// "none" (no npm package).
struct AgentLatest {
  std::string id;
  std::string state;
  std::optional<std::string> latest;
  bool update_available = false;
  bool operator==(const AgentLatest&) const = default;
  static const json::Record<AgentLatest>& json_record();
};

// One line of agent-installs.jsonl: `exit` null when the run gave no exit
// code; a line read back needs agent, kind, command and atMs.
struct InstallLine {
  std::string agent;
  std::string kind;
  std::string command;
  std::optional<std::int32_t> exit;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::uint64_t at_ms = 0;
  bool operator==(const InstallLine&) const = default;
  static const json::Record<InstallLine>& json_record();
};

struct AgentVariant {
  std::string profile;
  std::string label;
  std::string shape;
  std::string permission;
  bool is_default = false;
  static const json::Record<AgentVariant>& json_record();
};

// The fixed facts of an agent's catalogue row, as the window shows them.
struct AgentCatalogueInfo {
  std::vector<std::string> aliases;
  std::string page_label;
  std::string page_url;
  std::string opens;  // "driven" or "plain"
  std::vector<std::string> version_args;
  std::optional<std::string> model_flag;
  std::string login;
  std::string login_profile;
  std::vector<std::string> install;
  bool has_registry = false;
  static const json::Record<AgentCatalogueInfo>& json_record();
};
AgentCatalogueInfo catalogue_info(const Descriptor& row);

// One agent of the agent listing.
struct AgentEntry {
  std::string id;
  std::string label;
  std::string program;
  bool found = false;
  std::optional<std::string> path;
  bool manual = false;
  std::string tooltip;
  std::string permission;
  std::vector<std::string> custom_args;
  std::string default_profile;
  std::vector<AgentVariant> variants;
  bool is_default = false;
  std::optional<std::string> model;
  AgentCatalogueInfo catalogue;
  std::optional<AgentCliStatus> status;
  static const json::Record<AgentEntry>& json_record();
};

// The ways to start an agent in table order, `default_profile` marked.
std::vector<AgentVariant> variants_of(const Descriptor& row, std::string_view default_profile);

}  // namespace rez::agent_cli

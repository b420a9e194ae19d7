#pragma once
// How an agent tab starts as the person's agent settings allow it: the
// permission arguments of a mode, the preset a mode opens, the profile a
// stored permission lowers a preset to, the model stored for an agent and
// the profile a new agent tab opens.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/agent_cli/agent_cli.hpp"

namespace rez::agent_launch {

using agent_cli::Descriptor;
using agent_cli::Permission;

// The agent settings as the workspace document keeps them (terminal.agents).
struct AgentSettings {
  std::string_view permission;                              // the default word
  const std::map<std::string, std::string>* per_agent = nullptr;  // per agent id
  const std::map<std::string, std::string>* models = nullptr;     // per agent id
};

// ask_args for Ask, auto_args for Auto (ask_args when it has none),
// skip_args for Skip.
const agent_cli::Args& permission_args(const Descriptor& row, Permission mode);

// The preset a mode opens (agent_cli::find_variant).
using agent_cli::find_variant;

// The permission configured for an agent: its perAgent word, else the
// default; unset (or any other word) counts as Ask.
Permission configured_permission(std::string_view agent_id, const AgentSettings& s);

// The profile to open for `profile`: when the agent's configured permission
// is below the preset's, the agent's preset of the same shape with that
// permission (else find_variant of it); otherwise, or for a profile of no
// agent, the profile itself.
std::string configured_level(std::string_view profile, const AgentSettings& s);

// The model stored for the agent in `models`, when check_model accepts it.
std::optional<std::string> model_for(const AgentSettings& s, std::string_view agent_id);

// The profile a new agent tab opens: the requested profile (when not blank),
// else the default, lowered by configured_level; none when nothing changes
// (the requested profile unchanged is returned as given).
std::optional<std::string> profile_for_tab(std::optional<std::string_view> requested,
                                           std::optional<std::string_view> default_profile, const AgentSettings& s);

}  // namespace rez::agent_launch

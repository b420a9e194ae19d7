/*
 * Lowers the preset a tab would open to the permission stored for its agent. profile_for_tab picks
 * and trims a profile name, configured_level finds the agent behind it, and configured_permission
 * supplies the limit to compare with. Nothing is remembered between calls: the settings come in
 * with each one, and their map pointers may be null.
 */
#include "files/agent_launch/agent_launch.hpp"

#include "base/text/text.hpp"

namespace rez::agent_launch {

using agent_cli::Preset;
using agent_cli::Shape;

const agent_cli::Args& permission_args(const Descriptor& row, Permission mode) {
  switch (mode) {
    case Permission::Ask: return row.ask_args;
    case Permission::Auto: return row.auto_args.empty() ? row.ask_args : row.auto_args;
    case Permission::Skip: return row.skip_args;
  }
  return row.ask_args;
}

using agent_cli::first_with;

Permission configured_permission(std::string_view agent_id, const AgentSettings& s) {
  std::string_view word = s.permission;
  // A per-agent word replaces the default even when it is unknown: "sometimes" over a default of
  // "skip" gives Ask, not Skip.
  if (s.per_agent)
    if (auto it = s.per_agent->find(std::string(agent_id)); it != s.per_agent->end()) word = it->second;
  return agent_cli::permission_of(word).value_or(Permission::Ask);
}

std::string configured_level(std::string_view profile, const AgentSettings& s) {
  auto found = agent_cli::preset_by_profile(profile);
  if (!found) return std::string(profile);
  const Permission allowed = configured_permission(found->agent->id, s);
  // Relies on Permission's enumerators rising from Ask through Auto to Skip.
  if (allowed >= found->preset->permission) return std::string(profile);
  if (const Preset* same_shape = first_with(*found->agent, allowed, found->preset->shape))
    return std::string(same_shape->profile);
  return std::string(find_variant(*found->agent, allowed).profile);
}

std::optional<std::string> model_for(const AgentSettings& s, std::string_view agent_id) {
  if (!s.models) return std::nullopt;
  auto it = s.models->find(std::string(agent_id));
  // check_model yields a value when it refuses the model, so a refused one counts as unset.
  if (it == s.models->end() || agent_cli::check_model(it->second)) return std::nullopt;
  return it->second;
}

std::optional<std::string> profile_for_tab(std::optional<std::string_view> requested,
                                           std::optional<std::string_view> default_profile, const AgentSettings& s) {
  const bool use_requested = requested && !text::trim(*requested).empty();
  if (!use_requested && !default_profile) return std::nullopt;
  const std::string_view chosen = text::trim(use_requested ? *requested : *default_profile);
  std::string level = configured_level(chosen, s);
  // Compared with the trimmed name, so surrounding blanks alone do not count as a lowering.
  if (level != chosen) return level;
  if (use_requested) return std::string(*requested);
  return std::nullopt;
}

}  // namespace rez::agent_launch

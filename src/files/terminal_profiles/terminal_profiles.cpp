#include "files/terminal_profiles/terminal_profiles.hpp"

#include <algorithm>

#include "base/paths/paths.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "files/agent_launch/agent_launch.hpp"

namespace rez::terminal_profiles {

std::vector<std::string> load_catalogue() {
  std::vector<std::string> ids{"shell"};
  for (const auto& d : agent_cli::descriptors())
    for (const auto& p : d.presets) ids.emplace_back(p.profile);
  return ids;
}

std::filesystem::path catalogue_path() { return paths::rez_config_dir() / "terminal-profiles.json"; }

Result<AgentProgram, std::string> resolve_program(std::string_view profile) {
  const auto catalogue = load_catalogue();
  if (std::find(catalogue.begin(), catalogue.end(), profile) == catalogue.end())
    return std::unexpected("no such terminal profile: " + std::string(profile));
  const auto found = agent_cli::preset_by_profile(profile);
  if (!found) {
    std::string can;
    for (const auto& p : catalogue)
      if (agent_cli::preset_by_profile(p)) can += (can.empty() ? "" : ", ") + p;
    return std::unexpected("the '" + std::string(profile) +
                           "' profile does not name a coding agent, so it cannot be started as one. Profiles that "
                           "can: " + can + ". Use POST /api/agents/panes for a plain terminal.");
  }
  const auto& row = *found->agent;
  if (row.program.empty()) return std::unexpected("the '" + std::string(profile) + "' profile has no program");
  AgentProgram out;
  out.kind = std::string(row.agent_kind.value_or(row.id));
  out.program = std::string(row.program);
  for (auto a : agent_launch::permission_args(row, found->preset->permission)) out.args.emplace_back(a);
  return out;
}

}  // namespace rez::terminal_profiles

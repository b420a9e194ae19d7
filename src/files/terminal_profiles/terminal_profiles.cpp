#include "files/terminal_profiles/terminal_profiles.hpp"

#include "base/paths/paths.hpp"
#include "terminals/agent_cli/agent_cli.hpp"

namespace rez::terminal_profiles {

std::vector<std::string> load_catalogue() {
  std::vector<std::string> ids{"shell"};
  for (const auto& d : agent_cli::descriptors())
    for (const auto& p : d.presets) ids.emplace_back(p.profile);
  return ids;
}

std::filesystem::path catalogue_path() { return paths::rez_config_dir() / "terminal-profiles.json"; }

}  // namespace rez::terminal_profiles

#include "project/targets/detect.hpp"

#include "files/run_scripts/discover.hpp"
#include "project/spaces/layer.hpp"
#include "project/targets/detect_apps.hpp"

namespace rez::targets {

RepoScan scan_repository(const std::filesystem::path& root) {
  AppDetection d = detect_applications(root);
  return RepoScan{std::move(d.proposals), std::move(d.scripts), std::move(d.limits)};
}

json::Array detect_commands(const std::filesystem::path&, const std::vector<DetectedScript>&, const std::string&,
                            const std::vector<std::string>&, std::string_view) {
  return {};
}

ScriptDiscovery discover_scripts(const std::filesystem::path& repository, std::size_t limit) {
  auto found = run_scripts::discover_noted(repository, limit);
  ScriptDiscovery out;
  out.limits = std::move(found.limits);
  for (const auto& s : found.scripts) {
    std::string folder = run_scripts::folder_of(s, repository).lexically_relative(repository).generic_string();
    if (folder.empty()) folder = ".";
    out.scripts.push_back(DetectedScript{s.id, s.display, std::move(folder), s.guarded, s.shell, s.env});
  }
  return out;
}

std::vector<DetectedScript> discover_with_limit(const std::filesystem::path& repository, std::size_t limit) {
  return discover_scripts(repository, limit).scripts;
}

std::optional<Offered> offered_commands(const std::filesystem::path& projects_root, const project::Meta& meta) {
  auto offer = spaces_resolve::targets_for(projects_root, meta);
  if (!offer) return std::nullopt;
  return Offered{std::move(offer->commands), std::move(offer->by)};
}

}  // namespace rez::targets

#include "project/targets/detect.hpp"

#include "project/run_scripts/discover.hpp"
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

std::vector<DetectedScript> discover_with_limit(const std::filesystem::path& repository, std::size_t limit) {
  std::vector<DetectedScript> out;
  for (const auto& s : run_scripts::discover(repository, limit)) {
    std::string folder = std::filesystem::path(s.cwd).lexically_relative(repository).generic_string();
    if (folder.empty()) folder = ".";
    out.push_back(DetectedScript{s.id, s.command, std::move(folder), s.production});
  }
  return out;
}

std::optional<Offered> offered_commands(const std::filesystem::path& projects_root, const project::Meta& meta) {
  auto offer = spaces_resolve::targets_for(projects_root, meta);
  if (!offer) return std::nullopt;
  return Offered{std::move(offer->commands), std::move(offer->by)};
}

}  // namespace rez::targets

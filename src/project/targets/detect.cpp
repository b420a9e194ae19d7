/*
 * Adapts what run-script discovery, the application scan and the space lookup return to the plain
 * records of the targets. Control crosses between here and the application scan: `scan_repository`
 * calls `detect_applications`, which calls back into `discover_scripts` for the scripts it
 * returns. Those records can later be handed to `detect_commands`, which turns them back into run
 * scripts for the candidate search.
 */
#include "project/targets/detect.hpp"

#include "files/run_scripts/discover.hpp"
#include "project/spaces/layer.hpp"
#include "project/targets/detect_apps.hpp"
#include "repo/project_commands/project_commands.hpp"

namespace rez::targets {

RepoScan scan_repository(const std::filesystem::path& root) {
  AppDetection d = detect_applications(root);
  return RepoScan{std::move(d.proposals), std::move(d.scripts), std::move(d.limits)};
}

json::Array detect_commands(const std::filesystem::path& root, const std::vector<DetectedScript>& scripts,
                            const std::string& folder, const std::vector<std::string>& others, std::string_view command) {
  std::vector<run_scripts::RunScript> found;
  found.reserve(scripts.size());
  for (const auto& d : scripts) {
    run_scripts::RunScript s;
    s.id = d.id;
    s.source = d.source;
    s.path = d.folder;
    s.name = d.name;
    s.kind = d.kind;
    s.display = d.display;
    s.guarded = d.production;
    found.push_back(std::move(s));
  }
  return project_commands::to_json(project_commands::detect(root, found, folder, others, command));
}

ScriptDiscovery discover_scripts(const std::filesystem::path& repository, std::size_t limit) {
  auto found = run_scripts::discover_noted(repository, limit);
  ScriptDiscovery out;
  out.limits = std::move(found.limits);
  for (const auto& s : found.scripts) {
    // Purely textual, the disk is not asked: "/r/apps/web" against "/r" gives "apps/web". When the
    // two paths cannot be related the result is empty, and the script is then filed under the
    // root.
    std::string folder = run_scripts::folder_of(s, repository).lexically_relative(repository).generic_string();
    if (folder.empty()) folder = ".";
    // Filled by position, so the order must follow the fields of `DetectedScript`; neighbours
    // share a type, and a swap would still compile.
    out.scripts.push_back(
        DetectedScript{s.id, s.display, std::move(folder), s.guarded, s.shell, s.env, s.source, s.name, s.kind});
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

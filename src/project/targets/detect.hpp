#pragma once
// What the targets see of the repository itself: the application scan, the
// run scripts found in manifests, the command candidates for one command,
// and what the workspace or a space offers.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "v2/project_records/records.hpp"

#include "files/run_scripts/run_script.hpp"

namespace rez::targets {

struct DetectedScript {
  std::string id;  // "<source>:<folder>:<name>"
  std::string display;
  std::string folder;
  bool production = false;
  // Set by an authored entry that runs through its own shell or sets
  // variables of its own (run_scripts::RunScript's shell and env).
  bool shell = false;
  run_scripts::Env env;
  // Where it was found and what it is: the manifest word, its own name, its kind.
  std::string source;
  std::string name;
  std::string kind = "other";
};

struct RepoScan {
  json::Array candidates;  // {id, folder, kind, files, why, confidence, pipeline?}
  std::vector<DetectedScript> scripts;
  std::vector<std::string> limits;
};

// The application scan of a repository root.
RepoScan scan_repository(const std::filesystem::path& root);

// The candidates for one command in one application's folder, the other
// applications' folders left out: {ref, file, folder, display, why,
// confidence, guarded?} each (project_commands::detect).
json::Array detect_commands(const std::filesystem::path& root, const std::vector<DetectedScript>& scripts,
                            const std::string& folder, const std::vector<std::string>& others,
                            std::string_view command);

// The repository's run scripts, at most `limit`: their ids, command lines,
// folders (relative, "." for the root) and production marks.
std::vector<DetectedScript> discover_with_limit(const std::filesystem::path& repository, std::size_t limit);
// The same with the sentences that say where discovery's lists stopped short.
struct ScriptDiscovery {
  std::vector<DetectedScript> scripts;
  std::vector<std::string> limits;
};
ScriptDiscovery discover_scripts(const std::filesystem::path& repository, std::size_t limit);

// What the selected space offers the project: command name to command
// line, and the offerer's name.
struct Offered {
  std::vector<std::pair<std::string, std::string>> commands;
  std::string by;
};
std::optional<Offered> offered_commands(const std::filesystem::path& projects_root, const project::Meta& meta);

}  // namespace rez::targets

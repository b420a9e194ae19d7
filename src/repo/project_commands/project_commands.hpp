#pragma once
// The candidate ways of running one command of one application in a
// checkout: the run scripts in the application's folders that carry the
// command's name (or, failing that, its kind), the recipes of the task files
// in the folder and its direct sub-folders, and for a Flutter app the
// preview's own start line. Only a list: choosing is the person's.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "files/run_scripts/run_script.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project_commands {

using project::targets::CommandRef;

// One candidate: what a target stores to run it, the file and folder it
// comes from (relative to the checkout, "/" separated), the command as
// shown, why it is one, and how sure that is (0.5 to 0.9).
struct TargetCandidate {
  CommandRef ref;
  std::string file;
  std::string folder;
  std::string display;
  std::string why;
  float confidence = 0.5f;
  bool guarded = false;  // written only when true
  bool operator==(const TargetCandidate&) const = default;
  static const json::Record<TargetCandidate>& json_record();
};

json::Value to_json(const TargetCandidate& c);
json::Array to_json(const std::vector<TargetCandidate>& list);

// The words that start a folder's app for its preview, or nothing. The
// service fills it with the previews' own detector; unset, no folder has one.
using StartCommand = std::function<std::optional<std::vector<std::string>>(const std::filesystem::path& folder)>;
void set_start_command(StartCommand lookup);

// The candidates for `command` ("run", "build", "test", "lint",
// "typecheck" or "style") of the application at `app_folder` (relative,
// "." for the whole checkout) whose sibling applications sit at
// `other_folders`. Nothing fails: what cannot be read adds nothing.
std::vector<TargetCandidate> detect(const std::filesystem::path& root, const std::vector<run_scripts::RunScript>& scripts,
                                    std::string_view app_folder, const std::vector<std::string>& other_folders,
                                    std::string_view command);

// The recipe names of a make or just file, and of a Taskfile's `tasks:`
// section, in order of appearance, each once.
std::vector<std::string> make_recipes(std::string_view text);
std::vector<std::string> taskfile_recipes(std::string_view text);

// Whether the folder `folder` belongs to the application at `app` rather
// than to another application nested inside it.
bool in_app_scope(std::string_view folder, std::string_view app, const std::vector<std::string>& others);
// Dot folders and the dependency and build folders no scan goes into.
bool is_skipped_dir(std::string_view name);

}  // namespace rez::project_commands

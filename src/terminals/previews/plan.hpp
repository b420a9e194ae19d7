#pragma once
// The blocking steps of the preview routes: which application (and so
// which registry key and folder) a request means, what a start runs, and
// the app folder's document. Plain functions over the project's meta and
// the file system; failures are sentences the routes turn into 404 or 400.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "files/run_scripts/run_script.hpp"
#include "terminals/previews/resolve.hpp"
#include "v2/project_records/records.hpp"

namespace rez::previews {

struct PreviewBody;

// The application a request means and its folder.
struct AppChoice {
  std::optional<std::string> app;  // none: the project itself
  std::filesystem::path dir;
  std::string source;  // "override", "target", "repo" or "default"
  std::optional<std::string> url;  // the application's own address, when it names one
  // The application's run command, or why it cannot be prepared.
  std::optional<run_scripts::RunScript> run_target;
  std::optional<std::string> run_target_problem;
};
// A named application must be one the project's targets resolve ("this
// project has no repository, so it has no application '…'", "no
// application '…' in this project — it has …"). Without a name: the
// meta's appDir, else the targets' current application (projects with a
// repository), else the repository when it holds a manifest, else
// <root>/<id>/app.
Result<AppChoice> resolve_app(const std::filesystem::path& root, const project::Meta& meta,
                                           const std::optional<std::string>& requested);

// What runs when a start names neither a command nor a script: the
// application's run command in its folder (a production step refused),
// else the folder's development command.
Result<ScriptCommand> default_command(const AppChoice& choice);

struct Plan {
  std::vector<std::string> command;
  std::filesystem::path dir;
  std::optional<std::string> app;
  std::optional<std::string> url;
};
// What a start runs, and where: the body's command, else its run script,
// else the application's run command (a production step refused), else
// the folder's development command.
Result<Plan> plan_preview(const std::filesystem::path& root, const project::Meta& meta,
                                       const PreviewBody& body);

// {dir, exists, source, command, commandProblem, devScripts, target}.
json::Value appdir_document(const std::filesystem::path& root, const project::Meta& meta);

// The appDir a POST /api/projects/:id/appdir sets: null for none or blank,
// the trimmed absolute path, or the sentence refusing a relative one.
Result<json::Value> appdir_value(const std::optional<std::string>& dir);

}  // namespace rez::previews

#pragma once
// The edits of the run-scripts routes: one authored entry set or removed in
// `.rez/run.json` (under the run file's lock), the guarded mark only the
// person takes off, the set-up prompt for an agent, and the error reply.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "files/run_scripts/discover.hpp"
#include "files/run_scripts/run_file.hpp"
#include "files/run_scripts/run_script.hpp"

namespace rez::run_scripts {

struct SetResult {
  RunScript script;
  CustomState custom;
};

// Creates or replaces the entry `name` with the body: a JSON object whose
// `id`, when a text, is the name; an agent's edit keeps a guarded entry
// guarded; a production step stays guarded whoever asks; the body is
// validated before it is stored in place (or appended).
Result<SetResult, RunScriptError> set_custom(const std::filesystem::path& repository, std::string_view name,
                                             json::Value body, bool person);
// Removes every entry `name` ("no custom script \"{name}\"" when none);
// only the person removes a guarded one.
Result<CustomState, RunScriptError> remove_custom(const std::filesystem::path& repository, std::string_view name,
                                                  bool person);

// The listing route's answer for the repository (or worktree) folder:
// {repo, scripts, custom, limits, packageManagers, aiPrompt}.
json::Value scripts_listing(std::string_view project_id, const std::filesystem::path& repository,
                            const std::optional<std::string>& preview_url);

// The prompt that asks an agent to set up the project's run scripts.
std::string setup_prompt(std::string_view project_id, const std::filesystem::path& repository,
                         const Discovery& found);

// {"error": message} with the status of the error's kind.
json::Value error_body(const RunScriptError& e);

}  // namespace rez::run_scripts

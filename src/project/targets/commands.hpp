#pragma once
// An application's commands as run scripts: the project checks' words
// (build, test, lint, typecheck, run and their other spellings) looked up
// in the targets, else in what the repository offers, with production
// steps marked.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "files/run_scripts/run_script.hpp"
#include "repo/resolve/targets.hpp"

namespace rez::targets {

// "build", "test", "lint", "typecheck" (also type-check, check-types, tsc)
// and "run" (also dev), after trimming, case as written; else none.
std::optional<std::string> command_kind(std::string_view word);

// {"target:<app>:<kind>", "target", kind, "<kind> of <label>", the folder,
// the command line and its parts}.
run_scripts::RunScript command_script(const resolve::ResolvedApp& app, std::string_view kind,
                                      const std::string& folder, const std::string& line,
                                      std::vector<std::string> parts);
// The same script with nothing to run and the reason why.
run_scripts::RunScript unresolved_script(const resolve::ResolvedApp& app, std::string_view kind,
                                         const std::string& folder, std::string explanation);
// One reference resolved against the checkout.
Result<run_scripts::RunScript> build_script(const resolve::ResolvedTargets& t, const resolve::ResolvedApp& app,
                                            std::string_view kind, const project::targets::CommandRef& ref);

// The application's run script; none when it has no run command.
Result<std::optional<run_scripts::RunScript>> run_script(const resolve::ResolvedTargets& t,
                                                         const resolve::ResolvedApp& app);

// An application's command nothing is chosen for: how many candidates its
// folder offers (the other applications' folders left out) and, when it is
// exactly one, that one as a run script or why it does not resolve.
struct DetectedCommand {
  std::size_t candidates = 0;
  std::optional<Result<run_scripts::RunScript>> script;
};
DetectedCommand detected_command(const resolve::ResolvedTargets& t, const resolve::ResolvedApp& app,
                                 std::string_view kind);

struct CheckScript {
  run_scripts::RunScript script;
  std::string app;
  std::string label;
  std::string folder;
  std::string kind;
  std::string how;  // "set" or "detected"
};
std::optional<CheckScript> check_script(const resolve::ResolvedTargets& t, std::string_view word);

// Whether a script's folder lies in `folder` and not in one of `others`
// that itself lies inside it ("." never counts as such).
bool folder_belongs(std::string_view script_folder, std::string_view folder, const std::vector<std::string>& others);
std::optional<std::vector<run_scripts::RunScript>> scripts_of_current_app(
    const resolve::ResolvedTargets& t, const std::vector<run_scripts::RunScript>& scripts);

}  // namespace rez::targets

#pragma once
// A declared check turned into something runnable: the check the process
// document declares under an id, and the command line it runs, found among
// the repository's run scripts and the commands of the project's targets,
// or the sentence that says what to fix.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"
#include "files/run_scripts/run_script.hpp"

namespace rez::checks {

// The check declared under exactly that id in the project's process, or
// "no check '{id}' in this project's process — declared: {ids} ...".
Result<project::CheckSpec> check_by_id(const project::Project& project, std::string_view id);
// The check's script, trimmed; "test" when it names none.
std::string script_or_default(const project::CheckSpec& check, const project::Project& project);
// The check's own kind when it declares one, else the script's.
std::string run_kind(const project::CheckSpec& check, const run_scripts::RunScript& script);

// The repository's run scripts, then the commands of the project's targets
// ("target:<app>:<command>"), in that order.
std::vector<run_scripts::RunScript> runnable_scripts(const project::Meta& meta, const std::filesystem::path& checkout);

// How a name finds its script among a list: by exact id, then by name,
// then by kind, each narrowed to the source the text names.
struct Pick {
  enum class Kind { Found, Several, None } kind = Kind::None;
  std::vector<run_scripts::RunScript> scripts;  // the one found, or the candidates
  std::string description;                      // "named '{name}'" or "of kind '{kind}'"
  std::string name, wanted_kind;
};
Pick pick_script(const std::vector<run_scripts::RunScript>& scripts, const project::CheckSpec& check);
Result<run_scripts::RunScript> resolve_script(const std::vector<run_scripts::RunScript>& scripts,
                                              std::string_view check_id, const project::CheckSpec& check);

// The command the check runs in the checkout: a target's command word, else
// a run script; guarded production steps refused. A blocking call.
Result<run_scripts::RunScript> resolve_command(std::string_view check_id, const project::CheckSpec& check,
                                               const project::Meta& meta, const std::filesystem::path& checkout);

}  // namespace rez::checks

#pragma once
// One authored entry of `.rez/run.json` checked member by member in a fixed
// order (the first problem is the answer, one sentence shown as it stands)
// and composed into the exact argument vector that runs; the package
// manager a folder uses, and whether this machine can run a script.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "files/run_scripts/run_script.hpp"

namespace rez::run_scripts {

// The validated entry wrapped in the script that reports it (`preview`
// left to discovery), or the sentence of the first problem.
Result<RunScript> validate_entry(const std::filesystem::path& repository, const json::Value& entry);
// The package manager found up from each cwd (detect_package_manager_upward),
// for the entries of one run file: each cwd is looked up once.
class ManagersUpward {
 public:
  std::optional<std::string> of(const std::filesystem::path& repository, std::string_view cwd);

 private:
  std::map<std::string, std::optional<std::string>, std::less<>> found_;
};
// The same, the managers of the cwds shared with the file's other entries.
Result<RunScript> validate_entry(const std::filesystem::path& repository, const json::Value& entry,
                                 ManagersUpward& managers);

Result<AuthoredPreview> parse_authored_preview(const json::Value& preview);
// A list of words from a vocabulary: duplicates dropped, file order kept.
Result<std::vector<std::string>> list_field(const json::Object& entry, std::string_view member,
                                                         const std::vector<std::string_view>& vocabulary);

struct ScriptComposition {
  std::vector<std::string> argv;
  bool shell = false;
  std::string display;
};
// The lines before an entry's main step: "{manager} install" when it asks
// for the install (its own manager, else the one found up from its cwd),
// then its `before` lines.
Result<std::vector<std::string>> steps_before_main(const CustomEntry& entry, const std::filesystem::path& repository);
// The entry's argv unchanged when it is a plain argv with nothing before
// it; else `bash -ec` over the install line, the before lines and the main
// step.
Result<ScriptComposition> compose(const CustomEntry& entry, const std::filesystem::path& repository);
// The command; else the argv POSIX-quoted; else the script's first
// non-blank line.
std::string main_step_display(const CustomEntry& entry);

// The ids of the run file's entries that validate and are guarded.
std::set<std::string> guarded_ids(const std::filesystem::path& repository);
// One entry object of the run file: it validates and comes out guarded.
bool entry_is_guarded(const std::filesystem::path& repository, const json::Value& entry);

// The shell-id check of the shell preferences (one sentence, or none for a
// good id). It lives above this floor: the composition installs it; unset,
// every text passes.
using ShellIdCheck = std::optional<std::string> (*)(std::string_view id);
void set_shell_id_check(ShellIdCheck check);

// ---- package managers and the machine's fit

// A package.json folder's manager: its `packageManager` name, else the
// first of pnpm-lock.yaml, yarn.lock, bun.lockb, bun.lock, else npm.
std::string package_manager_of(const std::filesystem::path& folder, const json::Value* manifest);
// The root's: its package.json's `packageManager`, else the first root
// lockfile of pnpm, yarn, bun (two forms), npm; else none.
std::optional<std::string> detect_root_package_manager(const std::filesystem::path& repository);
// From the cwd up to the repository: the first lockfile (pnpm, bun, bun,
// yarn, npm) found on the way, else the root rule.
std::optional<std::string> detect_package_manager_upward(const std::filesystem::path& repository,
                                                         std::string_view cwd);
// The root's manager and those of pnpm, npm, bun, yarn found on PATH.
PackageManagers package_managers(const std::filesystem::path& repository);
// "linux", "macos" or "windows".
std::string_view this_platform();
// "This script runs on {platforms} only — this machine is {platform}.",
// else the first problem of the named toolchains (toolchains.hpp), else
// none.
std::optional<std::string> unavailable_reason(const std::vector<std::string>& platforms,
                                              const std::vector<std::string>& toolchains);
// A JSON file's value: none when it cannot be read (a regular file of at
// most 1 MiB) or does not parse.
std::optional<json::Value> read_json_file(const std::filesystem::path& file);
// The run file's document, read as a regular file never through a link
// (the file's owner is the repository: a link in its place is not read);
// `present` when something stands there, `error` the errno of a failed
// read (0 when it read, or the text did not parse).
struct RunJsonRead {
  std::optional<json::Value> document;
  bool present = false;
  int error = 0;
};
RunJsonRead read_run_json_noted(const std::filesystem::path& repository);
std::optional<json::Value> read_run_json(const std::filesystem::path& repository);
// Whether the program is an executable file on that PATH (the service's
// own when none).
bool program_on_path(std::string_view program, std::optional<std::string_view> path_value = std::nullopt);

}  // namespace rez::run_scripts

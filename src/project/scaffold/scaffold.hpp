#pragma once
// Scaffolders: outside generators (create-next-app, cargo init, go mod init
// ...) that start a project's code. A caller names a scaffolder of the
// catalogue (built in, plus the user's scaffolders.json), a package manager
// and flag ids; the argument vector is always composed here from the
// catalogue, never taken from a caller.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::scaffold {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

struct FlagDef {
  std::string id;
  std::string label;
  std::optional<std::string> summary;
  bool default_on = false;  // key `default`
  Argv on;
  Argv off;
  static const json::Record<FlagDef>& json_record();
};

struct Def {
  std::string id;
  std::string label;
  std::string summary;
  std::vector<std::string> tags;
  std::string type_id;
  std::string run_in;  // "parent" or "project"
  std::map<std::string, Argv> commands;
  Argv command;
  Argv args;
  std::map<std::string, Argv> pm_flags;
  std::vector<FlagDef> flags;
  std::vector<std::string> post_steps;
  std::map<std::string, Argv> dev;
  bool builtin = false;  // not a key of the file
  static const json::Record<Def>& json_record();
};

// pnpm, npm, bun, yarn: the preference order everywhere.
const std::vector<std::string>& package_managers();
// The def's package managers in that order; empty for a `command` entry.
std::vector<std::string> def_package_managers(const Def& def);

Result<std::vector<Def>> parse_catalogue(std::string_view text);
// One definition of the user's file: a usable id, exactly one of a
// non-empty `commands` and a non-empty `command`, runIn "parent" or
// "project". The first failure's sentence.
Status check_def(const Def& def);
// The bundled entries that pass check_def, in their order; each one left
// out adds "scaffolders.json (bundled): <why>" to `warnings`. Repeated ids
// all pass (a lookup by id takes the first).
void keep_valid_bundled(std::vector<Def>& defs, std::vector<std::string>& warnings);
// REZ_SCAFFOLDERS when set, else scaffolders.json in the user's
// configuration folder (config::json_file_path).
fs::path scaffolders_path();

struct Loaded {
  std::vector<Def> defs;
  std::vector<std::string> warnings;
};
// The built-in entries, then the user's usable ones; never fails.
Loaded load_catalogue();
Result<Def> find_scaffolder(std::string_view id);

Result<Argv> compose_argv(const Def& def, const std::optional<std::string>& pm,
                          const std::optional<std::vector<std::string>>& flags, std::string_view name);
std::optional<Argv> dev_command(const Def& def, const std::optional<std::string>& pm);

// Available, or "needs <program> on PATH".
std::optional<std::string> availability(const Def& def);
json::Value scaffolder_view(const Def& def);
// {scaffolders, packageManagers, userPath, warning?}.
json::Value catalogue();

// The package manager to use (none for a `command` entry), or the refusal.
Result<std::optional<std::string>> resolve_package_manager(const Def& def, const std::optional<std::string>& requested);

// Whether the folder holds .git (when counted), package.json, Cargo.toml,
// pyproject.toml, go.mod or a *.csproj entry.
bool looks_scaffolded(const fs::path& folder, bool count_git);
// Whether git's log of the folder lists no commit (a failing log counts).
bool repo_is_empty(const fs::path& folder);
// <root>/<id>/<id> when that folder exists, else <code folder>/<id>, with
// the project's own folder standing in when no code folder is set.
Result<fs::path> target_dir(const fs::path& projects_root, const project::Meta& meta);
struct Target {
  fs::path folder;
  bool into_existing = false;  // the project's empty repository
};
Result<Target> resolve_target(const fs::path& projects_root, const project::Meta& meta);

// The answer of GET /api/projects/:id/scaffold: the stored choice, the
// folder it writes into and the script it would run (each null when no
// scaffold is chosen), whether that folder already holds a project, and,
// only when the folder could not be worked out, why.
struct ScaffoldState {
  json::Value spec;
  std::optional<std::string> target;
  bool done = false;
  json::Value script;
  std::optional<std::string> error;
  static const json::Record<ScaffoldState>& json_record();
};
json::Value state(const fs::path& projects_root, const project::Meta& meta);

// The configure request: a ScaffoldSpec and `replace`.
struct Request {
  std::string scaffolder;
  std::optional<std::string> package_manager;
  std::optional<std::vector<std::string>> flags;
  bool replace = false;
  static const json::Record<Request>& json_record();
};
struct Refusal {
  std::uint16_t status = 400;
  std::string error;
};
// The checks in order, the target folder, the recorded scaffold; the state.
Result<json::Value, Refusal> configure(const fs::path& projects_root, std::string_view id, const Request& request);

}  // namespace rez::scaffold

namespace rez::proc {
// Whether an executable of that name is found on PATH.
bool on_path(std::string_view program);
}  // namespace rez::proc

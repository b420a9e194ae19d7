#pragma once
// The run scripts a repository offers: the scripts of its package.json
// manifests (the root's, those of the folders its workspaces name at any
// depth, and those one and two levels down) and the entries of its own `.rez/run.json`;
// their kinds, the launch of one of them, and the refusal of a production
// step that only a person starts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "files/run_scripts/run_script.hpp"

namespace rez::run_scripts {

// The list limit: 60 scripts, unless the calling thread has raised it (a
// ListLimit in scope); discover_with_limit raises it to 2000 for one call.
inline constexpr std::size_t kListLimit = 60;
inline constexpr std::size_t kLongListLimit = 2000;
// The calling thread's list limit.
std::size_t list_limit();
// Sets the calling thread's list limit while it lives and puts the previous
// one back when it goes, on every way out. Blocking code only: never held
// across a co_await (the coroutine may go on on another thread).
class ListLimit {
 public:
  explicit ListLimit(std::size_t limit);
  ~ListLimit();
  ListLimit(const ListLimit&) = delete;
  ListLimit& operator=(const ListLimit&) = delete;

 private:
  std::size_t previous_;
};

// The parts of "<source>:<folder>:<name>": the folder and the name.
std::string folder_of_id(std::string_view id);
std::string name_of_id(std::string_view id);

// A manifest's text (package.json, pnpm-workspace.yaml, Cargo.toml and the
// like): a regular file of at most 1 MiB, a link to one followed, opened
// without waiting on a pipe or reading a device; none otherwise.
inline constexpr std::uint64_t kManifestMaxBytes = 1024 * 1024;
std::optional<std::string> read_manifest(const std::filesystem::path& file);

// Whether the folder, relative to the repository, stays inside it once
// every link that exists on the way is followed (a folder that does not
// exist yet is judged by the part that does): canonical paths compared by
// whole components.
bool within_repository(const std::filesystem::path& repository, std::string_view folder);

// Discovery order: the root's package.json, the other manifests by folder,
// then `.rez/run.json`; at most `limit`. Ids "package.json:<folder>:<name>"
// and "custom:<folder>:<name>"; `command` is what a person sees.
// A manifest gives at most its first 20 scripts by name; every entry of the
// run file is kept, and the discovered ones fill the room they leave.
std::vector<RunScript> discover(const std::filesystem::path& repository, std::size_t limit);
// The same under the calling thread's list limit.
std::vector<RunScript> discover(const std::filesystem::path& repository);

// The same with the sentences that say where a list stopped short: "{file}
// has {n} scripts; the first 20 by name are listed", then "the list stops
// at {limit} scripts; this repository may have more than are listed (every
// entry of .rez/run.json is)".
struct Discovery {
  std::vector<RunScript> scripts;
  CustomState custom;
  std::vector<std::string> limits;
};
Discovery discover_noted(const std::filesystem::path& repository, std::size_t limit);
// With the project's preview address, which a dev or start script that names
// no port of its own takes.
Discovery discover_noted(const std::filesystem::path& repository, std::size_t limit,
                         const std::optional<std::string>& preview_url);
Discovery discover_noted(const std::filesystem::path& repository);
// The long list, for the callers that need every script (project checks,
// targets, the production ids): the list limit raised to 2000 on this
// thread for the call alone.
Discovery discover_with_limit(const std::filesystem::path& repository);

// The development servers a folder can start: its dev scripts that are not
// shell scripts, need no environment of their own, can run here and are no
// guarded step; the root's first, then by path and name; at most 24.
std::vector<RunScript> dev_scripts(const std::filesystem::path& folder);

// The script of that id ready to start: its argument vector, and its
// absolute folder in `cwd`; "Script {id} is not defined in {folder} any
// more", "Script {id} has no command", or its `unavailable` sentence.
Result<RunScript> build_launch(const std::vector<RunScript>& scripts, const std::filesystem::path& repository,
                               std::string_view id);

// Scripts that no discovery lists but a provider names by an id of its
// own (a Worker's "cloud-deploy:<dir>:<name>"): the composition installs
// the reader, which gives none for an id it does not know.
using ProvidedScripts = std::optional<Result<RunScript>> (*)(const std::filesystem::path& working_folder,
                                                             std::string_view id);
void set_provided_scripts(ProvidedScripts reader);

// The script of an id in a working folder, ready to start: a provided one
// when the reader knows the id, else the discovered one (build_launch).
Result<RunScript> resolve(const std::filesystem::path& working_folder, std::string_view id);

// The variables a script's process gets: its environment with the vault's
// values filled for the project (launch.hpp's vault_env).
Result<std::map<std::string, std::string>> vault_env(const RunScript& launch, const std::filesystem::path& folder,
                                                     std::string_view vault_scope);

// The guarded run-file entries' ids, and the id of every discovered script that is a production step:
// the ids no check, automation, workspace or agent may start.
std::set<std::string, std::less<>> production_ids(const std::filesystem::path& repository);

}  // namespace rez::run_scripts

#pragma once
// The Worker folder a run tab works in (dev, logs, deploy, setup): the
// folder found and checked inside the project's code, the Worker's name,
// and the tab's key and label. The key is the same for the same folder and
// name, which is how the window finds a tab already open for that command.
// Nothing here starts or writes anything.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "providers/cloudflare/worker_scripts.hpp"
#include "providers/worker_folders/new_worker.hpp"

namespace rez::cloudflare {

enum class RunKind { Dev, Tail, Deploy, Setup };

struct RunTab {
  std::string key;    // cloud-<kind>:<dir with ':' as %3A>:<name>
  std::string label;  // "Dev · <name>", "Logs · <name>", "Deploy · <name>", "Setup · <name>"
};

std::string run_key(RunKind kind, std::string_view dir, std::string_view name);
// setup_steps(record): the texts of a function record's `setup` array
// (providers/cloudflare/worker_scripts.hpp).

// The worktree a project's run tabs work in: its selected worktree in the
// registry's snapshot ({"projects": [{projectId, worktrees: [{path,
// isMain}], selected?}]}) when that is still listed and not the main one.
std::optional<std::string> selected_worktree(const json::Value& snapshot, std::string_view project_id);

// The tab for the Worker folder `path` (relative to the project's code
// folder, or absolute inside it): refused outside the code folder, without
// a readable configuration, and for setup without setup steps (404).
Result<RunTab, JobFailure> worker_run_tab(RunKind kind, const CodeFolderOf& code_folder_of, std::string_view project_id,
                                          std::string_view path);

// A tab's Worker scope checked in a working folder: `folder` (relative)
// confined below it, a directory, its wrangler configuration naming
// `name`. None, or the sentence ("no wrangler config found at '<folder>'",
// "the wrangler config at '<folder>' names worker 'b', not 'a'", …) with
// the folder as the caller gave it.
std::optional<std::string> check_worker_folder(const std::filesystem::path& working_folder, std::string_view folder,
                                               std::string_view name);

}  // namespace rez::cloudflare

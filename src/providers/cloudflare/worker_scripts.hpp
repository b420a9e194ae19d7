#pragma once
// A project's Workers as run scripts: the four script ids (dev, tail,
// setup, deploy) made and read back, the Worker's local dev server as a
// run script, and whether its folder needs an install first and by which
// manager.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "files/run_scripts/run_script.hpp"

namespace rez::cloudflare {

// The folder text (":" written "%3A") and the Worker name after a prefix.
std::string dev_script_id(std::string_view folder, std::string_view worker);
std::string tail_script_id(std::string_view folder, std::string_view worker);
std::string setup_script_id(std::string_view folder, std::string_view worker);
std::string deploy_script_id(std::string_view folder, std::string_view worker);

struct WorkerScriptRef {
  std::string folder;
  std::string worker;
  bool operator==(const WorkerScriptRef&) const = default;
};
std::optional<WorkerScriptRef> parse_dev_script_id(std::string_view id);
std::optional<WorkerScriptRef> parse_tail_script_id(std::string_view id);
std::optional<WorkerScriptRef> parse_setup_script_id(std::string_view id);
std::optional<WorkerScriptRef> parse_deploy_script_id(std::string_view id);

// "pnpm" or "npm" when the folder has a package.json and no node_modules.
std::optional<std::string> install_manager(const std::filesystem::path& folder);
// The texts of a Worker marker's `setup` array, other elements skipped.
std::vector<std::string> setup_steps(const json::Value& record);

// The dev server of the Worker a cloud-dev id names, in the project's
// working folder: `npx wrangler dev` or the package's own dev script by its
// runner, with the install first when one is needed; the Cloudflare token
// and account come from the vault.
Result<run_scripts::RunScript> dev_run_script(const std::filesystem::path& working_folder, std::string_view id);

// The Worker script a cloud-deploy, cloud-tail, cloud-setup or cloud-dev id
// names, in the project's working folder: `npx wrangler deploy` (its
// install first when needed), `npx wrangler tail --format pretty`, or the
// marker's setup steps under `bash -ec`; its folder resolved and kept inside
// the project; the Cloudflare token and account as vault references. None
// for an id of none of those prefixes.
std::optional<Result<run_scripts::RunScript>> worker_run_script(const std::filesystem::path& working_folder,
                                                                std::string_view id);

}  // namespace rez::cloudflare

#pragma once
// GitHub repositories cloned into the clone folder of the projects root:
// the import job (one `git clone` in the background, followed by its id)
// and the routes that start and follow it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}

namespace rez::github {

struct ImportStart {
  std::string job_id;
  std::filesystem::path dest;
};
// Picks a free folder named after the repository under `<root>/clones`
// (then "-2" up to "-999"), records a running job and clones
// `<REZ_GITHUB_CLONE_BASE>/<owner>/<name>.git` there in the background,
// without hooks and without reading the clone's own configuration.
Result<ImportStart> start_clone_import(const std::filesystem::path& projects_root, std::string_view full_name);
// {jobId, state ("running", "done", "failed"), fullName, dest, error?}.
std::optional<json::Value> import_job(std::string_view job_id);

void router(api::Routes& routes);

}  // namespace rez::github

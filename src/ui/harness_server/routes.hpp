#pragma once
// The component harness's control-plane routes: GET /api/components/harness/:lib
// (the status; the first call builds) and POST …/:lib/build (build now).
// Libraries are `global` (the shared component library) and `project:<id>`.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}

namespace rez::harness_server {

void router(api::Routes& routes);

// How the shared component library is reached: whether it is on (for the
// workspace, or for one project) and its folder made ready. The library's
// module fills it; without it the library is on and its folder is
// REZ_COMPONENTS, else `<projects root>/components`.
struct LibrarySource {
  std::function<Result<bool>(const std::filesystem::path& projects_root, const std::optional<std::string>& project)>
      enabled;
  std::function<Result<std::filesystem::path>(const std::filesystem::path& projects_root)> ready;
};
void set_library_source(LibrarySource source);
// Through the source above: whether the library is on (for the workspace
// or one project), and its folder made ready.
Result<bool> library_enabled(const std::filesystem::path& projects_root, const std::optional<std::string>& project);
Result<std::filesystem::path> library_ready(const std::filesystem::path& projects_root);

}  // namespace rez::harness_server

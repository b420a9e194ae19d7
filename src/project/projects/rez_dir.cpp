/*
 * Prepares a project's side-call folder in steps that each depend on the one before: the id is
 * turned into a path, the path made absolute, the folders created and the configuration written.
 * The first failure ends it.
 */
#include "project/projects/rez_dir.hpp"

#include <system_error>

#include "base/paths/paths.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::projects {

Result<std::pair<std::filesystem::path, std::filesystem::path>> rez_dir_of(
    const std::filesystem::path& root, std::string_view id) {
  namespace fs = std::filesystem;
  auto dir = project::project_dir(root, id);
  if (!dir) return std::unexpected(dir.error());
  fs::path ask = *dir / ".rez" / "ask";
  // The current directory is asked for only when the root is relative.
  if (!ask.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return fail("cwd: " + ec.message());
    ask = cwd / ask;
  }
  std::error_code ec = paths::create_service_dirs(ask);
  if (ec) return fail("create " + ask.string() + ": " + ec.message());
  const fs::path mcp = ask / "mcp.json";
  if (auto w = paths::write_atomic(mcp, kEmptyMcpConfig); !w) {
    return fail("write " + mcp.string() + ": " + w.error().message);
  }
  return std::pair{ask, mcp};
}

}  // namespace rez::projects

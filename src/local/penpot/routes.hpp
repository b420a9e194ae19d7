#pragma once
// The design tool's routes under /api/penpot: whether a token is held and
// forgetting it, its teams, projects and files (list, read, create, rename,
// delete, export), and the editor link of a file.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::penpot {

// POST /api/penpot/setup: a one-time sign-in.
struct PenpotSetupBody {
  std::string email;
  std::string password;
  static const json::Record<PenpotSetupBody>& json_record();
};
// POST /api/penpot/provision-test-account: what is left out is made up.
struct PenpotProvisionBody {
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> fullname;
  static const json::Record<PenpotProvisionBody>& json_record();
};
// POST /api/penpot/files: the project under `project_id` (only that key),
// else the cached default project.
struct PenpotCreateFileBody {
  std::string name;
  std::optional<std::string> project_id;
  static const json::Record<PenpotCreateFileBody>& json_record();
};
// PATCH /api/penpot/files/:file_id.
struct PenpotRenameFileBody {
  std::string name;
  static const json::Record<PenpotRenameFileBody>& json_record();
};
// POST /api/penpot/files/:file_id/export: the archive's name ("exported"),
// the shared libraries (not by default) and the assets embedded (by default).
struct PenpotExportBody {
  std::optional<std::string> name;
  bool include_libraries = false;
  std::optional<bool> embed_assets;
  static const json::Record<PenpotExportBody>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::penpot

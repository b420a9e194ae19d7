#pragma once
// A project's code folder through /api/projects/:id/repo/...: one folder
// level, a path looked at, text files read, saved against their hash and
// deleted, pictures and documents as Base64, and create, rename, copy and
// the Trash. Every route works in the folder resolve_root settles; an
// agent's save of a system MDX document passes the MDX gate first; each
// change is journalled in the project's changelog.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::repofs {

// What the project model above this floor gives the routes: the MDX gate
// of a file write (a 422 body, or the report a passing write carries) and
// the changelog append. Filled by app/control_plane; unset, writes pass
// unchecked and nothing is journalled.
struct WriteHooks {
  struct Gate {
    std::optional<json::Value> refusal;
    std::optional<json::Value> report;
  };
  Gate (*gate)(std::string_view path, std::string_view text, bool force) = nullptr;
  Status (*journal)(const std::filesystem::path& projects_root, std::string_view id, std::string_view tool,
                    const json::Value& args) = nullptr;
  // After a rename inside the code folder: what follows a document there
  // (its saved MDX answers). Never fails.
  void (*renamed)(const state::ControlPlaneState& st, std::string_view id, std::string_view from,
                  std::string_view to) = nullptr;
};
void set_write_hooks(const WriteHooks& hooks);

void router(api::Routes& routes);

}  // namespace rez::repofs

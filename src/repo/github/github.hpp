#pragma once
// GitHub repositories cloned into the clone folder of the projects root, or
// imported as a new project: the import job (one `git clone` in the
// background, followed by its id) and the routes that start and follow it.
#include <cstdint>
#include <expected>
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
// A repository imported as a new project (POST /api/github/import without
// `mode`): the project's id (absent: a free slug of the repository name),
// its title (absent: the repository name), and whether it is marked as an
// application.
struct ProjectImport {
  std::string full_name;
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  std::optional<bool> link;
  bool application = false;
};
struct ProjectImportStart {
  std::string job_id;
  std::string project_id;
  std::filesystem::path dest;
};
// A refusal before any job or project exists: the answer's status and its
// sentence.
struct ImportRefusal {
  std::uint16_t status = 400;
  std::string sentence;
};
// Chooses the id and the destination folder, records a running job and
// starts the worker in the background: it creates the project, clones the
// repository into the destination, records it as the project's repository,
// marks the project as an application when asked, and starts the project's
// knowledge-graph job with the trigger "github". A link to a checkout on
// this machine needs the local checkout search, which is not kept here: a
// link import fails its job with the link sentence.
std::expected<ProjectImportStart, ImportRefusal> start_project_import(const std::filesystem::path& projects_root,
                                                                      const ProjectImport& request);
// The id a repository name gives: lower-case letters, digits and "_", one
// "-" for each run of anything else (none leading or trailing), at most 64
// characters, "repo" when empty; then "-2" up to "-999" until one is free.
Result<std::string> project_id_slug(const std::filesystem::path& projects_root, std::string_view name);
// {state ("running", "done", "failed"), step ("create", "clone", "scan",
// "done"), projectId ("" for a plain clone), dest, error?, startedAt,
// finishedAt?}.
std::optional<json::Value> import_job(std::string_view job_id);

// ---- the project side of a project import --------------------------------

// What a project import asks of the project model and the knowledge graph,
// floors above this one: filled by app/control_plane. A member left unset
// fails its step with "the project model is not here to import projects",
// so without `exists` a project import is refused before any job starts; a
// plain clone needs none of them.
struct ProjectSide {
  // Whether the project is there (project::exists).
  Result<bool> (*exists)(const std::filesystem::path& root, std::string_view id) = nullptr;
  // The new project, of the type when one is given (project::create).
  Status (*create)(const std::filesystem::path& root, std::string_view id, std::string_view title,
                   const std::optional<std::string>& type) = nullptr;
  // The clone recorded as the project's repository: one "github_import"
  // change whose entry holds the full name and the repository.
  Status (*record_repository)(const std::filesystem::path& root, std::string_view id, std::string_view full_name,
                              std::string_view repo) = nullptr;
  // The project marked as an application (application::set).
  Status (*mark_application)(const std::filesystem::path& root, std::string_view id) = nullptr;
  // The technology scan of the repository folder, each finding recorded
  // in the project's "technology" collection unless its layer already has
  // a choice there (a refused record is skipped); the failure says the
  // collection could not be read. Unset: nothing is scanned.
  Status (*record_findings)(const std::filesystem::path& root, std::string_view id,
                            const std::filesystem::path& folder) = nullptr;
  // The project's full knowledge-graph job with the trigger, when the
  // workspace indexes by itself (triggers::auto_index); unset, none starts.
  void (*auto_index)(const std::filesystem::path& root, const std::string& id, std::string_view trigger) = nullptr;
};
void set_project_side(const ProjectSide& side);

void router(api::Routes& routes);

}  // namespace rez::github

#pragma once
// The steps the project routes take before their own work or when they
// fail: the project the path names, the folder an agent works in for it,
// the check and the setting of a folder a person typed, the changelog entry
// after a change, and a folder's Worker name. They keep no state; their
// failures are plain errors (a status and a sentence) that handlers answer
// in the JSON form (api::error_response, api::refusal_of).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "v2/project_records/records.hpp"

namespace rez::api {

// ---------------------------------------------------------------- lookups

// The project the path names. "__settings__" and "__global__" give the
// record that stands for them (project::asset_owner_label: "Settings" or
// "Global", type "coding") without reading the disk; any other id is
// loaded (project::get), its failure answered by its own text: 404 when it
// says "no such" or "No such file", else 400 (from_text). This is the
// missing-project answer other steps give.
Result<project::Project, ApiError> find_project(const std::filesystem::path& root, std::string_view id);

// The git and document handlers' lookup: the id is always loaded
// (project::get, the reserved ids included), its failure answered by the
// text rule.
Result<project::Project, ApiError> load_project(const std::filesystem::path& root, std::string_view id);

// The repository-file handlers' lookup: the reserved ids give their record
// without the disk, any other is loaded; a failure is 404 when its text
// says "no such" or "No such file" or begins with "nothing_to_resume", else
// 400 ("no such project: <id>" answers 404 with that sentence).
Result<project::Project, ApiError> project_or_error(const std::filesystem::path& root, std::string_view id);

// ---------------------------------------------------------------- folders

// The folder an agent works in for a project:
//  - no id, or one of blanks: the projects root;
//  - "__settings__": the settings functions folder (project::functions_dir,
//    made when missing);
//  - else the project is loaded (find_project's failure rule) and its
//    repository answers when it is a git work tree, else its plain folder
//    (resolve::plain_project_folder); a repository that is neither answers
//    400 with its sentence unless `create` is set; then its working folder
//    when it exists; then its own folder under the projects root;
//  - with `create` that own folder is made (its parent, the projects root,
//    must be there: nothing is made outside it, and only after the id
//    passed its check); a failure answers 500 "could not create a working
//    directory for this project's agent seat: <error>";
//  - else 404 "project '<id>' has no directory on disk yet and no
//    repository path, so there is nowhere for an agent to work. Set one:
//    POST /api/projects/<id>/meta {"repo":"/absolute/path/to/a/git/work/tree"},
//    or the Git tab in the window."
Result<std::filesystem::path, ApiError> project_workdir(const std::filesystem::path& root,
                                                        std::optional<std::string_view> id, bool create);
// The same for a project already loaded, from its repository on.
Result<std::filesystem::path, ApiError> project_workdir_of(const std::filesystem::path& root,
                                                           const project::Meta& meta, bool create);

// A folder a person typed for a project, trimmed: true when it holds no
// `.git` entry (a plain folder), false for a git work tree. Else the
// message: "Choose the folder the project's files are in." (blank), "the
// folder must be an absolute path, not '<text>'", "there is no directory
// at <text>".
Result<bool> check_project_folder(std::string_view folder);

// After a passed check: a plain folder becomes workingDir and clears repo;
// a git work tree becomes repo, and workingDir stays only when it is that
// folder or lies inside it (whole components compared). The caller saves.
void set_project_folder(project::Meta& meta, std::string_view folder, bool plain);

// ---------------------------------------------------------------- changes

// The changelog entry a handler appends once its change has succeeded
// (never before): `tool` is the route's action, `args` built from the
// request. A failure is answered by its text (from_text); the change stands.
Result<void, ApiError> record_change(const std::filesystem::path& root, std::string_view id, std::string_view tool,
                                     const json::Value& args);

// ---------------------------------------------------------------- names

// A Worker name from a text: ASCII letters lowered, a-z and digits kept,
// every run of anything else one "-" (none leading), trailing "-" removed,
// "function" when nothing is left, "fn-" in front when it does not begin
// with a letter, cut to 63 characters with trailing "-" removed again.
std::string worker_name(std::string_view text);
// The Worker name of a folder: its last component's ("function" for "" or
// "." or a folder without a last component).
std::string worker_name_for_folder(std::string_view folder);

}  // namespace rez::api

namespace rez::project {
// The project lookup most handlers that take a project id share.
inline Result<Project, api::ApiError> get_or_pseudo(const std::filesystem::path& root, std::string_view id) {
  return api::project_or_error(root, id);
}
}  // namespace rez::project

#pragma once
// The project document of a folder-store project: project.json at the top
// of the folder (two-space indent, one final newline), the layout marker
// rez.json and the git files. What is true only on this machine stays out
// of project.json: the repository's path (meta.repo) is kept in the machine
// database's repo_map, the hosted platform's id in zevireru_link; reading
// puts them back. Every write happens under the store's folder lock.
#include <map>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"
#include "store/handle/handle.hpp"

namespace rez::v2_project {

// "read {path}: {error}" or "parse {path}: {error}".
Result<project::Project> read_project_json(store::StoreHandle& h);
// The meta alone (the document's other keys are not decoded), completed from
// the machine database.
Result<project::Meta> read_meta(store::StoreHandle& h);

// Writes project.json; the caller holds the folder lock. meta.repo becomes
// meta.code (only {"inside": true} for the project's own repo sub-folder;
// else the repository's remote without credentials, its branch and the
// meta's scope) and the repo_map row; meta.zevireruProjectId the
// zevireru_link row. "serialize: {error}" or "write project.json: {error}".
Status write_project_json(store::StoreHandle& h, const project::Project& p);
// The same for a store made a moment ago.
Status write_new_project_json(store::StoreHandle& h, const project::Project& p);
// Takes the folder lock, then writes project.json.
Status save_project(store::StoreHandle& h, const project::Project& p);

// Makes the folder, project.json, rez.json and the git files, under the
// folder lock. An id the store cannot take: "'{id}' is not a usable project
// id here (workspace, session, rez are kept by the projects folder)".
Status create_project_folder(store::StoreHandle& h, const project::Project& p);
// rez.json and the git files of an existing folder, under the folder lock.
Status write_layout_files(store::StoreHandle& h);
// {"format": 2, "id", "createdAt": now, "createdBy": device}, two-space
// indent, one final newline.
std::string layout_marker_json(std::string_view id, std::string_view device);

// The project's row in the machine's project index; failures are ignored.
void index_project(store::StoreHandle& h, const project::Project& p, std::string_view text);
// After the project's folder was moved away: its machine-database rows, its
// index folder and its open handle go. Failures are ignored.
void forget_project(store::StoreHandle& h);

// This machine's fields of every project of a root, read at once (for
// listings); a failed read counts as no rows.
struct MachineFields {
  std::map<std::string, std::string> repo_paths, zevireru_links;
};
MachineFields machine_fields(store::StoreRegistry& registry);
// read_meta with the fields given instead of one lookup per project.
Result<project::Meta> read_meta_with(store::StoreHandle& h, const MachineFields& fields);

// meta.repo from repo_map (else the repo sub-folder when code.inside), and
// meta.zevireruProjectId from zevireru_link, where the meta has none.
void fill_machine_fields(store::StoreHandle& h, project::Meta& m);

// A URL without its user name and password.
std::string strip_credentials(std::string_view url);

}  // namespace rez::v2_project

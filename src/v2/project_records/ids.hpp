#pragma once
// Project ids and the whole-file write every project file goes through.
//
// An id is 1 to 64 bytes of a-z, 0-9, '-' and '_'; it is also the name of
// the project's folder under the projects root, so every path built from an
// id is built after validate_id. Two ids name pseudo-projects that have no
// folder: "__settings__" (the workspace-wide settings) and "__global__".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::project {

// "project id must be 1-64 characters, got {bytes}", else
// "project id '{id}' may only contain lowercase letters, digits, '-' and '_'".
Status validate_id(std::string_view id);

// <root>/<id> after the id rule, and its project.json.
Result<std::filesystem::path> project_dir(const std::filesystem::path& root, std::string_view id);
Result<std::filesystem::path> project_json_path(const std::filesystem::path& root, std::string_view id);

// Exactly "__settings__" or "__global__".
bool is_settings_key(std::string_view id);
// The pseudo-project's name: "Settings" for "__settings__", else "Global".
std::string settings_label(std::string_view id);

// The project's type as loads hand it out: projectType when set, else the
// part of domain before its first "/", trimmed ("coding" when empty); a type
// of "electronics" or "woodworking" sets projectType to "coding". Nothing
// else changes (a missing projectType of any other type stays missing).
Meta normalize_meta(Meta m);
// The same on the meta of a loaded project.
Project normalize_listed_type(Project p);

// The path's text + "." + process id + "-" + a process-wide counter + ".tmp":
// a name no other write of this process uses (filesys::staging_sibling: the
// first in a run removes the ones killed writers of the path left).
std::filesystem::path tmp_sibling_path(const std::filesystem::path& path);

// Writes the bytes so readers see the old file or the whole new one: the
// missing parents are made ("create {parent}: {error}"), the bytes go to the
// temporary sibling and are flushed to disk ("write {tmp}: {error}"), which is
// then renamed over the path ("rename into {path}: {error}"). A failure leaves
// the old file and no temporary file.
Status write_file_mkdirs(const std::filesystem::path& path, std::string_view bytes);

// <data home>/rez-zevireru/functions ($XDG_DATA_HOME, else ~/.local/share):
// the working folder of the settings pseudo-project, the one settings
// functions folder (session starts keep agents out of it).
std::filesystem::path functions_path();
// The same, made when missing. Never fails: a folder that cannot be made
// is still the answer.
std::filesystem::path functions_dir();

}  // namespace rez::project

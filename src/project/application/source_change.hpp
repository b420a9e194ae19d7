#pragma once
// The sources linked to an application by hand: the checks a folder or a
// GitHub name passes before it is linked, the link and the unlink under the
// application project's write lock, and the projects an application could
// still take in.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "repo/github/full_name.hpp"
#include "v2/project_records/records.hpp"

namespace rez::application {

inline constexpr std::size_t kMaxLinkedSources = 24;

// The trimmed folder as a canonical absolute path, or the sentence that
// refuses it (empty, relative, missing, not a folder, too wide).
Result<std::string> check_folder_source(std::string_view given);
// Why a canonical folder cannot be one application's source: the root, the
// home folder or a folder above the projects ("is too wide to scan as one
// application"), a system folder, or a folder of keys and settings.
std::optional<std::string> check_folder_allowed(const std::filesystem::path& canonical);
// owner/name: two parts, neither empty nor dots only, of A-Z a-z 0-9 . _ -
// (the GitHub name's rule, below the project in repo/github).
using github::check_full_name;

struct NewSource {
  project::SourceKind kind = project::SourceKind::Folder;
  std::string path;
  std::optional<std::string> full_name;
  std::optional<std::string> label;
  std::optional<std::string> job_id;
};
// Links the source to the application's own project; a folder already
// linked gives the stored source back unchanged. Journals
// "application_source_added" {source, kind, path}.
Result<project::AppSource> add_source(const std::filesystem::path& root, std::string_view application_id,
                                      const NewSource& source);
// Unlinks it ("no such source: {id}"); the folder stays on disk. Journals
// "application_source_removed" {source}.
Status remove_source(const std::filesystem::path& root, std::string_view application_id, std::string_view source_id);
// The linked GitHub source of that name, letters compared without case.
Result<std::optional<project::AppSource>> find_github_source(const std::filesystem::path& root,
                                                             std::string_view application_id,
                                                             std::string_view full_name);
// Room for one more linked source.
Status check_source_room(const std::filesystem::path& root, std::string_view application_id);
// The projects, in id order, that are not archived, not members of the
// application and not applications themselves.
std::vector<std::string> addable(std::span<const project::Meta> metas, std::string_view application_id);

}  // namespace rez::application

namespace rez::application {

struct EffectiveSource;
// Whether the file's real location (links resolved) lies inside the real
// location of an existing source folder, and inside one of its scopes when
// it lists any. Whole path parts; false when the file does not resolve.
bool path_allowed(std::span<const EffectiveSource> sources, const std::filesystem::path& file);

}  // namespace rez::application

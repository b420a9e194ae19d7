#pragma once
// The folders an application's scans may read: each member's repository
// once (the members sharing one carry the union of their scopes), then the
// sources linked in the application's mark, each with the run targets
// defined for its folder.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "v2/project_records/records.hpp"

namespace rez::application {

// One application of a folder's targets.
struct SourceApp {
  std::string id;
  std::string label;
  std::string folder;
  static const json::Record<SourceApp>& json_record();
};

struct EffectiveSource {
  std::string origin;  // "project" (a member's repository) or "linked"
  std::optional<std::string> project_id;
  std::optional<std::string> source_id;
  std::string kind;  // "folder" or "github"
  std::string path;  // canonical when the folder resolves, else as stored
  std::vector<std::string> scope;  // empty: the whole folder
  bool exists = false;
  bool git = false;
  std::optional<std::string> full_name;
  std::optional<std::string> job_id;
  std::vector<SourceApp> apps;
  static const json::Record<EffectiveSource>& json_record();
};

// The applications the resolver gives the folder from its
// `.rez/targets.json` and, when a document is given, that project's own
// choices, in the resolver's order.
std::vector<SourceApp> folder_apps(const std::filesystem::path& folder, const project::Meta* doc);

// Over every project's document: the effective sources of application
// `application_id`. A project that is not an application has no members,
// but the sources linked in its mark are still listed.
std::vector<EffectiveSource> effective_sources(std::span<const project::Meta> metas, std::string_view application_id);

}  // namespace rez::application

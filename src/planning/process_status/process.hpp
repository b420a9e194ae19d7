#pragma once
// The process a project works under and where its stages stand: its own
// process document, else the one the built-in coding preset carries; the
// checks a document passes before it is stored; the merge of a patch; the
// status of every visible stage, read afresh from the project's records.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"

namespace rez::process_status {

namespace fs = std::filesystem;

// The workspace a process comes from: its id, the level that named the
// preset ("space" or "spaceType") and that level's label.
struct WorkspaceSource {
  std::string id, source, label;
};
struct Effective {
  project::ProcessSpec spec;
  bool inherited = true;
  std::optional<WorkspaceSource> workspace;  // none: the project's own, or the default
};
// The project's own process; else the process of the preset the selected
// workspace (or its type) names for a member project; else the built-in
// coding preset's.
Result<Effective> effective(const fs::path& root, std::string_view project);

// The project's brainstorm questions by how they stand: its brainstorm
// records (resolved, deferred, the rest open) and the inbox's brainstorming
// questions (answered resolved; deferred or dismissed deferred).
struct BrainstormCounts {
  std::int64_t open = 0, resolved = 0, deferred = 0, total = 0;
};
Result<BrainstormCounts> brainstorm_counts(const fs::path& root, std::string_view project);
// The workspace member of the process answers: {id, source, label} or null.
json::Value workspace_json(const Effective& e);
// The coding preset's process (empty when it has none).
project::ProcessSpec inherited_default();

// The first problem of a document about to be stored, as a sentence.
Status validate(const project::ProcessSpec& spec);

struct ProcessPatch {
  std::optional<std::string> profile;
  std::optional<std::vector<project::Stage>> stages;
  std::optional<std::map<std::string, project::CheckSpec>> checks;
  std::optional<project::Floors> floors;
  std::optional<std::vector<std::string>> dod;
  static const json::Record<ProcessPatch>& json_record();
};
struct ProcessPutBody {
  project::ProcessSpec process;
  static const json::Record<ProcessPutBody>& json_record();
};
struct StageDoneBody {
  bool done = false;
  static const json::Record<StageDoneBody>& json_record();
};
// Profile and dod replace, stages replace by id (new ones appended),
// checks and floors merge by key.
void apply_patch(const ProcessPatch& patch, project::ProcessSpec& spec);

// Validates and stores the document as the project's own, journalled
// under `tool`: {process, inherited: false, warnings}.
Result<json::Value> save(const fs::path& root, std::string_view project, const project::ProcessSpec& spec,
                         std::string_view tool);

// {process, inherited}.
json::Value process_json(const Effective& e);

// {profile, active, stages, inherited, workspace, handoffs}.
Result<json::Value> status(const fs::path& root, std::string_view project);

// Ticks (or unticks) a manual stage and answers the status.
Result<json::Value> stage_done(const fs::path& root, std::string_view project, std::string_view stage, bool done);

// Copies the project's own process onto the other projects of its group.
Result<json::Value> apply_to_group(const fs::path& root, std::string_view project);

}  // namespace rez::process_status

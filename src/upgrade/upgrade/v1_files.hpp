#pragma once
// The older single-file project layout on disk, as the in-place upgrade and
// the move out of the database meet it: the strict readers of its
// documents, the fingerprints that tell whether another program wrote to
// them, the upgrade marker and the backup folder that make an upgrade safe
// to stop at any moment, and the steps that retire the older files once
// the split layout holds the project.
//
// Backups live under <root>/.rez/v1-backup/<stamp>/<project>/ with the
// files' relative paths. A backup is never overwritten: later bytes that
// differ are kept beside it as <name>.later, then <name>.later.2, ...
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"
#include "v2/layout/parts.hpp"
#include "upgrade/upgrade/write.hpp"

namespace rez::store {
struct StoreHandle;
}

namespace rez::upgrade {

// The ten part files of the older layout, in their fixed order.
inline constexpr std::string_view kV1PartFiles[] = {
    "tasks.json",       "outline_edges.json", "prd.json",     "scope.json",      "brainstorm.json",
    "comments.json",    "attachments.json",   "files.json",   "changelog.jsonl", ".rez/handoffs.json"};
// The top-level names the split layout owns in a project folder.
inline constexpr std::string_view kV2EntryNames[] = {"tasks", "docs",  "comments", "attachments",  "handoffs",
                                                     "files", "folders", "log",    "outline.json", "migrated.json"};

// ---- paths, stamps and the normal form ----
// "YYYYMMDDTHHMMSSZ" of now (UTC).
std::string new_stamp();
bool is_stamp(std::string_view text);
// The ten entry names, then "records/<name>" for each given name.
std::vector<std::string> v2_entry_names(const std::vector<std::string>& collections);

// ---- the marker ----
struct UpgradeMarker {
  std::string stamp;
  std::string phase;  // "writing" or "flipping"
  std::vector<std::string> created;
  static const json::Record<UpgradeMarker>& json_record();
};
// None for a missing, unreadable or malformed marker; names the marker may
// not list are dropped.
std::optional<UpgradeMarker> read_marker(const fs::path& folder);
Result<void, std::string> write_marker(const fs::path& folder, std::string_view stamp, std::string_view phase,
                                       const std::vector<std::string>& created);

// ---- backups ----
// The part files, each record collection's file, each text document and
// project.json: sorted, no repeats.
std::vector<std::string> v1_backup_names(const ProjectContent& c);
// Whether a folder on the way to name (below folder) is a link.
bool behind_a_link(const fs::path& folder, const fs::path& name);
// Copies each regular file into the backup unless a file of that name is
// already there; a link is copied as a link, and nothing behind a linked
// folder is read. "read {name}: {error}", "write the backup of {name}: {error}".
Result<void, std::string> backup_files(const fs::path& folder, const fs::path& backup,
                                       const std::vector<std::string>& names);
// Removes a file or a whole folder; failures are ignored. A link is
// removed itself, never what it points to.
void remove_path(const fs::path& path);

// ---- strict readers ----
// "{name} does not parse (line {line}: {reason}); the project was left exactly
// as it was — fix or move the file and upgrade again"
std::string v1_does_not_parse(std::string_view name, std::size_t line, std::string_view reason);
Result<layout::HandoffDoc, std::string> read_v1_handoffs(const fs::path& folder);
Result<FilesTree, std::string> read_v1_files(const fs::path& folder);
Result<layout::BrainstormDoc, std::string> brainstorm_doc_from_value(json::Value v);
Result<layout::HandoffDoc, std::string> handoff_doc_from_value(json::Value v);
Result<layout::AttachmentsDoc, std::string> attachments_doc_from_value(json::Value v);
Result<layout::CommentsDoc, std::string> comments_doc_from_value(json::Value v);
// "read {path}: {error}" or "parse {path}: {error}"; a missing file is an error.
Result<json::Value, std::string> read_json_file(const fs::path& path);
// 1 + the larger of the item count and the largest number after the last
// '_' of an id.
std::uint64_t next_counter(const std::vector<std::string_view>& ids);
template <class T>
std::uint64_t next_counter_of(const std::vector<T>& items) {
  std::vector<std::string_view> ids;
  ids.reserve(items.size());
  for (const auto& i : items) ids.push_back(i.id);
  return next_counter(ids);
}

// The whole project strictly from its older files (the project document
// given), or the first reader's sentence.
Result<ProjectContent, std::string> read_v1_project(const fs::path& folder, project::Project doc);

// ---- fingerprints ----
struct Fingerprint {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // 0 before 1970
  bool operator==(const Fingerprint&) const = default;
};
using Fingerprints = std::map<std::string, Fingerprint>;
void fingerprint_entry(const fs::path& folder, Fingerprints& map, const std::string& name);

// ---- the switch ----
// A project document as a comparable value: meta.code left out, every text normalised.
Result<json::Value, std::string> meta_to_value(const project::Project& p);
// Writes project.json in its split form, reads it back and only when it is
// the same project marks the folder (rez.json and the git files).
Result<void, std::string> write_project_json_v2(store::StoreHandle& h, const project::Project& p);
// This machine's keys of state.json into .local/machine.json.
Result<void, std::string> carry_machine_keys(const fs::path& root, std::string_view id);
// state.json without this machine's keys (backed up first); whether it was rewritten.
Result<bool, std::string> strip_machine_keys(const fs::path& folder, const fs::path& backup);

// ---- undoing an attempt ----
void remove_new_files(const fs::path& folder, const std::vector<std::string>& created, store::StoreHandle& h);
void undo_new_folder(const fs::path& folder, const std::vector<std::string>& created, store::StoreHandle& h,
                     bool keep_machine, const fs::path& machine_folder);

}  // namespace rez::upgrade

namespace rez::from_pg {

namespace fs = std::filesystem;

fs::path backup_dir(const fs::path& root, std::string_view stamp);
fs::path marker_path(const fs::path& folder);
std::vector<std::string> projects_with_marker(const fs::path& root);
// Size and modification time of each older file that exists: the part
// files, project.json, records/*.json and the extra names.
upgrade::Fingerprints v1_fingerprints(const fs::path& folder, const std::vector<std::string>& extra);
// Moves each existing file (project.json aside) into the backup: removed
// only once the backup holds its bytes; the names moved.
Result<std::vector<std::string>, std::string> retire_v1_files(const fs::path& folder, const fs::path& backup,
                                                              const std::vector<std::string>& names);
// remove_new_files, then the same error back.
std::string undo_copy(const fs::path& folder, const std::vector<std::string>& created, store::StoreHandle& h,
                      std::string error);

}  // namespace rez::from_pg

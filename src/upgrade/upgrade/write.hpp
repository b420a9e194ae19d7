#pragma once
// Writing a whole project into a split-layout folder and proving it.
//
// `ProjectContent` is one project in typed form, as the older forms give it
// (the flat JSON files of an older folder, or the database rows).
// `write_v2_project` writes it through the split layout's own stores and
// `verify_written` reads every part back through the readers the rest of
// the service uses and holds it against what was meant. Callers undo their
// attempt when either fails.
//
//   ProjectContent c = ...;                      // read from somewhere
//   auto h = store::projects::open_store(root, id);
//   if (auto w = upgrade::write_v2_project(**h, c); !w) undo(w.error());
//   if (auto v = upgrade::verify_written(**h, c); !v) undo(v.error());
//
// Nothing here takes the project's document locks: the caller holds them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/collections/records_doc.hpp"
#include "v2/project_records/records.hpp"
#include "v2/edges/records.hpp"
#include "v2/item_files/records.hpp"
#include "v2/layout/parts.hpp"
#include "v2/tasks/task.hpp"

namespace rez::store {
struct StoreHandle;
}

namespace rez::upgrade {

namespace fs = std::filesystem;

using layout::FilesTree;

struct TextDocument {
  std::string path;   // relative, '/'-separated; kept under docs/text/
  std::string bytes;
};

struct RecordCollection {
  std::string name;
  records::RecordsDoc doc;
};

struct ProjectContent {
  project::Project project;
  // tasks.json: the tasks in their order, the lifted guide blocks, the counter
  std::vector<v2_tasks::Task> tasks;
  std::vector<std::string> migrated;
  std::uint64_t next = 0;
  edges::EdgeDoc edges;
  layout::PrdDoc prd;
  layout::ScopeDoc scope;
  layout::BrainstormDoc brainstorm;
  layout::CommentsDoc comments;
  layout::AttachmentsDoc attachments;
  layout::HandoffDoc handoffs;
  FilesTree files;
  std::vector<RecordCollection> collections;  // in the order read
  std::vector<json::Value> changelog;         // each a JSON object
  std::vector<TextDocument> texts;
  // Kept as the source has them; the writer here does not touch them.
  std::optional<json::Value> state;
  std::optional<json::Value> recipe;
  std::optional<json::Value> checks;
  std::vector<std::pair<std::string, std::string>> assets;  // file name, bytes
  std::vector<std::string> notes;       // what the reader left out, for the person
  std::uint64_t changelog_left_out = 0;  // changelog lines that were not objects
};

// Writes tasks (ranked by their order) with the lifted blocks, the outline
// edges and layout, the PRD, scope cards and seeded mark, brainstorm,
// comments, attachments, hand-offs, the Files tab, every record
// collection, the changelog (import_changelog) and each text document's
// bytes to docs/text/<path> ("write docs/text/{path}: {error}"). The first
// failure is returned; what was written before it stays for the caller to
// undo.
Result<void, std::string> write_v2_project(store::StoreHandle& h, const ProjectContent& c);

// The changelog entries as monthly files log/changelog-<YYYY-MM>.jsonl with
// ids and clock stamps derived from each entry's position and time; the
// stamps are observed into the project's clock and its revision counter set
// to the number of entries.
Result<void, std::string> import_changelog(store::StoreHandle& h, const std::vector<json::Value>& entries);
// The ts, tool, actor and args an entry is imported with: ts and tool as
// texts ("" for anything else), actor as it is or "unknown" when absent,
// args as it is or null.
json::Value imported_changelog_fields(const json::Value& entry);

// Reads the project back (after closing the handle's caches) and holds each
// part against the content: nothing, or one sentence beginning
// "verification failed: " (a reader's own failure comes back unchanged).
Result<void, std::string> verify_written(store::StoreHandle& h, const ProjectContent& c);

// One item list written against the same list read back, both as JSON
// arrays; label names the part ("the tasks", "the notes records").
Result<void, std::string> verify_items(std::string_view label, const json::Value& written, const json::Value& read_back);

// Every string at any depth (object keys aside) through the store's text
// normalisation and stripped of trailing line feeds.
json::Value normalize_value(const json::Value& v);
// The form record files carry a value in: every text without a leading
// U+FEFF, with "\n" line ends and no trailing line feeds (no NFC step).
json::Value record_value(const json::Value& v);

// The item ids that cannot be file names, as "{kind} '{id}'" messages.
void invalid_ids(std::vector<std::string>& messages, std::string_view kind, const std::vector<std::string_view>& ids);
// Fails with "{items} cannot be a file name in layout v2 (ids are lowercase
// letters, digits, - and _). The project was left as it was; rename them and
// upgrade again".
Result<void, std::string> check_item_ids(const ProjectContent& c);
// tasks, dependencies, prd, scope, brainstorm, comments, attachments,
// handoffs, files, folders, records, collections, changelog, textArtifacts,
// in this order (the report writes them so).
using PartCounts = json::OrderedMap<std::uint64_t>;
PartCounts count_parts(const ProjectContent& c);
// The count of one kind; 0 for a kind not counted.
std::uint64_t count_of(const PartCounts& counts, std::string_view kind);

// The whole file's bytes (waiting a moment while the system reports it busy),
// or the system's error; a missing file is no_such_file_or_directory.
Result<std::string, std::error_code> read_bytes(const fs::path& path);

// Copies the source's files and sub-folders into the target, making folders
// as needed; a symbolic link is copied as a link, never followed.
// "copy {path}: {error}" on failure.
Result<void, std::string> copy_folder(const fs::path& source, const fs::path& target);

// The number in text[start, start+length): an optional sign, then digits;
// none past the end, for an empty range, a lone sign or an overflow.
std::optional<std::int64_t> number_at(std::string_view text, std::size_t start, std::size_t length);

// An edge a copy keeps: to another project, or between two of the tasks.
bool dependency_edge_kept(const edges::Edge& e, const std::set<std::string, std::less<>>& task_ids);
std::set<std::string, std::less<>> task_ids(const std::vector<v2_tasks::Task>& tasks);

}  // namespace rez::upgrade

#pragma once
// A project's own content synced into its memory-engine bank against a
// content-hash cache in Postgres: the sources' documents, the plan (one
// cached hash per document), retains of what changed, deletes of what went,
// and the report of the run.
#include <chrono>
#include <cstdint>
#include <map>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::dodezidov_sync {

namespace fs = std::filesystem;

struct SyncItem {
  std::string document_id;
  std::string content;
  std::string context;
  std::vector<std::string> tags;
  std::optional<std::string> occurred_at;
  std::optional<std::string> bank;
  std::string_view extraction_mode = "concise";
};

struct PlannedItem {
  SyncItem item;
  std::string hash;
  bool changed = true;
};

struct SyncReport {
  std::string project_id;
  std::string bank;
  bool dry_run = false;
  std::vector<std::string> sources;
  std::uint64_t considered = 0, retained = 0, unchanged = 0, deleted = 0, errors = 0, estimated_tokens = 0;
  json::Array items;
};
json::Value report_json(const SyncReport& r);

// The document-id prefixes of a source (none for an unknown name).
std::vector<std::string_view> source_prefixes(std::string_view source);
// The ids that begin with one of the prefixes, in their order, each once.
std::vector<std::string> ids_with_prefix(std::vector<std::string> ids, const std::vector<std::string_view>& prefixes);
// The request's list checked, or the default list.
Result<std::vector<std::string>> resolve_sources(const std::optional<std::vector<std::string>>& asked);
// SHA-256 (lower-case hex) over content, 0, context, 0, the tags joined by ",".
std::string content_hash(const SyncItem& item);
std::string html_to_text(std::string_view html);
// The item's own bank, else the project's.
std::string item_bank(const std::string& project_bank, const SyncItem& item);

// A canvas as the sync reads it: its id, its name, when it last changed
// and its board (a scene).
struct CanvasRecord {
  std::string id;
  std::string name;
  std::string updated_at;
  json::Value scene;
};
// One document per canvas with any text, in the canvases' order: id
// "canvas:<id>", the scene's text lines joined by a blank line, context
// "Canvas — <name>", the tag "type:canvas", the change time as the time it
// happened, concise extraction.
std::vector<SyncItem> canvas_documents(const std::vector<CanvasRecord>& canvases);
// The canvases of the project's canvas folder as documents; an unreadable
// folder or board leaves that part out.
std::vector<SyncItem> canvases_source(const fs::path& root, std::string_view project_id);

// An artifact page as the sync reads it: its sidecar's id, title, kind and
// change time, and the page's HTML.
struct ArtifactRecord {
  std::string id;
  std::string title;
  std::string kind;
  std::string updated_at;
  std::string html;
};
inline constexpr std::size_t kMaxArtifactDocumentBytes = 200000;
// One document per artifact whose HTML is at most 200,000 bytes, in the
// artifacts' order: id "artifact:<id>", the HTML as plain text, context
// "Artifact — <title> (<kind>)", the tags "type:artifact" and "kind:<kind>",
// the change time as the time it happened, concise extraction.
std::vector<SyncItem> artifact_documents(const std::vector<ArtifactRecord>& artifacts);
// The artifact pages of a project as the sync reads them. The artifacts
// stand beside the memory engine, not under it: the service sets the
// reader; none set, a project has no artifact documents.
using ArtifactReader = std::function<std::vector<ArtifactRecord>(const fs::path& root, std::string_view project_id)>;
void set_artifact_reader(ArtifactReader reader);
// The reader's pages as documents.
std::vector<SyncItem> artifacts_source(const fs::path& root, std::string_view project_id);

// The items of one source of the project, in the source's order.
std::vector<SyncItem> collect_source(const fs::path& root, std::string_view project_id, std::string_view source);

// ---- the cache (rez.dodezidov_sync) -----------------------------------------
Result<std::vector<std::string>> cache_document_ids(const std::string& project);
// The cached hash and status of a document; none without a row.
struct CachedRow {
  std::string hash;
  std::string status;
};
Result<std::optional<CachedRow>> cache_row(const std::string& project, const std::string& document);
// The same lookup for each of the documents, in order, all on one of the
// pool's connections: one statement per document, with no hand-over to the
// database's worker between them.
std::vector<Result<std::optional<CachedRow>>> cache_rows(const std::string& project,
                                                         const std::vector<std::string_view>& documents);
Result<json::Value> cache_status(const std::string& project);
// Sets a document's row's status and error, its hash kept; no row, nothing.
Status cache_mark(const std::string& project, const std::string& document, const std::string& status,
                  const std::string& error);
// Runs `put`, which puts a text of its own into the engine as the project's
// `document` outside any sync (a session's digest), as one step with the
// syncs' own steps on that document. With a database the document's cache
// row goes first: the engine will no longer hold the text the row's hash
// was taken of, and the next sync that collects the document sends it
// again. A row that cannot be removed leaves the engine alone. Without a
// database, `put` alone.
Status put_outside_sync(const std::string& project, const std::string& document, const std::function<Status()>& put);
// Changed unless a row with the same hash and status "ok" is cached: a row
// whose last retain failed is sent again.
PlannedItem plan_item(const std::string& project, SyncItem item);
// plan_item of each item, in order, their lookups made by cache_rows.
std::vector<PlannedItem> plan_items(const std::string& project, std::vector<SyncItem> items);

inline constexpr const char* kNeedsPostgres =
    "075 H3 sync needs Postgres \u2014 the content-hash cache (rez.dodezidov_sync) has no file-backed fallback. "
    "Connect a database first (Settings \u2192 Database).";

struct SyncOptions {
  bool dry_run = false;
  std::optional<std::vector<std::string>> sources;
  std::optional<std::uint64_t> limit;
  // When the run's engine calls must have ended: a call is cut to the time
  // left, and a retain or delete not started by then is not started (it
  // counts as a job that did not complete: an error, no cache row).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};
// The engine time of a run on request: its answer comes within the
// engine's own 30 s limit of one call, whatever the engine does.
inline constexpr std::chrono::milliseconds kRequestEngineTime{28000};
// One run; the report, or the sentence that stopped it before planning.
Result<SyncReport> sync_project(const fs::path& root, const std::string& project_id,
                                             const SyncOptions& options);
// The cache's status of a project with its switch, the engine and its bank.
Result<json::Value> status(const fs::path& root, const std::string& project_id);

// The automatic run of one project: the default sources and cap, its
// outcome logged; nothing is answered.
void auto_sync_run(const fs::path& root, const std::string& project_id);

// What the `memory-sync` loop remembers between its 30 s ticks: each
// project's last seen changelog state and when its last automatic run
// started.
struct MemorySyncWatch {
  std::map<std::string, std::string> seen;
  std::map<std::string, std::chrono::steady_clock::time_point> started;
};
// One project of a tick: its id, whether its `memorySync` is on, and its
// changelog state now.
struct ProjectState {
  std::string id;
  bool memory_sync = false;
  std::string changelog_state;
};
// The projects a tick starts a run for: memorySync on, the state changed
// since the last tick (a first sighting only records it), and no run of it
// started in the last 60 s. Records the starts.
std::vector<std::string> memory_sync_due(MemorySyncWatch& watch, const std::vector<ProjectState>& projects,
                                         std::chrono::steady_clock::time_point now);

}  // namespace rez::dodezidov_sync

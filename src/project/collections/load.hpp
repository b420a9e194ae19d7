#pragma once
// The loaders of a project's record collections: one per document, each
// choosing the storage form per call. A folder store (the project folder
// holds rez.json) is read through the split-layout readers of src/v2; any
// other project keeps plain JSON files in its folder:
//
//   tasks          tasks.json            folder store: tasks/<id>.md
//   scope          scope.json            folder store: docs/scope/*.md(x)
//   prd            prd.json              folder store: docs/prd/*.md(x)
//   brainstorm     brainstorm.json       folder store: its question files
//   outline_edges  outline_edges.json    folder store: the tasks' needs lists
//   declared c     records/<c>.json      folder store: records/<c>/<id>.md
//                  (a project kept in the database: its row of rez.records)
//
// Readers and writers share these loaders. A missing plain file is the
// empty document. A plain file that exists but does not parse comes back
// as the empty document with `fault` set to the sentence "<path> does not
// parse (<reason>) — fix or move the file; it is not overwritten": readers
// of tasks, brainstorm questions and edges list it as empty, and every
// writer refuses with `fault` so the file is never replaced. A tasks.json
// that cannot be read (a file in place of the project folder, no
// permission) is an error, "read <path>: <the system's text>", for readers
// and writers alike: a task list is never shown empty because it could not
// be read; the other plain documents carry such a failure as their fault.
// A declared collection's malformed file is an error for readers too.
// Nothing here takes a lock or writes.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/edges/edges.hpp"
#include "v2/layout/parts.hpp"
#include "v2/tasks/task.hpp"

namespace rez::collections {

namespace fs = std::filesystem;

// A document as loaded, with the fault of a plain file that is there but
// does not parse, or (but for tasks.json) does not read: the document is
// then empty.
template <class Doc>
struct Loaded {
  Doc doc;
  std::optional<std::string> fault;
  bool from_store = false;  // built from the project's folder store
};

// ---- tasks
using TaskList = std::shared_ptr<const std::vector<v2_tasks::TaskPtr>>;
struct TaskDoc {
  TaskList tasks;  // never null
  std::uint64_t next = 0;
  std::vector<std::string> migrated;
};
// <root>/<id>/tasks.json after the project id check.
Result<fs::path, std::string> tasks_file_path(const fs::path& root, std::string_view id);
Result<Loaded<TaskDoc>, std::string> load_tasks(const fs::path& root, std::string_view id);
// The tasks alone, shared and never changed: from the folder store's own
// cache, else from a process-wide cache of plain task lists keyed by the
// file's stamp, the project's change generation and a 29-second age
// (lists above 50,000 tasks are not kept).
Result<TaskList, std::string> load_tasks_cached(const fs::path& root, std::string_view id);
// One task by id (null when there is none): the folder store reads that
// task's file alone; a plain project looks it up in the cached list.
Result<v2_tasks::TaskPtr, std::string> find_task(const fs::path& root, std::string_view id, std::string_view task_id);
// Writers call this after changing a project's collection (the built-in
// name or the declared id): cached task lists are read again, the
// collection's entity tags change and the project's file activity is noted.
void note_project_write(const fs::path& root, std::string_view id, std::string_view collection);
// Raises the write counter alone, for a writer that changed a project as a
// whole and announces it itself (the layout upgrade).
void advance_write_counter();
// The process-wide write counter that entity tags of collection reads take.
const std::atomic<std::uint64_t>& write_counter();

// ---- scope, prd, brainstorm, edges
Result<Loaded<layout::ScopeDoc>, std::string> load_scope(const fs::path& root, std::string_view id);
Result<Loaded<layout::PrdDoc>, std::string> load_prd(const fs::path& root, std::string_view id);
Result<Loaded<layout::BrainstormDoc>, std::string> load_brainstorm(const fs::path& root, std::string_view id);
struct EdgeDoc {
  std::vector<edges::Edge> edges;
  std::uint64_t next = 0;
  edges::Layout layout;  // the task nodes' canvas places, kept by every write
};
Result<Loaded<EdgeDoc>, std::string> load_edges(const fs::path& root, std::string_view id);

// ---- declared collections
// Every record as a JSON object: id, title, fields, origin, createdAt,
// updatedAt and the store's own keys.
struct DeclaredDoc {
  std::uint64_t next = 0;
  std::vector<json::Value> records;
  std::vector<json::Value> tombstones;
};
// <root>/<id>/records/<collection>.json, or "'<c>' is not a collection id".
Result<fs::path, std::string> records_file_path(const fs::path& root, std::string_view id, std::string_view collection);
// The JSON form the plain file and the database row keep (tombstones only
// when there are some).
json::Value declared_to_value(DeclaredDoc&& doc);
// A project kept in the database (the shared pool is set) reads the row of
// rez.records for (project, collection): no row is the empty document, a row
// that does not read fails with "stored document is not readable: <why>".
// Otherwise the folder store, else the plain file; a malformed plain file is
// an error here (never read as empty).
Result<Loaded<DeclaredDoc>, std::string> load_records(const fs::path& root, std::string_view id,
                                                      std::string_view collection);
// The folder store's records, else the plain file's, whatever database is
// connected: what a copy of the folder into the database reads.
Result<Loaded<DeclaredDoc>> load_records_files(const fs::path& root, std::string_view id, std::string_view collection);

}  // namespace rez::collections

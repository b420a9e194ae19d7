#pragma once
// The task store of a split-layout project: every task is a file
// `tasks/<id>.md`, read through one per-project cache that remembers each
// file's stamp, mirrored into the project's record index (group "tasks").
// The files are the truth; cache and index are rebuilt from them. A file
// that does not read is listed as unreadable and its last good version keeps
// being served. Every write runs under the project's folder lock (which the
// holding thread may take again), renders the task with a fresh `hlc`,
// writes the files atomically and only then updates cache and index.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result/result.hpp"
#include "store/handle/handle.hpp"
#include "store/watch/stamp.hpp"
#include "v2/tasks/task.hpp"

namespace rez::v2_tasks {

namespace fs = std::filesystem;
using store::FileStamp;
using TaskFileStamp = FileStamp;

struct TaskCacheEntry {
  std::optional<FileStamp> stamp;
  TaskPtr task;
};

struct TaskReadError {
  std::string sentence;
  bool transient = false;  // a passing shortage of the system, not a bad file
};

struct FileRead {
  std::optional<FileStamp> stamp;  // taken before the text was read
  TaskPtr task;
};

// Each task's place in the sorted list (the keys view the listed tasks' ids).
struct TaskPositions {
  std::shared_ptr<const std::vector<TaskPtr>> list;
  std::unordered_map<std::string_view, std::size_t> at;
};

struct TaskStore {
  TaskStore(store::StoreHandle& handle, bool warm);
  ~TaskStore();
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;
  store::StoreHandle& h;  // the store lives inside its handle
  const bool warm_up;     // whether a background warm-up may run
  std::mutex m;           // the state lock
  std::map<std::string, TaskCacheEntry> cache;
  bool loaded = false;
  bool indexed = false;
  bool warm_started = false;
  // Monotonic milliseconds before which the warm-up is not started (the
  // store's opening and its last write push it back).
  std::optional<std::int64_t> warm_after_ms;
  std::shared_ptr<const std::vector<TaskPtr>> sorted;
  std::shared_ptr<const TaskPositions> positions;  // built and dropped with sorted
  std::optional<std::vector<std::string>> migrated;
  std::mutex index_m;  // held while the index group is synced
  std::jthread warm;   // last: joined before the rest of the store goes
};

// The shared task store of the project's open store, made on first use
// with or without warm-up as the process says (set_warm_up).
std::shared_ptr<TaskStore> store_of(store::StoreHandle& h);
// Whether stores made from now on warm up in the background (the default);
// one-shot programs turn it off.
void set_warm_up(bool on);
// Starts the background warm-up once per store, when the store may warm up,
// has loaded or indexed its tasks, and a second has passed since the store
// was opened or last written. The warm-up loads every task, syncs the index
// and sorts the list, so the next listing answers from memory.
void start_warm_up(TaskStore& s);
bool warm_up_started(TaskStore& s);

fs::path tasks_dir(const TaskStore& s);
fs::path task_path(const TaskStore& s, std::string_view id);
std::optional<FileStamp> file_stamp(const TaskStore& s, std::string_view id);
// The task's stamp as the store last saw it, without reading its file again:
// the cached task's, else the index's when it is built; none when neither
// holds the task.
std::optional<std::string> known_hlc(TaskStore& s, std::string_view id);

// ---- reading ----
Result<std::optional<FileRead>, TaskReadError> read_file(TaskStore& s, std::string_view id);
Result<TaskPtr, std::string> get(TaskStore& s, std::string_view id);  // null: no such task
Result<std::optional<TaskRecord>, std::string> get_copy(TaskStore& s, std::string_view id);
Result<void, std::string> load_all(TaskStore& s);
// How many workers load_all uses for a machine reporting n hardware threads.
unsigned load_workers(unsigned hardware_threads);
// The tasks of those ids that exist, once each, in list order; the records
// are shared, not copied.
Result<std::vector<TaskPtr>, std::string> get_many(TaskStore& s, const std::vector<std::string>& ids);
Result<store::index::IndexPtr, std::string> ensure_index(TaskStore& s);
Result<void, std::string> sync_index(TaskStore& s, const store::index::IndexPtr& idx);
bool is_loaded(TaskStore& s);

// ---- listings ----
struct TaskDependency {
  std::string id;
  std::vector<std::string> needs;
  bool operator==(const TaskDependency&) const = default;
};
struct TaskProgress {
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::optional<std::string> next;
  std::optional<std::int64_t> position;
  bool operator==(const TaskProgress&) const = default;
};
// Stored order: no rank first, then rank byte by byte, then id.
bool stored_before(const TaskRecord& a, const TaskRecord& b);
Result<std::shared_ptr<const std::vector<TaskPtr>>, std::string> sorted_list(TaskStore& s);
Result<std::vector<TaskRecord>, std::string> list(TaskStore& s);
Result<std::vector<TaskDependency>, std::string> dependencies(TaskStore& s);
Result<std::optional<std::vector<std::string>>, std::string> needs_of(TaskStore& s, std::string_view id);
Result<std::vector<TaskRecord>, std::string> children(TaskStore& s, std::string_view parent);
Result<std::vector<std::string>, std::string> ordered_ids(TaskStore& s);
Result<std::vector<std::string>, std::string> id_page(TaskStore& s, std::int64_t offset, std::int64_t limit);
Result<TaskProgress, std::string> progress(TaskStore& s);
// One page of the index rows (each task's JSON text) in stored order, once
// the tasks have loaded; check_loaded is that load's outcome alone.
Result<std::vector<std::string>, std::string> page(TaskStore& s, std::uint64_t offset, std::uint64_t limit);
Result<void, std::string> check_loaded(TaskStore& s);
std::vector<std::string> file_ids(const fs::path& project_folder);
Result<std::string, std::string> new_id(TaskStore& s);
// Calls visit with each task id and its split `needs` entries, in id order,
// for every task whose list is not empty, until a visit returns false.
using NeedsVisitor = std::function<bool(const std::string&, const std::vector<store::index::NeedsRef>&)>;
Result<void, std::string> for_each_needs(TaskStore& s, const NeedsVisitor& visit);

// ---- writes ----
struct Rendered {
  std::string id;
  std::string text;
  TaskPtr task;
};
struct Written {
  Rendered rendered;
  FileStamp stamp;
};
Rendered render(TaskStore& s, const Task& task, json::Object extra);
void apply_written(TaskStore& s, const std::vector<Written>& written, const std::vector<std::string>& removed);
Result<TaskRecord, std::string> write_one(TaskStore& s, std::string_view id, const Task& task);

Result<void, std::string> save_all(TaskStore& s, const std::vector<Task>& tasks, const std::vector<std::string>& blocks);
Result<void, std::string> set_needs(TaskStore& s, const std::map<std::string, std::vector<std::string>>& needs,
                                   bool touch);
Result<std::optional<std::vector<std::string>>, std::string> move_to(TaskStore& s, std::string_view id,
                                                                     std::uint64_t position);
Result<TaskRecord, std::string> set_done(TaskStore& s, std::string_view id, bool done);
std::vector<std::string> blocks(TaskStore& s);
std::pair<fs::path, std::string> migrated_file(const TaskStore& s, const std::vector<std::string>& blocks);
struct TasksDocument {
  std::vector<TaskRecord> tasks;
  std::vector<std::string> migrated;
};
Result<TasksDocument, std::string> read_all(TaskStore& s);

// ---- files changed on disk ----
struct ChangedTaskFile {
  std::string id;
  std::string text;
  FileStamp stamp;
  std::optional<std::string> previous_hlc;
};
struct QuarantinedTask {
  std::string id;
  std::uint64_t line = 0;
  std::string reason;
  bool operator==(const QuarantinedTask&) const = default;
};
struct RevalidationReport {
  std::vector<std::string> seen;
  std::vector<std::string> removed;
  std::vector<QuarantinedTask> quarantined;
  std::vector<std::string> restamped;
  bool dependencies_touched = false;
};
using RestampPolicy = std::function<bool(const fs::path&)>;
Result<RevalidationReport, std::string> revalidate(TaskStore& s, const std::vector<ChangedTaskFile>& changed,
                                                   const std::vector<std::string>& removed,
                                                   const RestampPolicy& policy);

// The JSON form of a task with its extra keys after its own.
json::Value record_json(const TaskRecord& rec);
json::Value report_json(const RevalidationReport& r);

}  // namespace rez::v2_tasks

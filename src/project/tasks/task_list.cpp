/*
 * Builds a project's action list from two sources in a fixed order, the tickable entries of its
 * guide steps and then its task records, and answers it in three forms. One walk, build_task_list,
 * serves both the count and the full form, so their totals follow the same rule. The count form
 * keeps its results in a process-wide cache, while the full form compares an entity tag before it
 * lists anything. The unlifted form only compares the guide's task blocks with the stored tasks.
 * Failures travel up as sentences for the route to answer with.
 */
#include "project/tasks/task_list.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "project/answers/answers.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/project_store/project.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "v2/tasks/tasks.hpp"

namespace rez::tasks {

namespace {

// An entry of a guide step in the list.
struct OutlineEntry {
  std::string id;
  std::string text;
  std::optional<std::string> detail;
  std::string kind;
  std::string step_id;
  // Position of the step in the guide, counted from 0.
  std::int64_t step_index = 0;
  std::string step_title;
  bool done = false;
  static const json::Record<OutlineEntry>& json_record() {
    static const auto r = json::record<OutlineEntry>(
        "OutlineEntry", json::field("id", &OutlineEntry::id), json::field("text", &OutlineEntry::text),
        json::field("detail", &OutlineEntry::detail), json::field("kind", &OutlineEntry::kind),
        json::field("stepId", &OutlineEntry::step_id), json::field("stepIndex", &OutlineEntry::step_index),
        json::field("stepTitle", &OutlineEntry::step_title), json::field("done", &OutlineEntry::done));
    return r;
  }
};

// The verdict of each review seat, or null.
struct ReviewVerdicts {
  std::optional<std::string> agent;
  std::optional<std::string> human;
  static const json::Record<ReviewVerdicts>& json_record() {
    static const auto r = json::record<ReviewVerdicts>("ReviewVerdicts", json::field("agent", &ReviewVerdicts::agent),
                                                       json::field("human", &ReviewVerdicts::human));
    return r;
  }
};

// A task record in the list.
struct RecordEntry {
  std::string id;
  std::string text;
  std::optional<std::string> detail;
  std::string kind = "record";
  std::string status;
  std::optional<std::string> prd;
  std::optional<std::string> step_id;
  // Stays -1, with the title "Unfiled", when the record names no step or names one the guide does
  // not have; in the second case step_id still carries the unmatched id.
  std::int64_t step_index = -1;
  std::string step_title;
  bool done = false;
  // Empty when the task has no review at all; within a review, a seat without a verdict is empty
  // on its own.
  std::optional<ReviewVerdicts> review;
  // The number of pieces of evidence, not their content.
  std::uint64_t evidence = 0;
  static const json::Record<RecordEntry>& json_record() {
    static const auto r = json::record<RecordEntry>(
        "RecordEntry", json::field("id", &RecordEntry::id), json::field("text", &RecordEntry::text),
        json::field("detail", &RecordEntry::detail), json::field("kind", &RecordEntry::kind),
        json::field("status", &RecordEntry::status), json::field("prd", &RecordEntry::prd),
        json::field("stepId", &RecordEntry::step_id), json::field("stepIndex", &RecordEntry::step_index),
        json::field("stepTitle", &RecordEntry::step_title), json::field("done", &RecordEntry::done),
        json::field("review", &RecordEntry::review), json::field("evidence", &RecordEntry::evidence));
    return r;
  }
};

struct Unlifted {
  std::vector<std::string> unlifted;
  static const json::Record<Unlifted>& json_record() {
    static const auto r = json::record<Unlifted>("Unlifted", json::field("unlifted", &Unlifted::unlifted));
    return r;
  }
};

// A member that is missing or is not text reads as absent, so an `id` of 7 leads to the caller's
// fallback instead of an error.
std::optional<std::string> text_member_task_list(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

std::optional<std::string> verdict_of(const std::optional<v2_tasks::Verdict>& v) {
  if (!v) return std::nullopt;
  return v->verdict;
}

// An id without an entry in the checks counts as not done, the same as one stored as false.
bool ticked(const std::map<std::string, bool>& checks, const std::string& id) {
  const auto v = checks.find(id);
  return v != checks.end() && v->second;
}

// The totals, and the entries when `entries` is given.
Result<TaskSummary> build_task_list(const fs::path& root, std::string_view id, json::Array* entries) {
  auto project = project::get(root, id);
  if (!project) return std::unexpected(to_error(project.error().message));
  const project_state::ProjectState state = project_state::load(root, id);
  TaskSummary sum;
  // The stored step is unsigned and the summary's is signed: a value above INT64_MAX would turn
  // negative, so it is left out and the step stays 0.
  if (state.current_step <= static_cast<std::uint64_t>(INT64_MAX))
    sum.current_step = static_cast<std::int64_t>(state.current_step);
  // next_index is set before total grows, so it is the zero-based position of the first undone
  // entry: for done, done, undone the third call sets it to 2, and later undone entries leave it
  // alone. Call this once per entry, in the order the entries are pushed, or the index points at
  // the wrong one.
  auto count = [&](bool done) {
    if (!done && !sum.next_index) sum.next_index = sum.total;
    ++sum.total;
    if (done) ++sum.done;
  };
  const auto& steps = project->steps;
  for (std::size_t i = 0; i < steps.size(); ++i)
    for (auto& t : tickables(steps[i])) {
      // Looked up before the entry is built, because t.id is moved away below.
      const bool done = ticked(state.checks, t.id);
      count(done);
      if (entries)
        entries->push_back(
            json::to_value(OutlineEntry{std::move(t.id), std::move(t.text), std::move(t.detail), std::move(t.kind),
                                        steps[i].id, static_cast<std::int64_t>(i), steps[i].title, done}));
    }
  // From here on `entries` may already hold the guide's rows. A failure still fails the whole
  // call, and task_document then drops the array, so no partial list goes out.
  auto backend = backend_for(project->meta);
  if (!backend) return std::unexpected(to_error(backend.error()));
  auto records = backend->list(root);
  if (!records) return std::unexpected(to_error(records.error()));
  for (const auto& rec : *records) {
    const v2_tasks::Task& t = rec->task;
    // A record with a block_id stands for a task block, which the guide walk above counts by its
    // tick; counting the record too would list the same work twice. The record's own status
    // therefore has no say in that entry's done.
    if (t.kind == "question" || t.block_id) continue;
    // Only the exact status "done" counts; a task in review or blocked is still undone and can be
    // the next entry.
    const bool done = t.status == "done";
    count(done);
    if (!entries) continue;
    RecordEntry e;
    e.id = t.id;
    e.text = t.title;
    e.detail = t.body;
    e.status = t.status;
    e.prd = t.prd;
    e.step_id = t.step_id;
    e.step_title = "Unfiled";
    if (t.step_id)
      for (std::size_t i = 0; i < steps.size(); ++i)
        if (steps[i].id == *t.step_id) {
          e.step_index = static_cast<std::int64_t>(i);
          e.step_title = steps[i].title;
          break;
        }
    e.done = done;
    if (t.review) e.review = ReviewVerdicts{verdict_of(t.review->agent), verdict_of(t.review->human)};
    e.evidence = t.evidence.size();
    entries->push_back(json::to_value(e));
  }
  return sum;
}

// The count form's answers, each kept while its key (the tag of what it was
// built from) holds and for at most 29 whole seconds.
struct CountCache {
  std::shared_mutex m;
  std::map<std::string, std::pair<TaskSummary, std::chrono::steady_clock::time_point>> entries;
};
CountCache& count_cache() {
  // Allocated once and never freed, so no static destructor can take the cache away from a thread
  // that is still counting while the process exits.
  static CountCache* c = new CountCache;
  return *c;
}
constexpr auto kCountAge = std::chrono::seconds(30);
// Every write that moves a project's tag makes a new key and leaves the old entry behind, so the
// map needs a ceiling.
constexpr std::size_t kCountEntries = 1024;

}  // namespace

const json::Record<TaskSummary>& TaskSummary::json_record() {
  static const auto r = json::record<TaskSummary>(
      "TaskSummary", json::field("total", &TaskSummary::total), json::field("done", &TaskSummary::done),
      json::field("nextIndex", &TaskSummary::next_index), json::field("currentStep", &TaskSummary::current_step));
  return r;
}

std::vector<Tickable> tickables(const project::Step& step) {
  std::vector<Tickable> out;
  for (const auto& b : step.blocks) {
    if (b.type == "task") {
      out.push_back(Tickable{b.id, text_member_task_list(b.rest, "text").value_or(""),
                             text_member_task_list(b.rest, "detail"), "task"});
      continue;
    }
    if (b.type != "checklist") continue;
    const json::Value* items = b.rest.find("items");
    // A checklist whose items are missing or not an array gives no entries and no error.
    if (!items || !items->is_array()) continue;
    const auto& list = items->as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The index counts every element, even one that gives no entry: in block b4 the items "a", 5
      // and {"text":"d"} yield b4:0 and b4:2. Ticks are looked up by these ids, so changing how
      // they are formed would detach the ticks already stored.
      const std::string own = b.id + ":" + std::to_string(i);
      if (list[i].is_string()) {
        out.push_back(Tickable{own, list[i].as_string(), std::nullopt, "checklist"});
      } else if (list[i].is_object()) {
        const auto& o = list[i].as_object();
        // An object's own id is used bare, without the block's prefix.
        out.push_back(Tickable{text_member_task_list(o, "id").value_or(own),
                               text_member_task_list(o, "text").value_or(""), text_member_task_list(o, "detail"),
                               "checklist"});
      }
    }
  }
  return out;
}

Result<std::vector<v2_tasks::TaskPtr>> Backend::list(const fs::path& root) const {
  // An Asana project's tasks are kept here too: reads answer from the
  // project's own task store, and writes go to Asana after it.
  auto tasks = collections::load_tasks_cached(root, project_id);
  if (!tasks) return std::unexpected(to_error(tasks.error()));
  // The first star opens the Result, the second what the cache handed out. Returning by value
  // copies the vector of task pointers, so a caller can reorder or drop elements without touching
  // the cached list.
  return **tasks;
}

Result<Backend> backend_for(const project::Meta& meta) {
  Backend b;
  b.project_id = meta.id;
  // The internal store needs no setup, so everything below concerns Asana projects alone.
  if (meta.task_backend != project::TaskBackend::Asana) return b;
  b.kind = Backend::Kind::Asana;
  const std::string quoted = "project '" + meta.id + "'";
  // What the project itself lacks comes first, the machine's secret last.
  if (!meta.asana || meta.asana->workspace_gid.empty())
    return std::unexpected(to_error(quoted +
                           " is configured for the asana task backend but has no Asana workspace/project configured "
                           "yet — set it in Settings → Integrations → Asana"));
  if (!meta.asana->project_gid || meta.asana->project_gid->empty())
    return std::unexpected(to_error(quoted +
                           " has an Asana workspace configured but no linked Asana project yet — run the connect step "
                           "(POST /api/projects/" +
                           meta.id + "/asana/connect) to create or link one before using tasks"));
  if (!secrets_json::is_set("ASANA_TOKEN"))
    return std::unexpected(to_error(quoted +
                           " is configured for the asana task backend but no ASANA_TOKEN secret is set — add it in "
                           "Settings → Integrations"));
  return b;
}

Result<std::vector<std::string>> unlifted_blocks(const fs::path& root, std::string_view id,
                                                              const project::Project& project) {
  auto tasks = collections::load_tasks_cached(root, id);
  if (!tasks) return std::unexpected(to_error(tasks.error()));
  // Views into the loaded tasks, which `tasks` keeps alive until the return. They are sorted
  // because the binary search below requires it.
  std::vector<std::string_view> anchored;
  for (const auto& t : **tasks)
    if (t->task.block_id) anchored.push_back(*t->task.block_id);
  std::sort(anchored.begin(), anchored.end());
  std::vector<std::string> out;
  // Walking the guide rather than the tasks is what gives guide order. Checklist blocks are passed
  // over, although their items are tickable.
  for (const auto& step : project.steps)
    for (const auto& b : step.blocks)
      if (b.type == "task" && !std::binary_search(anchored.begin(), anchored.end(), std::string_view(b.id)))
        out.push_back(b.id);
  return out;
}

// This also feeds the key of the count cache, so a topic or file added here moves both the list's
// tag and the kept counts. Anything new that build_task_list reads belongs here, or both go on
// answering from before the change.
etag::EtagInput tasks_etag_input(std::string_view id) {
  // The list reads the tasks, the state's ticks and current step and the
  // project's steps; writes through this process announce those topics,
  // and the files' metadata shows what other programs write (a folder
  // store's task folder changes with every task file made or replaced).
  return etag::EtagInput{"/api/projects/" + std::string(id) + "/tasks",
                         std::string(id),
                         {"tasks", "state", "project"},
                         {},
                         {"rez.json", "project.json", "state.json", "tasks.json"}};
}

std::string tasks_etag(const fs::path& root, std::string_view id) {
  return answers::etag_for(root, tasks_etag_input(id));
}

// Looks in the cache under a shared lock, counts with no lock held, then stores under the
// exclusive lock. Slow reads thus never hold up other callers; two that miss together both count,
// and the later store replaces the earlier.
Result<TaskSummary> task_counts(const fs::path& root, std::string_view id) {
  // The key is taken before anything is read: a write that lands meanwhile
  // moves the key, so what is kept under this one is never newer news.
  const std::string key = root.string() + "\n" + tasks_etag(root, id);
  auto& cache = count_cache();
  // Taken before the count, so an entry's age includes the time spent building it.
  const auto now = std::chrono::steady_clock::now();
  {
    // The inner scope releases this lock before the exclusive one is taken further down; holding
    // both on one thread would deadlock.
    std::shared_lock lk(cache.m);
    if (auto it = cache.entries.find(key); it != cache.entries.end() && now - it->second.second < kCountAge)
      return it->second.first;
  }
  auto sum = build_task_list(root, id, nullptr);
  // A failure is not kept, so the next call tries again.
  if (!sum) return sum;
  // Asana's tasks change where no tag can see them: never kept.
  auto meta = project::get_meta(root, id);
  // When the meta cannot be read the backend is unknown, so the sum is returned but not kept.
  if (!meta || meta->task_backend == project::TaskBackend::Asana) return sum;
  std::unique_lock lk(cache.m);
  if (cache.entries.size() >= kCountEntries)
    std::erase_if(cache.entries, [&](const auto& kv) { return now - kv.second.second >= kCountAge; });
  // Dropping expired entries may free nothing: with 1024 keys all younger than 30 seconds the
  // whole map is emptied, which costs recounts but loses no data.
  if (cache.entries.size() >= kCountEntries) cache.entries.clear();
  cache.entries[key] = {*sum, now};
  return sum;
}

Result<json::Value> task_document(const fs::path& root, std::string_view id) {
  json::Array entries;
  auto sum = build_task_list(root, id, &entries);
  if (!sum) return std::unexpected(to_error(sum.error()));
  json::Value doc = json::to_value(*sum);
  // The summary is written as an object, so `tasks` is appended after its four members.
  doc.get_object()->push_back("tasks", json::Value(std::move(entries)));
  return doc;
}

TaskListOutcome task_list_step(const fs::path& root, std::string_view id, const http::Headers& headers, bool count,
                               bool unlifted) {
  // When both switches are on, unlifted wins and count is ignored.
  if (unlifted) {
    auto project = project::get(root, id);
    if (!project) return project.error().message;
    auto ids = unlifted_blocks(root, id, *project);
    if (!ids) return ids.error().message;
    return Body{json::to_json(Unlifted{std::move(*ids)}), std::nullopt};
  }
  if (count) {
    auto sum = task_counts(root, id);
    if (!sum) return sum.error().message;
    return Body{json::to_json(*sum), std::nullopt};
  }
  std::optional<std::string> tag;
  // The tag is taken before the document is read: a write landing in between puts an older tag on
  // newer content, and the next poll just fetches again. The other order could pin old content
  // under a new tag. If the meta cannot be read, the tag stays empty and task_document gets to
  // report what is wrong.
  if (auto meta = project::get_meta(root, id); meta && meta->task_backend != project::TaskBackend::Asana) {
    tag = tasks_etag(root, id);
    if (answers::matches(headers, *tag)) return NotModified{std::move(*tag)};
  }
  auto doc = task_document(root, id);
  if (!doc) return doc.error().message;
  return Body{json::write(*doc), std::move(tag)};
}

}  // namespace rez::tasks

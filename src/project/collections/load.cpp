/*
 * Reads a project's collections from the home they have: an open folder store, a row of the shared
 * database, or a plain JSON file under root and the project id. The loaders share one contract: an
 * error when the home cannot be read, else a Loaded document, which may be empty and carry a fault
 * saying why a file that is there gave nothing. Plain task lists are also kept in a process-wide
 * cache, checked by write counter, file fingerprint and age. Writers must call note_project_write
 * or advance_write_counter after a save so that cached lists go stale.
 */
#include "project/collections/load.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "service/bus/bus.hpp"
#include "base/json_file/json_file.hpp"
#include "project/collections/specs.hpp"
#include "project/collections/values.hpp"
#include "v2/project_records/ids.hpp"
#include "store/text/record.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/razud/razud.hpp"
#include "v2/collections/collections.hpp"
#include "v2/project/store.hpp"
#include "v2/tasks/tasks.hpp"

namespace rez::collections {

namespace {

using store::HandlePtr;

// Three outcomes: an error, an empty optional when the project has no folder store and the caller
// goes on to its other homes, or the handle. That is why callers test h, then *h, and reach the
// store itself as ***h.
Result<std::optional<HandlePtr>, std::string> open_store(const fs::path& root, std::string_view id) {
  auto h = v2_project::open_folder(root, id);
  if (!h) return std::unexpected(h.error().message);
  return std::move(*h);
}

// The project id becomes a folder name, so it is validated before the path is joined. The file
// name is not checked; the callers here pass literals such as "prd.json".
Result<fs::path, std::string> plain_path(const fs::path& root, std::string_view id, std::string_view file) {
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error().message);
  return root / std::string(id) / std::string(file);
}

// What a plain document's reader makes of a file that is there, or of a
// path that cannot be read for any reason but not being there (a file in
// place of a folder on the way, no permission): the empty document with
// that fault, or the failure itself.
enum class Unreadable { Fault, Fails };

// A plain document: empty when missing; empty with the fault when the file
// is there but does not parse; a read failure as `unreadable` says.
template <class Doc, class Read>
Result<Loaded<Doc>, std::string> load_plain(const fs::path& path, Read&& read,
                                            Unreadable unreadable = Unreadable::Fault) {
  // Starts as the empty document without a fault, which is the answer for a missing file:
  // read_text then succeeds with no text.
  Loaded<Doc> out;
  auto text = json_file::read_text(path);
  if (!text) {
    if (unreadable == Unreadable::Fails) return std::unexpected(std::move(text.error()));
    out.fault = std::move(text.error());
    return out;
  }
  if (!*text) return out;
  auto doc = read(std::string_view(**text));
  if (doc) {
    out.doc = Doc(std::move(*doc));
  } else {
    // Readers fail in two ways: json::read gives an error object with a text() method, the
    // hand-written readers a plain string. The test is made at compile time, so each reader type
    // compiles only the branch that fits it.
    if constexpr (requires { doc.error().text(); })
      out.fault = json_file::parse_failure(path, doc.error().text());
    else
      out.fault = json_file::parse_failure(path, std::string_view(doc.error()));
  }
  return out;
}

// Uses the default Unreadable::Fault, so a file that cannot be opened also loads as an empty
// document with a fault, not as an error.
template <class Doc>
Result<Loaded<Doc>, std::string> load_record_doc(const fs::path& path) {
  return load_plain<Doc>(path, [](std::string_view text) { return json::read<Doc>(text); });
}

// A missing key and a value that is not an array both answer null.
const json::Array* array_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->get_array() : nullptr;
}

// Each task read straight into the shared record the list hands out: the
// list grows by moving pointers, and no task is moved after it is read.
struct SharedTask {
  using Task = json::Codec<v2_tasks::Task>;
  // out is replaced only after the task has been read whole; on a failed read it keeps what it
  // held. The overload below does the same for a value already parsed.
  static bool read(json::TextIn& in, v2_tasks::TaskPtr& out) {
    auto made = std::make_shared<v2_tasks::TaskRecord>();
    return Task::read(in, made->task) && (out = std::move(made), true);
  }
  static bool read(json::ValueIn& in, const json::Value& v, v2_tasks::TaskPtr& out) {
    auto made = std::make_shared<v2_tasks::TaskRecord>();
    return Task::read(in, v, made->task) && (out = std::move(made), true);
  }
  static json::Value write(const v2_tasks::TaskPtr& t) { return Task::write(t->task); }
  static void write_text(json::TextOut& out, const v2_tasks::TaskPtr& t) { Task::write_text(out, t->task); }
};

// tasks.json, read straight into its tasks (no intermediate tree).
struct PlainTasks {
  std::vector<v2_tasks::TaskPtr> tasks;
  std::uint64_t next = 0;
  std::vector<std::string> migrated;
  static const json::Record<PlainTasks>& json_record() {
    // Every member is defaulted, so {} reads as no tasks, next 0 and nothing migrated.
    static const auto r = json::record<PlainTasks>(
        "TasksDoc", json::field<json::ListCodec<v2_tasks::TaskPtr, SharedTask>>("tasks", &PlainTasks::tasks).defaulted(),
        json::field("next", &PlainTasks::next).defaulted(), json::field("migrated", &PlainTasks::migrated).defaulted());
    return r;
  }
};

// Shared by the plain file and the database row. The vector is moved into a shared pointer, so the
// list is later handed around without copying its tasks.
Result<TaskDoc, std::string> tasks_from_text(std::string_view text) {
  auto read = json::read<PlainTasks>(text);
  if (!read) return std::unexpected(read.error().text());
  return TaskDoc{std::make_shared<std::vector<v2_tasks::TaskPtr>>(std::move(read->tasks)), read->next,
                 std::move(read->migrated)};
}

// outline_edges.json: {edges: [{id, from, to, type, toProject?, depType?,
// lag?, createdAt, updatedAt?}], next, layout}.
Result<EdgeDoc, std::string> edges_from_text(std::string_view text) {
  // The text is parsed to a value here, not read through a record, so that each error can name the
  // edge and field it comes from.
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().text());
  const json::Object* o = v->get_object();
  if (!o) return std::unexpected(std::string("the edge document is not a JSON object"));
  EdgeDoc doc;
  // If the outline reader gives nothing, the layout keeps its default and the edges are still
  // read.
  if (auto outline = edges::outline_from_json(*v)) doc.layout = std::move(outline->layout);
  // A null next counts as absent and leaves the default; anything else must be an unsigned
  // integer.
  if (const json::Value* n = o->find("next"); n && !n->is_null() && !n->get_u64(doc.next))
    return std::unexpected(std::string("next must be a non-negative integer"));
  const json::Array* list = array_member(*o, "edges");
  if (!list) return doc;
  // The first bad edge fails the whole document, so a caller never gets part of the list. The
  // index counts from 0: "edges[2].from must be a string" is about the third edge.
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json::Object* e = (*list)[i].get_object();
    const std::string at = "edges[" + std::to_string(i) + "]";
    if (!e) return std::unexpected(at + " is not an object");
    // Tells three cases apart: an empty optional for a missing or null field, an error for a wrong
    // type, or the string. The caller decides whether absence is allowed.
    auto text_of = [&](const char* k) -> Result<std::optional<std::string>, std::string> {
      const json::Value* x = e->find(k);
      if (!x || x->is_null()) return std::optional<std::string>();
      if (!x->is_string()) return std::unexpected(at + "." + k + " must be a string");
      return std::optional<std::string>(x->as_string());
    };
    edges::Edge edge;
    // These three are required; each key is paired with the member it fills. An absent one fails
    // as "edges[0]: missing field `to`", while an empty string is accepted.
    for (auto [key, out] : {std::pair{"id", &edge.id}, {"from", &edge.from}, {"to", &edge.to}}) {
      auto t = text_of(key);
      if (!t) return std::unexpected(t.error());
      if (!*t) return std::unexpected(at + ": missing field `" + key + "`");
      *out = std::move(**t);
    }
    auto type = text_of("type"), to_project = text_of("toProject"), dep = text_of("depType"),
         created = text_of("createdAt"), updated = text_of("updatedAt");
    // All five results must be checked before the lines below dereference them.
    for (auto* r : {&type, &to_project, &dep, &created, &updated})
      if (!*r) return std::unexpected(r->error());
    // An absent type, like an absent depType, leaves the default that Edge itself declares; an
    // absent createdAt becomes the empty string.
    if (*type) edge.type = **type;
    edge.to_project = *to_project;
    if (*dep) edge.dep_type = **dep;
    edge.created_at = created->value_or("");
    edge.updated_at = *updated;
    if (const json::Value* lag = e->find("lag"); lag && !lag->is_null() && !lag->get_i64(edge.lag))
      return std::unexpected(at + ".lag must be an integer");
    doc.edges.push_back(std::move(edge));
  }
  return doc;
}

// The pointer is set though the list is empty, so users of the document can dereference tasks
// without a null check.
TaskDoc empty_tasks() { return TaskDoc{std::make_shared<const std::vector<v2_tasks::TaskPtr>>(), 0, {}}; }

// ---- the plain task-list cache
constexpr std::int64_t kMaxAgeSecs = 29;
// The number of entries from which a store first sweeps out expired ones. It is no upper bound:
// entries still young enough stay.
constexpr std::size_t kSweepFrom = 32;
// Counted in tasks: a longer list is returned but not kept.
constexpr std::size_t kMaxCached = 50'000;

// One counter for all projects: a write to any of them makes every cached list stale. That costs
// some extra reads, but no writer has to know which entries it touches.
std::atomic<std::uint64_t> g_generation{0};

// One cached list with the counter, fingerprint and time it was read under. The list is a shared
// pointer, so a reader that took it keeps it after the entry is replaced or swept.
struct CacheEntry {
  TaskList list;
  std::uint64_t generation = 0;
  std::uint64_t fingerprint = 0;
  std::chrono::steady_clock::time_point at;
};
// The mutex guards the map, which is keyed by root and project id, so the same id under two roots
// has two entries.
struct TaskCache {
  std::shared_mutex m;
  std::map<std::pair<std::string, std::string>, CacheEntry> entries;
};
TaskCache& task_cache() {
  static TaskCache c;
  return c;
}

// Size, modification time and inode of the file; 0 when it cannot be read.
std::uint64_t fingerprint(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  std::uint64_t h = 1469598103934665603ull;
  // Folds a number in byte by byte, lowest first. Each step builds on the last, so the order of
  // the mix calls below is part of the result.
  auto mix = [&](std::uint64_t x) {
    for (int i = 0; i < 8; ++i) {
      h ^= (x >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  mix(static_cast<std::uint64_t>(st.st_size));
  mix(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  // The nanoseconds tell apart two saves of equal size within one second, where the file system
  // records them; the inode tells a file replaced by rename from the one before it.
  mix(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  mix(static_cast<std::uint64_t>(st.st_ino));
  // Sets the lowest bit, so a file that is there never gives 0, the answer for one that cannot be
  // read.
  return h | 1;
}

// All three tests must hold. The age is cut to whole seconds, so an entry 29.9 seconds old counts
// as 29 and is still fresh, and at 30 seconds it is not. The age limit bounds how long a change
// that the other two tests miss can stay hidden.
bool fresh(const CacheEntry& e, std::uint64_t gen, std::uint64_t fp, std::chrono::steady_clock::time_point now) {
  return e.generation == gen && e.fingerprint == fp &&
         std::chrono::duration_cast<std::chrono::seconds>(now - e.at).count() <= kMaxAgeSecs;
}

}  // namespace

Result<fs::path, std::string> tasks_file_path(const fs::path& root, std::string_view id) {
  return plain_path(root, id, "tasks.json");
}

// Tries the folder store, then the database, then the plain file. A fault is set for a row or file
// that is there but does not parse, and the list is then empty; a writer must look at the fault
// before it saves over that.
Result<Loaded<TaskDoc>, std::string> load_tasks(const fs::path& root, std::string_view id) {
  auto h = open_store(root, id);
  if (!h) return std::unexpected(h.error());
  if (*h) {
    auto s = v2_tasks::store_of(***h);
    auto list = v2_tasks::sorted_list(*s);
    if (!list) return std::unexpected(list.error());
    Loaded<TaskDoc> out;
    out.doc.tasks = std::move(*list);
    out.doc.migrated = v2_tasks::blocks(*s);
    out.from_store = true;
    return out;
  }
  // Worked out before the database branch as well, because it is here that the project id is
  // validated.
  auto path = tasks_file_path(root, id);
  if (!path) return std::unexpected(path.error());
  if (db::pool_present()) {
    // The shared database keeps the list as the project's row of rez.tasks_v2.
    auto row = db::pg_rows_by_key("rez.tasks_v2", "project_id", std::string(id));
    if (!row) return std::unexpected(row.error().message);
    Loaded<TaskDoc> out{empty_tasks()};
    if (!*row) return out;
    // The row's value is written back to text so that tasks_from_text serves both homes. A failed
    // query is an error above; a row that does not read is only a fault.
    auto doc = tasks_from_text(json::write(**row));
    if (!doc) out.fault = "the stored task list of " + std::string(id) + " does not read: " + doc.error();
    if (doc) out.doc = std::move(*doc);
    return out;
  }
  // A tasks.json that does not parse lists as no tasks (writers refuse its
  // fault); one that cannot be read, or a project folder that cannot be
  // looked into, is the read's own error: never an empty list.
  auto loaded = load_plain<TaskDoc>(*path, &tasks_from_text, Unreadable::Fails);
  // A missing or unparsed file leaves the tasks pointer null. Only the document is replaced here,
  // so a fault stays in place.
  if (loaded && !loaded->doc.tasks) loaded->doc = empty_tasks();
  return loaded;
}

// The list alone, without the fault: a tasks.json that does not parse is an empty list here, so
// writers need load_tasks. The cache locks are only tried, never waited for; when one is busy the
// file is simply read again.
Result<TaskList, std::string> load_tasks_cached(const fs::path& root, std::string_view id) {
  auto h = open_store(root, id);
  if (!h) return std::unexpected(h.error());
  // The store is asked each time, and its list does not go into this cache.
  if (*h) {
    auto s = v2_tasks::store_of(***h);
    return v2_tasks::sorted_list(*s);
  }
  auto path = tasks_file_path(root, id);
  if (!path) return std::unexpected(path.error());
  if (db::pool_present()) {  // another machine may write the row: no cache
    auto loaded = load_tasks(root, id);
    if (!loaded) return std::unexpected(loaded.error());
    return loaded->doc.tasks;
  }
  // Counter and fingerprint are taken before the file is read. If a write lands during the read,
  // the entry carries the older stamps and the next call reloads. Taken afterwards, they could
  // file the old tasks under the new stamps, and those would pass as fresh.
  const std::uint64_t gen = g_generation.load(std::memory_order_acquire);
  const std::uint64_t fp = fingerprint(*path);
  auto key = std::make_pair(root.string(), std::string(id));
  TaskCache& c = task_cache();
  {
    std::shared_lock lk(c.m, std::try_to_lock);
    if (lk.owns_lock()) {
      auto it = c.entries.find(key);
      // The shared pointer is copied while the lock is held, so a later change to the map cannot
      // touch the list returned.
      if (it != c.entries.end() && fresh(it->second, gen, fp, std::chrono::steady_clock::now())) return it->second.list;
    }
  }
  auto loaded = load_tasks(root, id);
  if (!loaded) return std::unexpected(loaded.error());
  TaskList list = std::move(loaded->doc.tasks);
  if (list->size() > kMaxCached) return list;
  std::unique_lock lk(c.m, std::try_to_lock);
  // Another thread is using the cache, so this list is not stored and a later call reads the file
  // again.
  if (!lk.owns_lock()) return list;
  const auto now = std::chrono::steady_clock::now();
  // The sweep runs under the exclusive lock just taken, and drops entries by age alone; stale
  // stamps are found when an entry is looked up.
  if (c.entries.size() >= kSweepFrom)
    std::erase_if(c.entries, [&](const auto& kv) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.at).count() > kMaxAgeSecs;
    });
  // Replaces the project's older entry. The caller and the entry share one list, which is why it
  // is handed out as const.
  c.entries[std::move(key)] = CacheEntry{list, gen, fp, now};
  return list;
}

Result<v2_tasks::TaskPtr, std::string> find_task(const fs::path& root, std::string_view id,
                                                 std::string_view task_id) {
  auto h = open_store(root, id);
  if (!h) return std::unexpected(h.error());
  // A store looks the task up by id; without one the list is searched from the front, and the
  // first match wins.
  if (*h) return v2_tasks::get(*v2_tasks::store_of(***h), task_id);
  auto list = load_tasks_cached(root, id);
  if (!list) return std::unexpected(list.error());
  for (const auto& t : **list)
    if (t->task.id == task_id) return t;
  // A null pointer without an error means that no task has this id.
  return v2_tasks::TaskPtr();
}

// Pairs with the acquire load in load_tasks_cached: a reader that sees the new number also sees
// what this thread wrote before it.
void advance_write_counter() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

// To be called after the save is done. The counter moves before any notice goes out, so a listener
// that reacts at once does not get the old cached list.
void note_project_write(const fs::path& root, std::string_view id, std::string_view collection) {
  advance_write_counter();
  razud::note_file_activity(root, id);
  const bool builtin = std::find(BUILTIN_COLLECTIONS.begin(), BUILTIN_COLLECTIONS.end(), collection) !=
                       BUILTIN_COLLECTIONS.end();
  // The name a notice goes out under, which differs from the collection id for some: outline_edges
  // is announced as outline, while prd keeps its name.
  const std::string name = collection == "technology"      ? std::string("project")
                           : collection == "outline_edges" ? std::string("outline")
                           : builtin                       ? std::string(collection)
                                                           : "records:" + std::string(collection);
  // The task list and the project document announce their own saves.
  if (collection == "tasks" || collection == "technology") return;
  // A declared collection is announced under the common name "records", with its own id as a third
  // argument.
  if (builtin)
    bus::notify_project(std::string(id), name);
  else
    bus::notify_project(std::string(id), "records", std::string(collection));
}

// Hands out the counter itself as const, so a caller can watch for writes but not advance it.
const std::atomic<std::uint64_t>& write_counter() { return g_generation; }

Result<Loaded<layout::ScopeDoc>, std::string> load_scope(const fs::path& root, std::string_view id) {
  auto h = open_store(root, id);
  if (!h) return std::unexpected(h.error());
  if (*h) {
    auto doc = v2_project::read_scope_tasks(***h);
    if (!doc) return std::unexpected(doc.error());
    // From a store the fault is always empty, as a failed read has already returned an error. The
    // last member records that the document came from a store. The three loaders below keep the
    // same form.
    return Loaded<layout::ScopeDoc>{std::move(*doc), std::nullopt, true};
  }
  auto path = plain_path(root, id, "scope.json");
  if (!path) return std::unexpected(path.error());
  return load_record_doc<layout::ScopeDoc>(*path);
}

Result<Loaded<layout::PrdDoc>, std::string> load_prd(const fs::path& root, std::string_view id) {
  auto h = open_store(root, id);
  if (!h) return std::unexpected(h.error());
  if (*h) {
    auto doc = v2_project::read_prd(***h);
    if (!doc) return std::unexpected(doc.error());
    return Loaded<layout::PrdDoc>{std::move(*doc), std::nullopt, true};
  }
  auto path = plain_path(root, id, "prd.json");
  if (!path) return std::unexpected(path.error());
  return load_record_doc<layout::PrdDoc>(*path);
}

Result<Loaded<layout::BrainstormDoc>, std::string> load_brainstorm(const fs::path& root, std::string_view id) {
  auto h = open_store(root, id);
  if (!h) return std::unexpected(h.error());
  if (*h) {
    // Reads from the store's folder path, unlike the scope and prd readers, which take the handle.
    auto doc = layout::brainstorm_entries((**h)->folder);
    if (!doc) return std::unexpected(doc.error());
    return Loaded<layout::BrainstormDoc>{std::move(*doc), std::nullopt, true};
  }
  auto path = plain_path(root, id, "brainstorm.json");
  if (!path) return std::unexpected(path.error());
  return load_record_doc<layout::BrainstormDoc>(*path);
}

Result<Loaded<EdgeDoc>, std::string> load_edges(const fs::path& root, std::string_view id) {
  auto h = open_store(root, id);
  if (!h) return std::unexpected(h.error());
  if (*h) {
    auto o = edges::load_outline(***h);
    if (!o) return std::unexpected(o.error());
    // The outline gives edges and layout but no next number, so next is 0 for a store.
    return Loaded<EdgeDoc>{EdgeDoc{std::move(o->edges), 0, std::move(o->layout)}, std::nullopt, true};
  }
  auto path = plain_path(root, id, "outline_edges.json");
  if (!path) return std::unexpected(path.error());
  return load_plain<EdgeDoc>(*path, &edges_from_text);
}

namespace {

// A record file's JSON form with the texts of its body fields, which the
// file keeps as its body, back among its fields.
json::Value with_body_fields(const records::CollectionRecord& r) {
  json::Value j = r.to_json();
  // Without body fields, or with an empty body, the JSON form is already complete.
  if (r.body_fields.empty() || r.body.empty()) return j;
  json::Object* o = j.get_object();
  json::Value* f = o ? o->find("fields") : nullptr;
  // f points into j, so what is set through it below changes the value returned.
  if (!f || !f->is_object()) return j;
  // With one body field the whole body is its text, so it is not split; a heading inside it stays
  // part of the text.
  if (r.body_fields.size() == 1) {
    f->as_object().set(r.body_fields.front(), r.body);
    return j;
  }
  // With several, the body is split by field name. A section without text sets nothing, so that
  // field stays as to_json left it.
  for (auto& [name, text] : store::record::split_sections(r.body, r.body_fields))
    if (text) f->as_object().set(name, *text);
  return j;
}

}  // namespace

namespace {

// The project id and the collection name every home of a collection checks.
Result<void, std::string> check_collection_names(std::string_view id, std::string_view collection) {
  // Both names become parts of a path or a database key, so they are checked before either is
  // built.
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error().message);
  if (!is_valid_collection_id(collection)) return std::unexpected("'" + std::string(collection) + "' is not a collection id");
  return {};
}

}  // namespace

Result<fs::path, std::string> records_file_path(const fs::path& root, std::string_view id,
                                                std::string_view collection) {
  if (auto ok = check_collection_names(id, collection); !ok) return std::unexpected(ok.error());
  return root / std::string(id) / "records" / (std::string(collection) + ".json");
}

namespace {

// A collection's document from its JSON form {next, records, tombstones}
// (each optional), or why it does not read as one: the plain file's text and
// the database row's value read alike.
Result<DeclaredDoc, std::string> declared_from_value(json::Value v) {
  // Takes the value by copy or move, so that the records can be moved out of it one by one without
  // touching anything of the caller's.
  json::Object* o = v.get_object();
  if (!o) return std::unexpected(std::string("the records document is not a JSON object"));
  DeclaredDoc d;
  if (const json::Value* n = o->find("next"); n && !n->get_u64(d.next))
    return std::unexpected(std::string("next must be a non-negative integer"));
  // A missing records member is an empty collection, but one of another type is an error, and so
  // is a single entry that is not an object. Reading such a document as empty would let a later
  // save drop what it holds.
  if (json::Value* r = o->find("records"); r && r->is_array()) {
    for (auto& e : r->as_array()) {
      if (!e.is_object()) return std::unexpected(std::string("a record is not a JSON object"));
      d.records.push_back(std::move(e));
    }
  } else if (r) {
    return std::unexpected(std::string("records must be an array"));
  }
  if (json::Value* t = o->find("tombstones"); t && t->is_array()) d.tombstones = std::move(t->as_array());
  return d;
}

}  // namespace

// The counterpart of declared_from_value. It moves each record out, so doc must not be used
// afterwards. Tombstones are written only when there are some: next 3 with one record gives
// {"next": 3, "records": [...]}, which reads back with an empty tombstone list.
json::Value declared_to_value(DeclaredDoc&& doc) {
  json::Object o{{"next", json::Value(static_cast<unsigned long long>(doc.next))},
                 {"records", json::Value(json::Array(std::make_move_iterator(doc.records.begin()),
                                                     std::make_move_iterator(doc.records.end())))}};
  if (!doc.tombstones.empty())
    o.push_back("tombstones", json::Value(json::Array(std::make_move_iterator(doc.tombstones.begin()),
                                                      std::make_move_iterator(doc.tombstones.end()))));
  return json::Value(std::move(o));
}

namespace {
// Declared ahead because load_records needs it and the definition comes last; both unnamed
// namespaces are the same one within a source file.
Result<Loaded<DeclaredDoc>, std::string> records_from_files(const fs::path& root, std::string_view id,
                                                            std::string_view collection);
}  // namespace

Result<Loaded<DeclaredDoc>, std::string> load_records(const fs::path& root, std::string_view id,
                                                      std::string_view collection) {
  // The database is asked before any folder store, the reverse of load_tasks.
  if (db::pool_present()) {
    // A project kept in the database keeps each collection as one row of
    // rez.records; no row (or no table yet) is the empty collection, and a
    // row that does not read is an error, never an empty document a write
    // would then replace it with.
    if (auto ok = check_collection_names(id, collection); !ok) return std::unexpected(ok.error());
    auto row = db::pg_read_record(std::string(id), std::string(collection));
    if (!row) return std::unexpected(row.error().message);
    if (!*row) return Loaded<DeclaredDoc>{};
    auto doc = declared_from_value(std::move(**row));
    if (!doc) return std::unexpected(db::unreadable_doc(doc.error()));
    return Loaded<DeclaredDoc>{std::move(*doc), std::nullopt, false};
  }
  return records_from_files(root, id, collection);
}

// Reads the project's files even when a database pool is present, and wraps the error text in the
// general Error type.
Result<Loaded<DeclaredDoc>> load_records_files(const fs::path& root, std::string_view id, std::string_view collection) {
  auto loaded = records_from_files(root, id, collection);
  if (!loaded) return std::unexpected(Error{std::move(loaded.error())});
  return std::move(*loaded);
}

namespace {

Result<Loaded<DeclaredDoc>, std::string> records_from_files(const fs::path& root, std::string_view id,
                                                            std::string_view collection) {
  auto h = open_store(root, id);
  if (!h) return std::unexpected(h.error());
  if (*h) {
    // Each record's JSON form straight from the cache's copy.
    auto sorted = read_sorted(***h, collection);
    if (!sorted) return std::unexpected(sorted.error());
    observe_stamps(***h, *sorted);
    Loaded<DeclaredDoc> out;
    out.from_store = true;
    out.doc.records.reserve(sorted->size());
    // with_body_fields builds a new JSON value from the cached record, so the cache's own copy
    // stays unchanged.
    for (const auto& [rid, r] : *sorted) out.doc.records.push_back(with_body_fields(*r));
    return out;
  }
  auto path = records_file_path(root, id, collection);
  if (!path) return std::unexpected(path.error());
  // The parsed document is not kept: its records move into the loaded one.
  auto doc = json_file::load_or_default_text<DeclaredDoc>(*path, [](std::string_view text) -> Result<DeclaredDoc, std::string> {
    // A parse error and a document of the wrong form both come back as text, so the file helper
    // handles them alike.
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error().text());
    return declared_from_value(std::move(*v));
  });
  if (!doc) return std::unexpected(doc.error());
  // The fault stays empty on this path, since callers get a document that does not read as an
  // error.
  return Loaded<DeclaredDoc>{std::move(*doc), std::nullopt, false};
}

}  // namespace

}  // namespace rez::collections

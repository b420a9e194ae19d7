// The collection declarations of a project: counts, the view, the gate on
// lowering a human-only value and the replacement of the declared list.
#include "project/collections/declarations.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "control/actor/actor.hpp"
#include "project/collections/doc_store.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/collections/specs.hpp"
#include "project/project_store/project.hpp"
#include "v2/project_records/records.hpp"
#include "v2/order/order.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::collections {

namespace {

using project::CollectionSpec;
using project::FieldSpec;

// Counts the records of one loaded document. `member` points to the document's list, such as
// &layout::ScopeDoc::cards, so one template serves documents whose lists differ in name and type.
// A failed load becomes a store error, not a count of 0.
template <class T>
RecordResult<std::uint64_t> size_of(Result<Loaded<T>, std::string> loaded, auto member) {
  if (!loaded) return std::unexpected(store_error(loaded.error()));
  return static_cast<std::uint64_t>((loaded->doc.*member).size());
}

json::Value schema(const CollectionSpec& spec, bool builtin, std::uint64_t count) {
  json::Value v = json::to_value(spec);
  if (json::Object* o = v.get_object()) {
    o->set("builtin", builtin);
    o->set("count", json::Value(static_cast<unsigned long long>(count)));
  }
  return v;
}

// The pointer aims into `list` and holds only while that vector lives unchanged; null means no
// such id.
const CollectionSpec* spec_named(const std::vector<CollectionSpec>& list, std::string_view id) {
  for (const auto& s : list)
    if (s.id == id) return &s;
  return nullptr;
}

const FieldSpec* field_named_declarations(const CollectionSpec& spec, std::string_view name) {
  for (const auto& f : spec.fields)
    if (f.name == name) return &f;
  return nullptr;
}

bool gated(const FieldSpec& f) { return f.human_only && !f.human_only->empty(); }

constexpr std::string_view kHumansAct = " — lowering a gate is the human's act (Settings ▸ Collections)";

}  // namespace

// The built-in names are tested first because they have loaders of their own; technology needs
// none, as its list is part of the project. Other names go to the declared records.
RecordResult<std::uint64_t> count_records(const fs::path& root, const project::Project& p, std::string_view col) {
  const std::string& pid = p.meta.id;
  if (col == "technology") return static_cast<std::uint64_t>(p.technology.size());
  if (col == "tasks") {
    auto tasks = load_tasks_cached(root, pid);
    if (!tasks) return std::unexpected(store_error(tasks.error()));
    return static_cast<std::uint64_t>((*tasks)->size());
  }
  if (col == "scope") return size_of(load_scope(root, pid), &layout::ScopeDoc::cards);
  if (col == "prd") return size_of(load_prd(root, pid), &layout::PrdDoc::sections);
  if (col == "outline_edges") return size_of(load_edges(root, pid), &EdgeDoc::edges);
  if (col == "brainstorm") return size_of(load_brainstorm(root, pid), &layout::BrainstormDoc::questions);
  // An id of the wrong form counts as 0 without an error and never reaches the loader.
  if (!is_valid_collection_id(col)) return 0;
  return size_of(load_records(root, pid, col), &DeclaredDoc::records);
}

RecordResult<void> drop_records(const fs::path& root, std::string_view pid, std::string_view col) {
  // Record writes of this collection take the same key, so no record can be added between the read
  // and the removal. `set_collections` calls this inside its project edit, so the project's lock
  // comes first; taking the two in the other order elsewhere could deadlock.
  auto lock = locks::write_lock_waiting(root, pid, "records/" + std::string(col));
  if (lock.refused()) return std::unexpected(store_error(lock.refusal()));
  // Read for `from_store`, which helps pick where the records are removed: the folder store, the
  // database or the plain file.
  auto loaded = load_records(root, pid, col);
  if (!loaded) return std::unexpected(store_error(loaded.error()));
  if (loaded->from_store) {
    auto h = doc_store::folder_store(root, pid);
    if (!h) return std::unexpected(store_error(h.error()));
    if (auto ok = order::replace_records(**h, col, {}); !ok) return std::unexpected(store_error(ok.error()));
  } else if (db::pool_present()) {
    auto gone = db::pg_delete_record(std::string(pid), std::string(col));
    if (!gone) return std::unexpected(store_error(gone.error().message));
  } else {
    auto path = records_file_path(root, pid, col);
    if (!path) return std::unexpected(store_error(path.error()));
    std::error_code ec;
    // `fs::remove` reports a missing file by returning false and not through `ec`, so dropping a
    // collection that has no file yet succeeds.
    fs::remove(*path, ec);
    if (ec) return std::unexpected(store_error("remove " + path->string() + ": " + ec.message()));
  }
  note_project_write(root, pid, col);
  return {};
}

RecordResult<json::Value> collections_view(const fs::path& root, const project::Project& p) {
  json::Array builtin, custom;
  for (const auto& spec : builtin_specs()) {
    // One failed count fails the whole view, so a reader is not shown a wrong number for that
    // collection.
    auto n = count_records(root, p, spec.id);
    if (!n) return std::unexpected(n.error());
    builtin.push_back(schema(spec, true, *n));
  }
  const Served served = served_specs(root, p);
  for (const auto& spec : served.specs) {
    auto n = count_records(root, p, spec.id);
    if (!n) return std::unexpected(n.error());
    custom.push_back(schema(spec, false, *n));
  }
  return json::Value(json::Object{{"builtin", json::Value(std::move(builtin))},
                                  {"custom", json::Value(std::move(custom))},
                                  {"inherited", served.inherited}});
}

// Walks the old list only, so new collections and new fields pass unasked, and returns at the
// first lowered gate it meets.
std::optional<std::string> gate_lowering(const std::vector<CollectionSpec>& before,
                                         const std::vector<CollectionSpec>& after,
                                         const std::function<bool(std::string_view)>& holds_records) {
  for (const auto& old : before) {
    const CollectionSpec* now = spec_named(after, old.id);
    if (!now) {
      for (const auto& f : old.fields)
        if (gated(f))
          return "this drops collection '" + old.id + "', whose '" + f.name + "' field carries human-only values" +
                 std::string(kHumansAct);
      continue;
    }
    for (const auto& f : old.fields) {
      if (!gated(f)) continue;
      const std::string cf = old.id + "." + f.name;
      // Matching is by name, so renaming a gated field counts as removing it.
      const FieldSpec* g = field_named_declarations(*now, f.name);
      if (!g) return "this removes " + cf + ", which carries human-only values" + std::string(kHumansAct);
      // Each reserved value must stay reserved: going from approved and rejected to approved alone
      // is refused over 'rejected', while adding a value passes.
      for (const auto& v : *f.human_only)
        if (!g->human_only || std::find(g->human_only->begin(), g->human_only->end(), v) == g->human_only->end())
          return "this makes " + cf + " = '" + v + "' settable from any seat" + std::string(kHumansAct);
      // Gaining an opening field lowers the gate; losing one closes it further and passes both
      // this test and the next.
      if (!f.human_unless_set && g->human_unless_set)
        return "this makes " + cf + "'s human-only values settable from any seat once '" + *g->human_unless_set +
               "' is filled" + std::string(kHumansAct);
      if (f.human_unless_set && g->human_unless_set && *f.human_unless_set != *g->human_unless_set)
        return "this re-points " + cf + "'s opening field from '" + *f.human_unless_set + "' to '" +
               *g->human_unless_set + "'" + std::string(kHumansAct);
    }
    // The comparison comes first so that records are counted only when the status field has
    // changed, a change to or from none included.
    if (old.status != now->status && holds_records(old.id))
      return "this re-points collection '" + old.id + "''s status field from " + old.status.value_or("(none)") +
             " to " + now->status.value_or("(none)") +
             " while it holds records — the human does that (Settings ▸ Collections), or empty the collection first";
  }
  return std::nullopt;
}

Result<json::Value, api::ApiError> set_collections(const fs::path& root, std::string_view pid,
                                                   std::vector<CollectionSpec> specs, bool force,
                                                   std::string_view action) {
  // Checked before the edit starts, so a broken list is refused without touching the project.
  if (auto broken = validate_specs(specs)) return std::unexpected(api::ApiError{400, std::move(*broken)});
  // The edit's callback hands back its failure as a text, so the full error with its status code
  // is kept here and picked up after the edit.
  std::optional<api::ApiError> refused;
  auto refuse = [&](api::ApiError e) {
    std::string text = e.message;
    refused = std::move(e);
    return fail(std::move(text));
  };
  auto from_record = [](RecordError e) { return api::from_text(std::move(e.text)); };
  auto saved = project::edit(root, pid, action, [&](project::Project& p) -> Result<json::Value> {
    const std::vector<CollectionSpec> current = served_specs(root, p).specs;
    // `holds` can answer only yes or no. A failed count answers no, which would let the gate pass,
    // so the error is kept here and turned into a refusal after the check.
    std::optional<RecordError> count_failed;
    auto holds = [&](std::string_view id) {
      auto n = count_records(root, p, id);
      if (!n) count_failed = n.error();
      return n && *n > 0;
    };
    // The person's window skips the gate check altogether, and with it the count for a re-pointed
    // status field.
    if (!actor::caller_is_window())
      if (auto lowered = gate_lowering(current, specs, holds)) return refuse(api::ApiError{403, std::move(*lowered)});
    if (count_failed) return refuse(from_record(std::move(*count_failed)));
    std::vector<std::string> dropped;
    for (const auto& c : current)
      if (!spec_named(specs, c.id)) dropped.push_back(c.id);
    // All dropped collections are checked before the loop below removes any: with one empty and
    // one holding 3 records, the 409 leaves both as they were. `force` skips that refusal but not
    // the count, so an unreadable collection still stops the change.
    for (const auto& id : dropped) {
      auto n = count_records(root, p, id);
      if (!n) return refuse(from_record(n.error()));
      if (!force && *n > 0)
        return refuse(api::ApiError{409, "collection '" + id + "' still holds " + std::to_string(*n) + " record" +
                                             (*n == 1 ? "" : "s") +
                                             " — delete them first, or pass force to drop the collection and its "
                                             "records together"});
    }
    for (const auto& id : dropped)
      if (auto ok = drop_records(root, pid, id); !ok) return refuse(from_record(ok.error()));
    p.collections = specs;
    json::Array list, gone;
    for (const auto& s : specs) list.push_back(json::to_value(s));
    for (const auto& id : dropped) gone.emplace_back(id);
    return json::Value(
        json::Object{{"collections", json::Value(std::move(list))}, {"dropped", json::Value(std::move(gone))}});
  });
  // `refused` is looked at first because it has the status code; when it is empty, the edit itself
  // failed and the code is worked out from the message.
  if (!saved) {
    if (refused) return std::unexpected(std::move(*refused));
    return std::unexpected(api::from_text(saved.error().message));
  }
  auto view = collections_view(root, *saved);
  if (!view) return std::unexpected(api::from_text(view.error().text));
  return std::move(*view);
}

}  // namespace rez::collections

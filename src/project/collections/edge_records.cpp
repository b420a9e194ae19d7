// Outline edges: the record create and delete of the collection
// "outline_edges". A folder store keeps an edge as an entry of the waiting
// task's needs list; other projects keep outline_edges.json, written whole
// under the "outline_edges" lock with its layout passed through.
#include "project/collections/edge_writes.hpp"
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/collections/doc_store.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/views.hpp"
#include "project/project_store/project.hpp"
#include "v2/collections/collections.hpp"
#include "v2/edges/edges.hpp"

namespace rez::collections {

namespace {

// Validates, stores, changes and removes the dependencies between tasks, where the "from" task
// waits on the "to" task. A create and a patch share one path: read_edge turns the request into
// full values, check_plan_edge refuses duplicates and loops in a plan, and the result goes either
// to the folder store or into the JSON document. The record functions load and write under the
// "outline_edges" lock, because the JSON document is rewritten whole and a concurrent writer would
// lose edges. The journal entry comes last, after the write has succeeded.
constexpr std::array<std::string_view, 6> OUTLINE_EDGE_FIELDS = {"from", "to", "type", "toProject", "depType", "lag"};
constexpr std::array<std::string_view, 1> EDGE_TYPES = {"depends_on"};
constexpr std::array<std::string_view, 4> DEP_TYPES = {"FS", "SS", "FF", "SF"};
// Inclusive bound in days for either sign: 100000 and -100000 pass, 100001 is refused.
constexpr std::int64_t kLagLimit = 100000;

std::string js(const json::Value& v) { return json::write(v); }

// The stored form: depType left out while "FS", lag while 0.
json::Value stored_edge(const edges::Edge& e) {
  json::Object o{{"id", e.id}, {"from", e.from}, {"to", e.to}, {"type", e.type}};
  if (e.to_project) o.push_back("toProject", *e.to_project);
  if (e.dep_type != "FS") o.push_back("depType", e.dep_type);
  if (e.lag != 0) o.push_back("lag", e.lag);
  o.push_back("createdAt", e.created_at);
  if (e.updated_at) o.push_back("updatedAt", *e.updated_at);
  return json::Value(std::move(o));
}

// Rewrites the whole document from doc, so a caller has to pass one that was loaded in full; an
// edge, counter or layout missing from doc is gone from the file. Takes no lock itself.
Result<void, std::string> save_plain_edges(const fs::path& root, std::string_view id, const EdgeDoc& doc) {
  json::Array list;
  for (const auto& e : doc.edges) list.push_back(stored_edge(e));
  json::Object layout;
  // JSON has no notation for NaN or infinity, so a coordinate that is not finite is written as an
  // empty value while its task keeps its layout entry.
  for (const auto& [task, p] : doc.layout)
    layout.push_back(task, json::Value(json::Object{{"x", std::isfinite(p.x) ? json::Value(p.x) : json::Value()},
                                                    {"y", std::isfinite(p.y) ? json::Value(p.y) : json::Value()}}));
  return doc_store::save_plain(root, id, "outline_edges.json",
                               json::Value(json::Object{{"edges", json::Value(std::move(list))},
                                                        {"next", doc.next},
                                                        {"layout", json::Value(std::move(layout))}}));
}

// Folds absent, null and blank into one answer, an empty optional, so callers test a single case:
// " t1 " gives "t1" and "   " gives nothing. An error from opt_str_field is passed on and stays
// distinct from "not given".
RecordResult<std::optional<std::string>> trimmed_field(const json::Object& fields, std::string_view key) {
  auto v = opt_str_field(fields, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>{};
  const std::string_view t = text::trim(**v);
  if (t.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(t));
}

// Scans the project's loaded task list for the id. A failed load is an error, not false, so a
// storage problem is not reported to the user as an unknown task.
RecordResult<bool> has_task(const fs::path& root, std::string_view project_id, std::string_view task_id) {
  auto tasks = load_tasks_cached(root, project_id);
  if (!tasks) return std::unexpected(store_error(tasks.error()));
  return std::any_of((*tasks)->begin(), (*tasks)->end(), [&](const auto& t) { return t->task.id == task_id; });
}

// The titles of the tasks on a cycle, for the refusal.
std::string cycle_text(const fs::path& root, std::string_view project_id, const std::vector<std::string>& path) {
  std::map<std::string, std::string, std::less<>> titles;
  // A failed load is tolerated here: the text only decorates a refusal that is already decided,
  // and each task then shows an empty title beside its id.
  if (auto tasks = load_tasks_cached(root, project_id))
    for (const auto& t : **tasks) titles[t->task.id] = t->task.title;
  std::string out;
  for (const auto& id : path) {
    if (!out.empty()) out += " → ";
    auto it = titles.find(id);
    // For the path t1, t2, t1 with titles Dig and Pour this builds 'Dig' (t1) → 'Pour' (t2) →
    // 'Dig' (t1).
    out += "'" + (it == titles.end() ? std::string() : it->second) + "' (" + id + ")";
  }
  return out;
}

// A plan's dependencies: no second edge between one pair, no loop.
RecordResult<void> check_new_edge(const fs::path& root, std::string_view project_id,
                                  const std::vector<edges::Edge>& existing, const std::string& from,
                                  const std::string& to) {
  // Maps each waiting task to the tasks it waits on, so following the lists walks in the direction
  // of the dependencies.
  std::map<std::string, std::vector<std::string>> next;
  for (const auto& e : existing) {
    // An edge into another project ends at a task whose id means nothing here; following it could
    // match a local task with the same id and report a false loop.
    if (e.to_project) continue;
    // Compares the same direction only. The reverse pair, B waiting on A when A is to wait on B,
    // is caught by the walk below as a two-step loop.
    if (e.from == from && e.to == to)
      return std::unexpected(bad_request("'" + from + "' already waits on '" + to + "' (" + e.id +
                                         "): change its type or lag with a patch"));
    next[e.from].push_back(e.to);
  }
  // A path to -> ... -> from closes a cycle from -> to -> ... -> from.
  std::vector<std::string> path{from, to};
  // Tasks already visited are not entered again. This ends the walk even if the stored edges
  // already contain a loop elsewhere, and keeps shared branches from being explored repeatedly.
  std::set<std::string> seen{to};
  // Depth-first search from "to" for a way back to "from", with path holding the current branch.
  // With B→C and C→A stored, adding A→B grows the path A, B to A, B, C, A and stops there.
  std::function<bool(const std::string&)> walk = [&](const std::string& at) {
    if (at == from) return true;
    // Indexing adds an empty list for a task that waits on nothing. The recursive calls do this
    // while the loop is running, which is fine because std::map keeps references to its elements
    // valid on insertion.
    for (const auto& n : next[at]) {
      if (n != from && seen.contains(n)) continue;
      seen.insert(n);
      path.push_back(n);
      if (walk(n)) return true;
      // Drops a dead end, so that on success path holds just the tasks of the loop for the
      // message.
      path.pop_back();
    }
    return false;
  };
  if (walk(to))
    return std::unexpected(bad_request("that dependency would close a cycle: " + cycle_text(root, project_id, path) +
                                       " — a plan's dependencies must not loop"));
  return {};
}

// Stores the edge under the document's lock: in a folder store as the
// waiting task's needs entry, else appended to outline_edges.json as
// edge_<next>.
RecordResult<edges::Edge> insert_edge(const fs::path& root, std::string_view project_id, const std::string& from,
                                      const std::string& to, std::string type,
                                      const std::optional<std::string>& to_project, const std::string& dep_type,
                                      std::int64_t lag, const std::string& stamp) {
  // Held until the function returns, so loading, numbering and saving form one step. Otherwise two
  // creates could read the same counter and give out the same id.
  auto lock = locks::write_lock_waiting(root, project_id, "outline_edges");
  if (lock.refused()) return std::unexpected(store_error(lock.refusal()));
  // Two levels of result: an error when opening fails, and an empty value when the project is not
  // a folder store, which selects the JSON document below.
  auto h = v2_project::open_folder(root, project_id);
  if (!h) return std::unexpected(store_error(h.error().message));
  edges::Edge stored;
  if (*h) {
    // The type is not passed on, and nothing is lost by that, since read_edge accepts only
    // "depends_on". The edge that comes back, with its id, is what the caller gets to see.
    auto e = edges::put_edge(***h, from, to, to_project, dep_type, lag, true);
    if (!e) return std::unexpected(store_error(e.error()));
    stored = std::move(*e);
  } else {
    auto loaded = load_edges(root, project_id);
    if (!loaded) return std::unexpected(store_error(loaded.error()));
    if (loaded->fault) return std::unexpected(store_error(*loaded->fault));
    // Takes over the whole document, so the existing edges and the layout are written back along
    // with the new edge.
    EdgeDoc doc = std::move(loaded->doc);
    // next holds the last number given out, not the next free one: with 4 stored, this edge is
    // numbered 5 and 5 is saved. edge_delete leaves the counter alone, so a deleted edge's number
    // does not come back.
    stored.id = store::counter_id("edge", ++doc.next);
    stored.from = from;
    stored.to = to;
    stored.type = std::move(type);
    stored.to_project = to_project;
    stored.dep_type = dep_type;
    stored.lag = lag;
    stored.created_at = time::now_rfc3339();
    stored.updated_at = stamp;
    doc.edges.push_back(stored);
    if (auto ok = save_plain_edges(root, project_id, doc); !ok) return std::unexpected(store_error(ok.error()));
  }
  // Reached in both branches only after the write has succeeded; each failure returns earlier.
  note_project_write(root, project_id, "outline_edges");
  return stored;
}

// An edge's values as a create or a patch gives them: a patch starts from
// the stored edge and reads only the names it holds.
struct EdgeValues {
  // read_edge fills this struct by position from a stored edge, so the order of the members
  // matters: a new one placed among the first six would shift the values.
  std::string from, to, type = "depends_on";
  std::optional<std::string> to_project;
  std::string dep_type = "FS";
  std::int64_t lag = 0;
  bool ends_given = true;  // from, to or toProject given (a create gives both ends)
};

// Merges the request over the defaults, or over current for a patch, then checks the merged
// result. Pass nullptr for a create, which makes both ends required. Nothing is written here, so
// an error leaves the store as it was.
RecordResult<EdgeValues> read_edge(const fs::path& root, std::string_view project_id, const json::Object& fields,
                                   const edges::Edge* current) {
  EdgeValues out;
  if (current) {
    out = EdgeValues{current->from, current->to, current->type, current->to_project, current->dep_type, current->lag};
  }
  // A patch's blank or null end is not given: the stored end stays and is
  // not checked again.
  bool from_given = !current, to_given = !current;
  // A create enters even when the name is absent, so the missing end is reported; a patch enters
  // only if it names the field.
  if (!current || fields.contains("from")) {
    auto from = trimmed_field(fields, "from");
    if (!from) return std::unexpected(from.error());
    if (*from) {
      out.from = **from;
      from_given = true;
    } else if (!current) {
      return std::unexpected(bad_request("fields.from is required — the task id that has to wait"));
    }
  }
  if (!current || fields.contains("to")) {
    auto to = trimmed_field(fields, "to");
    if (!to) return std::unexpected(to.error());
    if (*to) {
      out.to = **to;
      to_given = true;
    } else if (!current) {
      return std::unexpected(bad_request("fields.to is required — the task id it is waiting on"));
    }
  }
  // The same "to" id refers to a different task once the project changes, so it has to be looked
  // up again. Clearing toProject on an edge to t9 elsewhere requires a t9 in this project.
  if (fields.contains("toProject")) to_given = true;
  out.ends_given = from_given || to_given;
  if (const json::Value* tp = fields.find("toProject")) {
    // Null, a blank string and this project's own id all leave the value empty, so an edge inside
    // the project has one form and the later tests on to_project can rely on it.
    out.to_project.reset();
    if (!tp->is_null()) {
      const std::string* s = tp->get_string();
      if (!s) return std::unexpected(bad_request("toProject must be a string or null, got " + js(*tp)));
      const std::string t(text::trim(*s));
      if (!t.empty() && t != project_id) {
        // The id's form is checked before it is used to look up a project.
        if (auto ok = project::validate_id(t); !ok) return std::unexpected(bad_request(ok.error().message));
        out.to_project = t;
      }
    }
  }
  // Uses the merged ends, so a patch that gives only "to" is compared with the stored "from".
  // Equal ids are allowed across projects, where they name two different tasks.
  if (!out.to_project && out.from == out.to)
    return std::unexpected(bad_request("a task cannot depend on itself (from == to)"));
  if (fields.contains("type")) {
    auto type = read_enum_field(fields, "type", EDGE_TYPES);
    if (!type) return std::unexpected(type.error());
    // A null type counts as the default rather than as an error.
    out.type = type->value_or("depends_on");
  }
  if (from_given) {
    auto from_ok = has_task(root, project_id, out.from);
    if (!from_ok) return std::unexpected(from_ok.error());
    if (!*from_ok) return std::unexpected(bad_request("fields.from '" + out.from + "' is not a task in this project"));
  }
  if (to_given && !out.to_project) {
    auto to_ok = has_task(root, project_id, out.to);
    if (!to_ok) return std::unexpected(to_ok.error());
    if (!*to_ok) return std::unexpected(bad_request("fields.to '" + out.to + "' is not a task in this project"));
  } else if (to_given) {
    // A failed lookup and a missing project get the same refusal.
    auto there = project::exists(root, *out.to_project);
    if (!there || !*there)
      return std::unexpected(bad_request("fields.toProject '" + *out.to_project + "' is not a project"));
    auto to_ok = has_task(root, *out.to_project, out.to);
    if (!to_ok) return std::unexpected(to_ok.error());
    if (!*to_ok)
      return std::unexpected(
          bad_request("fields.to '" + out.to + "' is not a task in project '" + *out.to_project + "'"));
  }
  // Null resets the value to "FS". Letters are raised by hand for a to z only, independent of
  // locale: "ss" is stored as "SS", while " ss" is refused because blanks are not trimmed.
  if (const json::Value* d = fields.find("depType")) {
    out.dep_type = "FS";
    if (!d->is_null()) {
      const std::string* s = d->get_string();
      std::string upper;
      if (s)
        for (char c : *s) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      if (!s || !contains(DEP_TYPES, upper))
        return std::unexpected(bad_request("depType must be one of " + join(DEP_TYPES) + ", got " + js(*d)));
      out.dep_type = upper;
    }
  }
  // Null resets the lag to 0. An integer and a float without a fraction are both accepted: 3 and
  // 3.0 give 3, while 2.5 is refused.
  if (const json::Value* l = fields.find("lag")) {
    out.lag = 0;
    if (!l->is_null()) {
      double d = 0;
      std::int64_t i = 0;
      // The range test comes before the cast below, since converting a double outside the int64
      // range is undefined. NaN fails the trunc comparison and infinity fails the limit.
      const bool whole = l->is_integer()
                             ? l->get_i64(i) && i >= -kLagLimit && i <= kLagLimit
                             : l->is_float() && l->get_f64(d) && std::trunc(d) == d && std::fabs(d) <= kLagLimit;
      if (!whole)
        return std::unexpected(bad_request("lag must be a whole number of days, at most " +
                                           std::to_string(kLagLimit) + " either way (negative for a lead), got " +
                                           js(*l)));
      out.lag = l->is_integer() ? i : static_cast<std::int64_t>(d);
    }
  }
  return out;
}

// A plan project refuses a second edge between one pair and a loop; other
// projects and cross-project edges are not checked.
// `existing`: the project's edges when the caller has them loaded.
RecordResult<void> check_plan_edge(const fs::path& root, std::string_view project_id, const EdgeValues& v,
                                   const std::vector<edges::Edge>* existing, std::string_view left_out) {
  if (v.to_project) return {};
  auto p = project::get_meta(root, project_id);
  if (!p) return std::unexpected(store_error(p.error().message));
  if (!p->project_type || *p->project_type != "plan") return {};
  // Declared at function level because existing may point into it until the copy below is
  // finished.
  std::optional<Loaded<EdgeDoc>> loaded;
  if (!existing) {
    auto l = load_edges(root, project_id);
    if (!l) return std::unexpected(store_error(l.error()));
    loaded = std::move(*l);
    existing = &loaded->doc.edges;
  }
  // Leaves out the stored form of the edge being patched. Otherwise a patch that repeats the
  // "from" of an A→B edge would be refused as a duplicate of itself, and its old ends could take
  // part in a loop that the patch removes.
  std::vector<edges::Edge> others;
  for (const auto& e : *existing)
    if (e.id != left_out) others.push_back(e);
  return check_new_edge(root, project_id, others, v.from, v.to);
}

}  // namespace

// Writes a given list of edges without the checks that a create or patch runs. It takes no lock
// itself, so holding "outline_edges" is up to the caller. The next counter matters only for the
// JSON document.
Status replace_edges(const fs::path& root, std::string_view project_id, const std::vector<edges::Edge>& list,
                     std::uint64_t next) {
  auto h = v2_project::open_folder(root, project_id);
  if (!h) return fail(h.error().message);
  if (*h) {
    for (const auto& e : list)
      if (auto put = edges::put_edge(***h, e.from, e.to, e.to_project, e.dep_type, e.lag, false); !put)
        return fail(put.error());
  } else {
    auto loaded = load_edges(root, project_id);
    if (!loaded) return fail(loaded.error());
    if (loaded->fault) return fail(*loaded->fault);
    // The document is loaded although its edges are about to be overwritten, because its layout
    // has to survive the rewrite.
    EdgeDoc doc = std::move(loaded->doc);
    doc.edges = list;
    doc.next = next;
    if (auto ok = save_plain_edges(root, project_id, doc); !ok) return fail(ok.error());
  }
  note_project_write(root, project_id, "outline_edges");
  return {};
}

// Runs from the cheapest refusal to the write: field names, values, plan rules, then insert_edge.
// A refused create therefore leaves neither an edge nor a journal entry.
RecordResult<json::Value> edge_create(const fs::path& root, std::string_view project_id, const json::Value& request) {
  auto fields = fields_of(request);
  if (!fields) return std::unexpected(fields.error());
  if (auto known = check_known_fields(*fields, OUTLINE_EDGE_FIELDS); !known) return std::unexpected(known.error());
  auto v = read_edge(root, project_id, *fields, nullptr);
  if (!v) return std::unexpected(v.error());
  if (auto ok = check_plan_edge(root, project_id, *v, nullptr, {}); !ok) return std::unexpected(ok.error());
  const std::string stamp = now_rfc3339_micros();

  auto stored = insert_edge(root, project_id, v->from, v->to, v->type, v->to_project, v->dep_type, v->lag, stamp);
  if (!stored) return std::unexpected(stored.error());
  if (auto j = doc_store::journal(root, project_id, "record_create", change_details("outline_edges", stored->id)); !j)
    return std::unexpected(j.error());
  return edge_view(*stored);
}

// Changes the named fields of one edge and keeps the rest. The lookup, the conflict test and the
// merge all happen under the lock, so the values written build on the edge as it is stored at that
// moment.
RecordResult<json::Value> edge_patch(const fs::path& root, std::string_view project_id, std::string_view collection,
                                     std::string_view record_id, const json::Value& request) {
  auto fields = fields_of(request);
  if (!fields) return std::unexpected(fields.error());
  // Tested before the unknown names, so a request without a single usable field gets the list of
  // accepted ones.
  if (!has_any(*fields, OUTLINE_EDGE_FIELDS))
    return std::unexpected(bad_request(
        "nothing recognisable to change — accepted: fields.{from, to, type, toProject, depType, lag} (baseUpdatedAt "
        "guards against concurrent edits)"));
  if (auto known = check_known_fields(*fields, OUTLINE_EDGE_FIELDS); !known) return std::unexpected(known.error());
  // Read from the request itself, not from its fields. A value that is not a string counts as
  // absent, and the patch then goes ahead without the conflict test.
  const json::Value* base_v = request.find("baseUpdatedAt");
  const std::string* base = base_v ? base_v->get_string() : nullptr;
  edges::Edge stored;
  {
    auto lock = locks::write_lock_waiting(root, project_id, "outline_edges");
    if (lock.refused()) return std::unexpected(store_error(lock.refusal()));
    auto loaded = load_edges(root, project_id);
    if (!loaded) return std::unexpected(store_error(loaded.error()));
    if (loaded->fault) return std::unexpected(store_error(*loaded->fault));
    auto& list = loaded->doc.edges;
    auto it = std::find_if(list.begin(), list.end(), [&](const edges::Edge& e) { return e.id == record_id; });
    if (it == list.end()) return std::unexpected(no_record(record_id, collection));
    // Compares only when both stamps exist. On a mismatch the refusal carries the edge as now
    // stored, so the client can merge and try again.
    if (base && it->updated_at && *it->updated_at != *base) return std::unexpected(conflict(edge_view(*it)));
    auto v = read_edge(root, project_id, *fields, &*it);
    if (!v) return std::unexpected(v.error());
    // A patch of only the lag or depType cannot create a duplicate or a loop, so it skips the plan
    // check.
    if (v->ends_given)
      if (auto ok = check_plan_edge(root, project_id, *v, &list, record_id); !ok) return std::unexpected(ok.error());
    if (loaded->from_store) {
      auto h = doc_store::folder_store(root, project_id);
      if (!h) return std::unexpected(store_error(h.error()));
      // The store names an edge by its ends: other ends are another edge.
      if (v->from != it->from || v->to != it->to || v->to_project != it->to_project)
        if (auto gone = edges::delete_edge(**h, record_id); !gone) return std::unexpected(store_error(gone.error()));
      auto e = edges::put_edge(**h, v->from, v->to, v->to_project, v->dep_type, v->lag, true);
      if (!e) return std::unexpected(store_error(e.error()));
      // Taken from the store, since an edge with new ends can come back under another id than
      // record_id.
      stored = std::move(*e);
    } else {
      // Changes the edge inside the loaded document, so its id, its creation time, its place in
      // the list and the layout stay as they were.
      it->from = v->from;
      it->to = v->to;
      it->type = v->type;
      it->to_project = v->to_project;
      it->dep_type = v->dep_type;
      it->lag = v->lag;
      // The fresh stamp is what a later patch has to send as baseUpdatedAt; one still holding the
      // previous stamp gets a conflict.
      it->updated_at = now_rfc3339_micros();
      stored = *it;
      if (auto ok = save_plain_edges(root, project_id, loaded->doc); !ok) return std::unexpected(store_error(ok.error()));
    }
    note_project_write(root, project_id, "outline_edges");
  }
  if (auto j = doc_store::journal(root, project_id, "record_patch", change_details("outline_edges", record_id)); !j)
    return std::unexpected(j.error());
  return edge_view(stored);
}

RecordResult<void> edge_delete(const fs::path& root, std::string_view project_id, std::string_view collection,
                               std::string_view record_id) {
  // Declared outside the locked block because the answer is needed after the lock's scope has
  // ended.
  bool removed = false;
  {
    auto lock = locks::write_lock_waiting(root, project_id, "outline_edges");
    if (lock.refused()) return std::unexpected(store_error(lock.refusal()));
    auto h = v2_project::open_folder(root, project_id);
    if (!h) return std::unexpected(store_error(h.error().message));
    if (*h) {
      auto gone = edges::delete_edge(***h, record_id);
      if (!gone) return std::unexpected(store_error(gone.error()));
      removed = *gone;
    } else {
      auto loaded = load_edges(root, project_id);
      if (!loaded) return std::unexpected(store_error(loaded.error()));
      if (loaded->fault) return std::unexpected(store_error(*loaded->fault));
      removed = std::erase_if(loaded->doc.edges, [&](const edges::Edge& e) { return e.id == record_id; }) > 0;
      // An unknown id leaves the file untouched and ends in the no-record error below, without a
      // journal entry.
      if (removed)
        if (auto ok = save_plain_edges(root, project_id, loaded->doc); !ok)
          return std::unexpected(store_error(ok.error()));
    }
    if (removed) note_project_write(root, project_id, "outline_edges");
  }
  if (!removed) return std::unexpected(no_record(record_id, collection));
  return doc_store::journal(root, project_id, "record_delete", change_details("outline_edges", record_id));
}

// Refuses each call, since edges carry no order.
RecordResult<Order> edge_move() { return std::unexpected(bad_request("edges have no order to move — nothing to do")); }

}  // namespace rez::collections

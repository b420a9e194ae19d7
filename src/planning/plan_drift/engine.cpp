/*
 * Compares the part of a plan that a linked project follows with the state stored when the project
 * last acknowledged it, and turns the differences into a JSON report. A project id is resolved to
 * its plan and link, the plan's tasks and dependency edges are loaded into one shared structure,
 * and the report is built over that. With a stored state the comparison goes member by member;
 * without one, the plan's changelog after the acknowledged revision stands in. The stored state
 * and the comparison build items and field definitions through the same helpers, so both must keep
 * one shape. Fingerprint, label and summary are derived from a finished report.
 */
#include "planning/plan_drift/engine.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "planning/plan_copies/copies.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/load.hpp"
#include "project/collections/plan_items.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"
#include "v2/tasks/task.hpp"

namespace rez::plan_drift {

namespace {

using api::RecordError;

std::unexpected<RecordError> drift_text_error(std::string text) {
  return std::unexpected(RecordError{RecordError::Kind::Store, std::move(text), {}});
}
std::unexpected<RecordError> drift_missing(std::string text) {
  return std::unexpected(RecordError{RecordError::Kind::NotFound, std::move(text), {}});
}

// Each name must also be a member of snapshot_of: a name missing there reads as null and is
// reported wrongly or not at all. The order here is the order of entries in an item's `changes`.
// Custom fields and the body are left out because compute_over compares them separately.
constexpr std::string_view kCompared[] = {"title",  "kind",  "status", "parent", "assignee", "estimate",
                                          "priority", "labels", "start", "end",  "duration", "deps"};

// An absent member and a null one come out the same, so a state stored without some member
// compares equal to an item where that member is null.
json::Value member_or_null(const json::Value& v, std::string_view key) {
  if (const json::Value* m = v.find(key)) return *m;
  return json::Value();
}


// Tells whether a body holds anything besides whitespace, decoding one code point at a time so
// that whitespace beyond ASCII is judged too. snapshot_of gives a blank body a null revision, the
// same as no body.
bool has_text(std::string_view s) {
  while (!s.empty()) {
    auto d = text::decode_step(s);
    if (!text::is_whitespace(d.cp)) return true;
    // Dropping at least one byte guarantees progress even if a step reports a length of zero.
    s.remove_prefix(std::max<std::size_t>(d.len, 1));
  }
  return false;
}

// The value without any member named `tasks`, at any depth.
json::Value without_tasks(const json::Value& v) {
  if (const json::Object* o = v.get_object()) {
    json::Object out;
    // Members keep their order, which matters because fingerprint hashes the written text of the
    // result.
    for (const auto& [k, m] : *o)
      if (k != "tasks") out.push_back(k, without_tasks(m));
    return json::Value(std::move(out));
  }
  if (const json::Array* a = v.get_array()) {
    json::Array out;
    for (const auto& e : *a) out.push_back(without_tasks(e));
    return json::Value(std::move(out));
  }
  return v;
}

// Accepts digits only, after one optional plus sign that from_chars would refuse. "+12" gives 12,
// while "", "-3", "12a" and a number too large for 64 bits give nothing.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// Returns a reference into the optional itself, or to a shared empty object when the state, the
// member or its object type is missing. The optional must outlive the result, so a temporary must
// not be passed.
const json::Object& object_member(const std::optional<json::Object>& o, std::string_view key) {
  static const json::Object none;
  if (!o) return none;
  const json::Value* v = o->find(key);
  return v && v->is_object() ? v->as_object() : none;
}

}  // namespace

Read<FollowedPlan> load_context(const fs::path& root, std::string_view project_id) {
  const std::string pid(project_id);
  // Existence is asked before reading so that a missing project gives NotFound and a failed read
  // gives Store. The plan gets the same two steps below.
  auto there = project::exists(root, pid);
  if (!there) return drift_text_error(there.error().message);
  if (!*there) return drift_missing("no project '" + pid + "'");
  auto p = project::get(root, pid);
  if (!p) return drift_text_error(p.error().message);
  if (!p->meta.plan)
    return std::unexpected(RecordError{
        RecordError::Kind::BadRequest,
        "project '" + pid +
            "' was not made from a plan, so it has no plan drift: a project follows a plan once it is converted from "
            "one (rez_plan_convert)",
        {}});
  const project::PlanRef ref = *p->meta.plan;
  auto plan_there = project::exists(root, ref.plan_id);
  if (!plan_there) return drift_text_error(plan_there.error().message);
  if (!*plan_there)
    return drift_missing("project '" + pid + "' was made from plan '" + ref.plan_id + "', which no longer exists");
  auto plan = project::get(root, ref.plan_id);
  if (!plan) return drift_text_error(plan.error().message);
  auto links = plans::load_links(root, ref.plan_id);
  if (!links) return std::unexpected(links.error());
  // The pointer refers into `links`, which ends with this function, so the row is copied into the
  // result.
  const plans::PlanLink* link = plans::link_by_id(*links, ref.link_id);
  if (!link)
    return drift_missing("plan '" + ref.plan_id + "' no longer has the link '" + ref.link_id +
                         "' this project names: convert again to link it");
  return FollowedPlan{ref.plan_id, plan->meta.title, *link};
}

struct PlanItems::Data {
  collections::TaskList tasks;  // keeps the records below alive; never null
  // Keys and pointers refer into the records held by `tasks`, as do the views in `children`. They
  // stay valid only as long as that list does.
  std::unordered_map<std::string_view, const v2_tasks::Task*> by_id;
  // Each parent's children in list order.
  std::unordered_map<std::string_view, std::vector<std::string_view>> children;
  // Dependency texts by the id the edge starts from. They are owned strings because the edge
  // document is gone once load_items returns.
  std::map<std::string, std::vector<std::string>, std::less<>> deps;
};

const v2_tasks::Task* PlanItems::find(std::string_view id) const {
  auto it = data_->by_id.find(id);
  return it == data_->by_id.end() ? nullptr : it->second;
}

// Reads tasks and edges once and shares them as constant data, so copies of a PlanItems are cheap
// and see the same reading.
Read<PlanItems> load_items(const fs::path& root, std::string_view plan_id) {
  auto tasks = collections::load_tasks_cached(root, plan_id);
  if (!tasks) return drift_text_error(tasks.error());
  auto edges = collections::load_edges(root, plan_id);
  if (!edges) return drift_text_error(edges.error());
  auto d = std::make_shared<PlanItems::Data>();
  d->tasks = std::move(*tasks);
  for (const auto& e : edges->doc.edges) {
    if (e.type != "depends_on") continue;
    std::string target = e.to;
    // Only a target in another project gets a suffix: target b in project p2 becomes "b@p2", while
    // b in this plan stays "b" even when the edge names the plan outright.
    if (e.to_project && *e.to_project != plan_id) target += "@" + *e.to_project;
    d->deps[e.from].push_back(target + " " + e.dep_type + " " + std::to_string(e.lag));
  }
  // Sorting keeps a mere reordering of edges from showing up as a change in an item's `deps`.
  for (auto& [_, list] : d->deps) std::sort(list.begin(), list.end());
  d->by_id.reserve(d->tasks->size());
  for (const auto& r : *d->tasks) {
    const v2_tasks::Task& t = r->task;
    // emplace leaves an existing entry alone, which is what makes the first of two equal ids win.
    d->by_id.emplace(t.id, &t);
    // The parent id is not checked against the items, so children can hang under an id that has no
    // task.
    if (t.parent) d->children[*t.parent].push_back(t.id);
  }
  return PlanItems(std::move(d));
}

namespace {

// Members by key: a plan holds thousands of items, and a member search of
// an object is a scan.
using MemberIndex = std::unordered_map<std::string_view, const json::Value*>;

// The index holds views and pointers into `o`, so the object must neither change nor go away while
// the index is in use. It pays off when many ids are looked up in one object.
MemberIndex index_members(const json::Object& o) {
  MemberIndex out;
  out.reserve(o.size());
  for (const auto& [k, v] : o) out.emplace(k, &v);
  return out;
}

const json::Value* member_of(const MemberIndex& index, std::string_view key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

// A key without spawned tasks gives an empty array, not null, so `tasks` is a list in the report
// either way.
json::Value tasks_of(const MemberIndex& index, std::string_view key) {
  const json::Value* v = member_of(index, key);
  return v ? *v : json::Value(json::Array{});
}

// Walks the roots as a stack (the last root first), each id followed by its
// children; an id is visited once.
template <class Visit>
void walk_followed(const std::unordered_map<std::string_view, std::vector<std::string_view>>& children,
                   const std::vector<std::string>& roots, Visit&& visit) {
  // Order follows from popping at the back. With roots a, b and children c, d under a, the visits
  // are b, a, d, c: siblings come out in reverse list order too.
  std::vector<std::string_view> stack(roots.begin(), roots.end());
  std::unordered_set<std::string_view> seen;
  while (!stack.empty()) {
    const std::string_view id = stack.back();
    stack.pop_back();
    // This check ends a cycle of parents, and keeps a root that also lies beneath another root
    // from being visited twice.
    if (!seen.insert(id).second) continue;
    visit(id);
    // Children are followed whatever `visit` did with the id, so a root that is no longer an item
    // still leads to the items under it.
    if (auto it = children.find(id); it != children.end())
      for (const auto& c : it->second) stack.push_back(c);
  }
}

// One followed item: its id and its task.
struct FollowedItem {
  // The view points either into the caller's list of roots or into the plan's records, so both
  // must outlive the row.
  std::string_view id;
  const v2_tasks::Task* task;
};

// The followed ids that are items, in report order.
std::vector<FollowedItem> followed_tasks(const PlanItems& items, const std::vector<std::string>& roots) {
  std::vector<FollowedItem> out;
  walk_followed(items.data().children, roots, [&](std::string_view id) {
    if (const v2_tasks::Task* t = items.find(id)) out.push_back({id, t});
  });
  return out;
}

// An item row's children by parent, for the walk over item rows.
std::unordered_map<std::string_view, std::vector<std::string_view>> children_of(const json::Object& items) {
  // Keys and values are views into `items`. A row whose parent is absent or not a string is in
  // nobody's list and is reached only as a root.
  std::unordered_map<std::string_view, std::vector<std::string_view>> children;
  for (const auto& [id, item] : items)
    if (const json::Value* p = item.find("parent"); p && p->is_string()) children[p->as_string()].push_back(id);
  return children;
}

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// A number the JSON of an item shows: null when absent or not finite.
json::Value finite_or_null(const std::optional<double>& d) {
  // JSON has no way to write infinity or NaN, so they are shown as null like an absent number.
  return d && std::isfinite(*d) ? json::Value(*d) : json::Value();
}

json::Value texts(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(s);
  return json::Value(std::move(out));
}

// id, title, kind, status and parent of an item.
json::Object header_of(const v2_tasks::Task& t) {
  return json::Object{
      {"id", t.id}, {"title", t.title}, {"kind", t.kind}, {"status", t.status}, {"parent", text_or_null(t.parent)}};
}

json::Value clipped_body(const v2_tasks::Task& t) {
  return t.body ? json::Value(clip_text(*t.body, 2000)) : json::Value();
}

// The compared members of an item: kCompared, then fields and bodyRev.
json::Value snapshot_of(const PlanItems& items, const v2_tasks::Task& t) {
  // The result is both stored at acknowledgement and compared later, so its shape is a storage
  // format. A member added here without handling in compute_over would make items stored earlier
  // unequal while their `changes` lists name no cause. The body is kept only as a revision, so its
  // old text cannot be recovered from the state.
  json::Array deps;
  if (auto it = items.data().deps.find(t.id); it != items.data().deps.end())
    for (const auto& d : it->second) deps.push_back(d);
  return json::Value(json::Object{
      {"title", t.title},
      {"kind", t.kind},
      {"status", t.status},
      {"parent", text_or_null(t.parent)},
      {"assignee", text_or_null(t.assignee)},
      {"estimate", finite_or_null(t.estimate)},
      {"priority", text_or_null(t.priority)},
      {"labels", texts(t.labels)},
      {"start", text_or_null(t.plan.start)},
      {"end", text_or_null(t.plan.end)},
      {"duration", finite_or_null(t.plan.duration)},
      {"deps", std::move(deps)},
      {"fields", json::Value(t.plan.fields)},
      {"bodyRev", t.body && has_text(*t.body) ? json::Value(plan_copies::text_rev(*t.body)) : json::Value()}});
}

}  // namespace

std::vector<std::string> followed_order(const json::Object& items, const std::vector<std::string>& roots) {
  // The walk also yields roots that have no row, and this set filters them out.
  std::unordered_set<std::string_view> ids;
  for (const auto& [id, _] : items) ids.insert(id);
  std::vector<std::string> out;
  walk_followed(children_of(items), roots, [&](std::string_view id) {
    if (ids.contains(id)) out.emplace_back(id);
  });
  return out;
}

std::set<std::string, std::less<>> followed_items(const json::Object& items, const std::vector<std::string>& roots) {
  std::set<std::string, std::less<>> out;
  walk_followed(children_of(items), roots, [&](std::string_view id) { out.emplace(id); });
  return out;
}

std::set<std::string, std::less<>> followed_items(const PlanItems& items, const std::vector<std::string>& roots) {
  std::set<std::string, std::less<>> out;
  walk_followed(items.data().children, roots, [&](std::string_view id) { out.emplace(id); });
  return out;
}

Read<json::Object> field_definitions(const fs::path& root, std::string_view plan_id) {
  auto defs = collections::plan_field_defs(root, std::string(plan_id));
  if (!defs) return std::unexpected(defs.error());
  // The map sorts by id, so the order of the definitions in the plan does not count as a change.
  // If an id repeats, the later definition replaces the earlier one.
  std::map<std::string, json::Value> by_id;
  for (const auto& d : *defs) {
    json::Array options;
    for (const auto& o : d.options) options.push_back(o);
    by_id[d.id] = json::Value(
        json::Object{{"name", d.title}, {"type", d.type}, {"options", std::move(options)}, {"required", d.required}});
  }
  json::Object out;
  for (auto& [id, v] : by_id) out.push_back(id, std::move(v));
  return out;
}

Read<json::Object> followed_state(const fs::path& root, std::string_view plan_id, const std::vector<std::string>& roots,
                                  const std::vector<std::string>& docs) {
  auto items = load_items(root, plan_id);
  if (!items) return std::unexpected(items.error());
  return followed_state_over(root, plan_id, *items, roots, docs);
}

Read<json::Object> followed_state_over(const fs::path& root, std::string_view plan_id, const PlanItems& items,
                                       const std::vector<std::string>& roots, const std::vector<std::string>& docs) {
  std::vector<FollowedItem> rows = followed_tasks(items, roots);
  // Sorting by id makes the stored items independent of the order of roots and siblings. Ids are
  // unique here because the walk visits each once.
  std::sort(rows.begin(), rows.end(), [](const FollowedItem& a, const FollowedItem& b) { return a.id < b.id; });
  json::Object state_items;
  state_items.members().reserve(rows.size());
  for (const auto& r : rows) state_items.push_back(std::string(r.id), snapshot_of(items, *r.task));
  json::Object state_docs;
  for (const auto& path : docs) {
    auto text = project::read_artifact(root, plan_id, path);
    // A document that cannot be read is stored as null. compute_over takes a null as no known
    // revision, so the document is reported if it becomes readable later.
    state_docs.set(path, text ? json::Value(plan_copies::text_rev(*text)) : json::Value());
  }
  auto fields = field_definitions(root, plan_id);
  if (!fields) return std::unexpected(fields.error());
  return json::Object{{"items", std::move(state_items)}, {"docs", std::move(state_docs)}, {"fields", std::move(*fields)}};
}

// A failed load is an error, but a missing link record or one without a usable state is an empty
// optional. That difference matters: the empty optional makes compute_over fall back to the
// changelog. The first record with the id decides.
Read<std::optional<json::Object>> acked_state(const fs::path& root, std::string_view plan_id,
                                              std::string_view link_id) {
  auto loaded = collections::load_records(root, plan_id, "plan_links");
  if (!loaded) return drift_text_error(loaded.error());
  for (const auto& r : loaded->doc.records) {
    const json::Value* id = r.find("id");
    if (!id || !id->is_string() || id->as_string() != link_id) continue;
    const json::Value* f = r.find("fields");
    const json::Value* s = f ? f->find("ackedState") : nullptr;
    if (s && s->is_object()) return std::optional<json::Object>(s->as_object());
    return std::optional<json::Object>{};
  }
  return std::optional<json::Object>{};
}

Read<json::Object> spawned_index(const fs::path& root, std::string_view project_id, std::string_view plan_id) {
  auto tasks = collections::load_tasks_cached(root, project_id);
  if (!tasks) return drift_text_error(tasks.error());
  // Keys in first-seen order, each with its tasks.
  std::vector<std::pair<std::string, json::Array>> keyed;
  // Maps a key to its position in `keyed`; positions stay right when the vector grows, where
  // pointers would not.
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& t : **tasks)
    for (const auto& l : t->task.links) {
      // The link must name this plan outright: one without a project id is skipped. A task with
      // several matching links is listed once for each of them.
      if (l.rel != "spawnedFrom" || !l.project_id || *l.project_id != plan_id) continue;
      json::Value summary(json::Object{{"id", t->task.id},
                                       {"title", t->task.title},
                                       {"status", t->task.status},
                                       {"rev", l.rev ? json::Value(*l.rev) : json::Value()}});
      // The current size is offered as the position, and is kept only if the key is new, in which
      // case the next line appends exactly there. For keys x, y, x the positions are 0, 1, 0, so
      // the third task joins the first under x.
      auto [it, fresh] = at.try_emplace(l.id, keyed.size());
      if (fresh) keyed.emplace_back(l.id, json::Array{});
      keyed[it->second].second.push_back(std::move(summary));
    }
  json::Object out;
  for (auto& [key, list] : keyed) out.push_back(std::move(key), std::move(list));
  return out;
}

// The limit covers the kept text only; the note is added on top, so the result can be longer than
// `limit`. For 2500 ASCII bytes and a limit of 2000, it keeps 2000 and reports 500 more.
std::string clip_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t cut = rez::text::prefix_bytes(text, limit).size();
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6 (" + std::to_string(text.size() - cut) +
         " more bytes: rez_plan_doc or GET /api/plans/:id has all of it)";
}

Read<json::Object> compute(const fs::path& root, std::string_view plan_id, const plans::PlanLink& link,
                           const std::optional<json::Object>& acked, bool detail) {
  auto items = load_items(root, plan_id);
  if (!items) return std::unexpected(items.error());
  return compute_over(root, plan_id, *items, link, acked, detail);
}

// Builds the report in three independent parts: items, documents and field definitions. An
// acknowledged state is compared exactly; without one, items are judged by the changelog,
// documents by the project's copies, and field definitions not at all. `detail` adds bodies, diffs
// and texts but does not alter which entries appear.
Read<json::Object> compute_over(const fs::path& root, std::string_view plan_id, const PlanItems& items,
                                const plans::PlanLink& link, const std::optional<json::Object>& acked, bool detail) {
  const std::vector<FollowedItem> followed = followed_tasks(items, link.items);
  auto defs = field_definitions(root, plan_id);
  if (!defs) return std::unexpected(defs.error());
  json::Object spawned_by_key;
  // The project's tasks are read only for a link marked as existing. Otherwise the index stays
  // empty and the `tasks` lists in the report are empty too.
  if (link.exists) {
    auto spawned = spawned_index(root, link.project, plan_id);
    if (!spawned) return std::unexpected(spawned.error());
    spawned_by_key = std::move(*spawned);
  }
  // Points into `spawned_by_key`, so it is built after the move above, and that object must stay
  // untouched from here on.
  const MemberIndex index = index_members(spawned_by_key);
  json::Array added, changed, removed;
  const bool exact = acked.has_value();
  if (exact) {
    std::unordered_set<std::string_view> followed_set;
    followed_set.reserve(followed.size());
    for (const auto& r : followed) followed_set.insert(r.id);
    const json::Object& known = object_member(acked, "items");
    const MemberIndex known_by_id = index_members(known);
    for (const auto& [id, task] : followed) {
      const v2_tasks::Task& item = *task;
      const json::Value* was = member_of(known_by_id, id);
      // Added means new to the followed part: an older item of the plan that was just moved under
      // a root counts as well.
      if (!was) {
        json::Object entry = header_of(item);
        if (detail) {
          entry.push_back("body", clipped_body(item));
          entry.push_back("estimate", finite_or_null(item.estimate));
          entry.push_back("priority", text_or_null(item.priority));
          entry.push_back("labels", texts(item.labels));
          entry.push_back("fields", json::Value(item.plan.fields));
        }
        added.push_back(std::move(entry));
        continue;
      }
      const json::Value snap = snapshot_of(items, item);
      // Comparing whole snapshots first skips unchanged items without looking at single members.
      if (*was == snap) continue;
      json::Array changes;
      for (std::string_view k : kCompared) {
        json::Value a = member_or_null(*was, k), b = member_or_null(snap, k);
        if (!(a == b))
          changes.push_back(json::Object{{"field", std::string(k)}, {"label", std::string(k)}, {"was", a}, {"now", b}});
      }
      // Custom fields are compared over the keys of both sides, so that set, cleared and altered
      // values all show. From {a: 1, b: 2} to {b: 3}, a is reported as 1 to null and b as 2 to 3.
      // The set puts the keys in ascending order.
      const json::Value wf = member_or_null(*was, "fields"), nf = member_or_null(snap, "fields");
      std::set<std::string> keys;
      for (const json::Value* f : {&wf, &nf})
        if (const json::Object* o = f->get_object())
          for (const auto& [k, _] : *o) keys.insert(k);
      for (const auto& k : keys) {
        json::Value a = member_or_null(wf, k), b = member_or_null(nf, k);
        if (a == b) continue;
        std::string label = "fields." + k;
        // The label uses the current definition's name; a value whose definition is gone keeps the
        // plain "fields." label.
        if (const json::Value* d = defs->find(k))
          if (const json::Value* n = d->find("name"); n && n->is_string()) label = n->as_string() + " (custom field)";
        changes.push_back(json::Object{{"field", "fields." + k}, {"label", label}, {"was", a}, {"now", b}});
      }
      // Only the revision of the old body was stored, so `was` is null and just the current text
      // is shown, clipped.
      if (!(member_or_null(*was, "bodyRev") == member_or_null(snap, "bodyRev")))
        changes.push_back(
            json::Object{{"field", "body"}, {"label", "body"}, {"was", json::Value()}, {"now", clipped_body(item)}});
      json::Object entry = header_of(item);
      entry.push_back("changes", std::move(changes));
      entry.push_back("tasks", tasks_of(index, id));
      changed.push_back(std::move(entry));
    }
    // What was acknowledged but is no longer followed counts as removed. Title and kind come from
    // the stored state, because the item itself may be gone; whether the plan still has it decides
    // the reason given.
    for (const auto& [id, was] : known) {
      if (followed_set.contains(id)) continue;
      removed.push_back(json::Object{
          {"id", id},
          {"title", member_or_null(was, "title")},
          {"kind", member_or_null(was, "kind")},
          {"why", items.contains(id) ? "moved out from under the items this project follows" : "deleted from the plan"},
          {"tasks", tasks_of(index, id)}});
    }
  } else {
    // The acknowledged revision is used as a number of changelog entries already seen. With "12"
    // the loop starts at index 12, the thirteenth entry; a missing or unreadable value gives 0, so
    // the entire changelog is considered.
    const std::uint64_t n = link.acked_rev ? decimal(*link.acked_rev).value_or(0) : 0;
    auto entries = changelog::read_all(root, plan_id);
    if (!entries) return drift_text_error(entries.error().message);
    std::set<std::string, std::less<>> created, touched;
    for (std::size_t i = n; i < entries->size(); ++i) {
      const json::Value& e = (*entries)[i];
      const json::Value* args = e.find("args");
      if (!args) continue;
      const json::Value* col = args->find("collection");
      const json::Value* id = args->find("id");
      // Only entries that name a record of the `tasks` collection by a string id count; changes
      // logged with other arguments are passed over.
      if (!col || !col->is_string() || col->as_string() != "tasks" || !id || !id->is_string()) continue;
      const json::Value* tool = e.find("tool");
      if (tool && tool->is_string() && tool->as_string() == "record_create") {
        created.insert(id->as_string());
      } else {
        touched.insert(id->as_string());
      }
    }
    for (const auto& [id, task] : followed) {
      // An id can be in both sets when an item was created and then edited, so creation is tested
      // first and the item is listed once, as added. Only items still followed are looked at, so
      // `removed` stays empty on this path.
      if (created.contains(id)) {
        added.push_back(header_of(*task));
      } else if (touched.contains(id)) {
        json::Object entry = header_of(*task);
        entry.push_back(
            "changes", json::Array{json::Object{{"field", "?"},
                                                {"label",
                                                 "changed after the project was made (this link predates "
                                                 "field-by-field drift; acknowledge once to get it)"}}});
        entry.push_back("tasks", tasks_of(index, id));
        changed.push_back(std::move(entry));
      }
    }
  }
  json::Array docs;
  const json::Object& known_docs = object_member(acked, "docs");
  for (const auto& path : link.docs) {
    auto text = project::read_artifact(root, plan_id, path);
    std::optional<std::string> now;
    // `now` stays empty when the plan's document cannot be read, and the entry then says
    // `removed`.
    if (text) now = plan_copies::text_rev(*text);
    const std::string copy_path = "plan/" + path;
    std::optional<plan_copies::ParsedCopy> copy;
    if (link.exists)
      if (auto c = project::read_artifact(root, link.project, copy_path)) copy = plan_copies::parse_origin(*c);
    std::optional<std::string> was;
    // The baseline is the stored revision, or without a state the revision recorded in the
    // project's copy. Without a state and a copy there is no baseline, so a readable document is
    // reported with a null `ackedRev`.
    if (exact) {
      if (const json::Value* d = known_docs.find(path); d && d->is_string()) was = d->as_string();
    } else if (copy) {
      was = copy->origin.rev;
    }
    // With neither revision there is nothing to compare, and with two equal ones nothing has
    // changed. If just one exists, the document is reported as new or removed.
    if (!was && !now) continue;
    if (was && now && *was == *now) continue;
    json::Object entry{{"path", path},
                       {"copy", copy ? json::Value(copy_path) : json::Value()},
                       {"ackedRev", was ? json::Value(*was) : json::Value()},
                       {"rev", now ? json::Value(*now) : json::Value()},
                       {"removed", !now.has_value()}};
    if (detail && now) {
      if (copy) {
        // The diff runs from the project's own copy to the plan's current text, not from the
        // acknowledged text, which is not stored. It is therefore empty when the copy was updated
        // but the change not yet acknowledged.
        std::string diff = plan_copies::unified_diff(copy->text, *text,
                                                      copy_path + " (your copy, from " + copy->origin.rev + ")",
                                                      path + " in plan " + std::string(plan_id) + " (now)");
        entry.push_back("diff", diff.empty()
                                    ? json::Value("your copy was already updated to this revision: nothing differs from it")
                                    : json::Value(clip_text(diff, 12000)));
      } else {
        entry.push_back("text", clip_text(*text, 12000));
      }
    }
    // The prefix matches the keys of spawned_index and keeps document paths apart from item ids.
    entry.push_back("tasks", tasks_of(index, "doc:" + path));
    docs.push_back(std::move(entry));
  }
  json::Array fields;
  // Earlier definitions exist only in a stored state, so this list stays empty for the approximate
  // baseline.
  if (exact) {
    const json::Object& known_fields = object_member(acked, "fields");
    for (const auto& [id, def] : *defs) {
      const json::Value* was = known_fields.find(id);
      if (!was) {
        fields.push_back(json::Object{{"id", id}, {"name", member_or_null(def, "name")}, {"change", "added"}});
      } else if (!(*was == def)) {
        fields.push_back(json::Object{
            {"id", id}, {"name", member_or_null(def, "name")}, {"change", "changed"}, {"was", *was}, {"now", def}});
      }
    }
    for (const auto& [id, was] : known_fields)
      if (!defs->contains(id))
        fields.push_back(json::Object{{"id", id}, {"name", member_or_null(was, "name")}, {"change", "removed"}});
  }
  // The sizes must be taken before the arrays are moved into the report below; afterwards they
  // would no longer be reliable.
  const std::uint64_t n_items = added.size() + changed.size() + removed.size();
  const std::uint64_t total = n_items + docs.size() + fields.size();
  json::Object counts{{"added", static_cast<std::uint64_t>(added.size())},
                      {"changed", static_cast<std::uint64_t>(changed.size())},
                      {"removed", static_cast<std::uint64_t>(removed.size())},
                      {"items", n_items},
                      {"docs", static_cast<std::uint64_t>(docs.size())},
                      {"fields", static_cast<std::uint64_t>(fields.size())}};
  json::Object report;
  report.push_back("linkId", link.id);
  report.push_back("project", link.project);
  report.push_back("ackedRev", link.acked_rev ? json::Value(*link.acked_rev) : json::Value());
  report.push_back("baseline", exact ? "exact" : "approximate");
  report.push_back("changed", total > 0);
  report.push_back("total", total);
  report.push_back("counts", std::move(counts));
  report.push_back("items", json::Object{{"added", std::move(added)}, {"changed", std::move(changed)},
                                         {"removed", std::move(removed)}});
  report.push_back("docs", std::move(docs));
  report.push_back("fields", std::move(fields));
  return report;
}

// Dropping `tasks` keeps the fingerprint the same when a task is spawned or changes status. The
// text is hashed as written, so order counts, and so do the extra members of a detailed report:
// compare only fingerprints made with the same `detail`.
std::string fingerprint(const json::Object& report) {
  auto part = [&](std::string_view k) {
    const json::Value* v = report.find(k);
    return v ? *v : json::Value();
  };
  json::Array four{without_tasks(part("items")), without_tasks(part("docs")), part("fields"), part("ackedRev")};
  return plan_copies::text_rev(json::write(json::Value(std::move(four))));
}

std::string rev_label(std::uint64_t n, const json::Object& report) {
  const std::string f = fingerprint(report);
  // Skips the first seven characters of the fingerprint and takes the next eight, so n = 42 gives
  // "42." and those eight. A fingerprint shorter than seven characters would make substr throw.
  return std::to_string(n) + "." + f.substr(7, 8);
}

std::string summary(const json::Object& report) {
  const json::Value* counts = report.find("counts");
  // A count that is missing, not an integer or negative reads as 0, so an incomplete report gives
  // a shorter sentence instead of an error.
  auto count = [&](std::string_view k) -> std::uint64_t {
    const json::Value* c = counts ? counts->find(k) : nullptr;
    std::int64_t n = 0;
    return c && c->is_integer() && c->get_i64(n) && n > 0 ? static_cast<std::uint64_t>(n) : 0;
  };
  std::vector<std::string> parts;
  auto add = [&](std::uint64_t n, std::string_view one, std::string_view many) {
    if (n == 0) return;
    parts.push_back(n == 1 ? "1 " + std::string(one) : std::to_string(n) + " " + std::string(many));
  };
  add(count("docs"), "plan document", "plan documents");
  add(count("items"), "item", "items");
  add(count("fields"), "field definition", "field definitions");
  if (parts.empty()) return "the plan has not changed since you last acknowledged it";
  // The last part is joined with "and", the earlier ones with commas: 2 documents, 1 item and 3
  // definitions give "2 plan documents, 1 item and 3 field definitions".
  std::string joined = parts.back();
  if (parts.size() > 1) {
    std::string head;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) head += (i ? ", " : "") + parts[i];
    joined = head + " and " + parts.back();
  }
  std::string sentence = joined + " changed since the project last acknowledged it";
  const std::uint64_t a = count("added"), c = count("changed"), r = count("removed");
  // The breakdown is added only when items were added or removed; if all were merely changed, the
  // sentence already says so.
  if (a > 0 || r > 0) {
    std::vector<std::string> detail;
    if (a) detail.push_back(std::to_string(a) + " added");
    if (c) detail.push_back(std::to_string(c) + " changed");
    if (r) detail.push_back(std::to_string(r) + " removed");
    sentence += " (items: " + text::join(detail) + ")";
  }
  return sentence;
}

Read<ChangesSince> changes_since(const fs::path& root, std::string_view plan_id, std::uint64_t n) {
  auto entries = changelog::read_all(root, plan_id);
  if (!entries) return drift_text_error(entries.error().message);
  ChangesSince out;
  // Returning here keeps the subtraction below from wrapping around and the index `n` within
  // range. With 5 entries and n = 3, the count is 2 and the tool comes from index 3, the fourth
  // entry.
  if (entries->size() <= n) return out;
  out.count = entries->size() - n;
  if (const json::Value* t = (*entries)[n].find("tool"); t && t->is_string()) out.first_tool = t->as_string();
  return out;
}

Read<json::Value> read_drift(const fs::path& root, std::string_view project_id) {
  auto cx = load_context(root, project_id);
  if (!cx) return std::unexpected(cx.error());
  // The count is taken before the state and the items are read, so a change logged after this
  // point is not in the label's number.
  auto n = changelog::count(root, cx->plan_id);
  if (!n) return drift_text_error(n.error().message);
  auto acked = acked_state(root, cx->plan_id, cx->link.id);
  if (!acked) return std::unexpected(acked.error());
  auto report = compute(root, cx->plan_id, cx->link, *acked, true);
  if (!report) return std::unexpected(report.error());
  // The label is taken from a second report without detail, since bodies, diffs and texts would
  // give another fingerprint. Whoever checks a label must also use a report without detail.
  auto plain = compute(root, cx->plan_id, cx->link, *acked, false);
  if (!plain) return std::unexpected(plain.error());
  const std::string rev = rev_label(*n, *plain);
  report->push_back("plan", json::Object{{"id", cx->plan_id}, {"title", cx->plan_title}});
  report->push_back("rev", rev);
  report->push_back("summary", summary(*report));
  // Looked up after the appends above, because appending may move the members and leave an earlier
  // pointer dangling.
  const json::Value* changed = report->find("changed");
  report->push_back("next", changed && changed->is_bool() && changed->as_bool()
                                ? "turn what matters into tasks with rez_plan_tasks_from_change (from: {item} for an "
                                  "item, {doc} for a document), then rez_plan_ack {rev: \"" +
                                      rev + "\"}"
                                : "nothing to do: the project is up to date with its plan");
  return json::Value(std::move(*report));
}

// Computes a whole report to get one number, so a call costs as much as a drift read without
// detail. Failures are swallowed as 0, and a caller cannot tell them from a plan without changes.
std::uint64_t change_count(const fs::path& root, std::string_view plan_id, const plans::PlanLink& link) {
  if (!link.exists) return 0;
  auto acked = acked_state(root, plan_id, link.id);
  if (!acked) return 0;
  auto report = compute(root, plan_id, link, *acked, false);
  if (!report) return 0;
  const json::Value* total = report->find("total");
  std::int64_t n = 0;
  // The sign is checked before the cast, since a negative number would become a huge unsigned one.
  return total && total->is_integer() && total->get_i64(n) && n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace rez::plan_drift

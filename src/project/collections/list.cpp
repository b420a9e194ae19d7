/*
 * Turns stored records into the JSON the collection routes answer with. get, list and
 * export_fragment resolve the name first, then pick a loader by the same chain of branches, in
 * which the last else is the task list; a new built-in needs a branch in each. get and list render
 * views and then mark MDX bodies, while the export keeps the stored form. Tasks alone have
 * roll-ups, pages and counts, and list_query_text writes their whole list as text, which has to
 * stay equal to what list_query would give.
 */
#include "project/collections/list.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/collections/load.hpp"
#include "project/collections/specs.hpp"
#include "project/collections/task_tree.hpp"
#include "project/collections/values.hpp"
#include "project/collections/views.hpp"
#include "project/config/store.hpp"
#include "project/collections/presets.hpp"
#include "project/collections/type_of.hpp"
#include "project/project_store/project.hpp"
#include "v2/project/store.hpp"

namespace rez::collections {

namespace {

template <class Doc>
Read<Doc> doc_or_store(Result<Loaded<Doc>, std::string> r, bool fault_fails) {
  if (!r) return std::unexpected(store_error(std::move(r.error())));
  if (fault_fails && r->fault) return std::unexpected(store_error(std::move(*r->fault)));
  return std::move(r->doc);
}

// The envelopes of the task list, with roll-ups over the whole list.
json::Array task_views(const fs::path& root, std::string_view id, const std::vector<v2_tasks::TaskPtr>& page) {
  // The views are made in page order, so out[i] is the view of page[i] when both go to
  // apply_rollup.
  json::Array out;
  out.reserve(page.size());
  for (const auto& t : page) out.push_back(task_view(t->task));
  apply_rollup(root, id, page, out);
  return out;
}

json::Value counts_of(const std::vector<v2_tasks::TaskPtr>& all) {
  // Members in alphabetical order, every key present.
  static constexpr std::string_view kStatus[] = {"blocked", "doing", "done", "review", "todo"};
  static constexpr std::string_view kKind[] = {"epic", "story", "task"};
  // status[i] belongs to kStatus[i] and kind[i] to kKind[i]; the sizes here and the loop bounds
  // below must change together with the tables.
  unsigned long long status[5] = {}, kind[3] = {};
  for (const auto& t : all) {
    for (std::size_t i = 0; i < 5; ++i)
      if (t->task.status == kStatus[i]) ++status[i];
    for (std::size_t i = 0; i < 3; ++i)
      if (t->task.kind == kKind[i]) ++kind[i];
  }
  json::Object s, k;
  for (std::size_t i = 0; i < 5; ++i) s.push_back(std::string(kStatus[i]), status[i]);
  for (std::size_t i = 0; i < 3; ++i) k.push_back(std::string(kKind[i]), kind[i]);
  return json::Value(json::Object{{"status", json::Value(std::move(s))}, {"kind", json::Value(std::move(k))}});
}

// The counted answer for tasks. Ids take precedence over the page: when they are given, limit and
// offset no longer choose any rows.
Read<json::Value> task_list(const fs::path& root, std::string_view id, const ListParams& p) {
  auto all = load_tasks_cached(root, id);
  if (!all) return std::unexpected(store_error(std::move(all.error())));
  const auto& tasks = **all;
  std::vector<v2_tasks::TaskPtr> page;
  if (p.ids) {
    // The set holds views into p.ids, which outlives it. Walking the tasks rather than the ids
    // keeps document order, gives a task once even if its id was asked twice, and passes over ids
    // that match nothing.
    std::unordered_set<std::string_view> wanted(p.ids->begin(), p.ids->end());
    for (const auto& t : tasks)
      if (wanted.contains(t->task.id)) page.push_back(t);
  } else {
    // The start is clamped before it is subtracted, so the unsigned difference below cannot wrap.
    // With 10 tasks, offset 8 and limit 5 give from 8 and n 2; offset 20 gives from 10 and n 0, an
    // empty page.
    const std::uint64_t from = std::min<std::uint64_t>(p.offset.value_or(0), tasks.size());
    const std::uint64_t n = std::min<std::uint64_t>(p.limit.value_or(tasks.size()), tasks.size() - from);
    page.assign(tasks.begin() + static_cast<std::ptrdiff_t>(from),
                tasks.begin() + static_cast<std::ptrdiff_t>(from + n));
  }
  const unsigned long long total = tasks.size();
  // The offset as asked, not as clamped: offset 20 over 10 tasks is answered as 20, with no
  // records and a total of 10.
  const unsigned long long offset = p.offset.value_or(0);
  json::Object o;
  o.push_back("collection", "tasks");
  // Any view other than "index", known or not, is answered as the full view.
  const bool index = p.view && *p.view == "index";
  if (index) {
    json::Array columns, rows;
    for (auto c : INDEX_COLUMNS) columns.push_back(c);
    rows.reserve(page.size());
    for (const auto& t : page) rows.push_back(task_index_row(t->task));
    o.push_back("view", "index");
    o.push_back("columns", json::Value(std::move(columns)));
    o.push_back("rows", json::Value(std::move(rows)));
  } else {
    o.push_back("records", json::Value(task_views(root, id, page)));
  }
  o.push_back("total", total);
  o.push_back("offset", offset);
  // The index branch has already written its view member, ahead of the columns.
  if (!index) o.push_back("view", "full");
  o.push_back("counts", counts_of(tasks));
  return json::Value(std::move(o));
}

// Where a folder store keeps the collection's record files.
std::optional<fs::path> record_folder(const fs::path& project_dir, std::string_view collection) {
  if (collection == "tasks") return project_dir / "tasks";
  if (collection == "scope") return project_dir / v2_project::part_info(v2_project::PartKind::Scope).folder;
  if (collection == "prd") return project_dir / v2_project::part_info(v2_project::PartKind::Prd).folder;
  if (collection == "brainstorm") return project_dir / v2_project::part_info(v2_project::PartKind::Brainstorm).folder;
  // These two have no folder of record files, so mdx_bodies finds nothing for them.
  if (collection == "technology" || collection == "outline_edges") return std::nullopt;
  // The name becomes part of a path below, so it must pass the collection id check first.
  if (!is_valid_collection_id(collection)) return std::nullopt;
  return project_dir / "records" / std::string(collection);
}

}  // namespace

Served served_specs(const fs::path& root, const project::Project& p) {
  std::optional<std::string> family;
  // A workspace that does not load is no failure here: the family stays empty and resolve_preset
  // decides without it. If two project types share the id, the later one gives the family.
  if (auto ws = config::load_workspace(config::store_for(root))) {
    const std::string type = layout::project_type_id(p.meta);
    for (const auto& t : ws->project_types)
      if (t.id == type) family = t.family;
  }
  layout::AppliedCollections applied = layout::resolve_preset(p, family);
  Served out{std::move(applied.collections), applied.inherited};
  for (auto& s : out.specs) strip_preset_approvals(s);
  return out;
}

// Built-in names are compared first, so a declaration of the same name is not reachable here. For
// a built-in the project itself is not read; whether it exists is left to the loader that follows.
Read<Resolved> resolve(const fs::path& root, std::string_view project_id, std::string_view name) {
  for (auto b : BUILTIN_COLLECTIONS)
    if (b == name) return Resolved(Builtin{std::string(name)});
  auto p = project::get(root, project_id);
  if (!p) return std::unexpected(store_error(std::move(p.error().message)));
  Served served = served_specs(root, *p);
  // Views into served.specs, good only while served lives; the error text below is built before it
  // goes.
  std::vector<std::string_view> names;
  for (const auto& s : served.specs) {
    // The declaration is copied into the result, so the caller may keep it after served is gone.
    if (s.id == name) return Resolved(s);
    names.push_back(s.id);
  }
  return std::unexpected(not_found("no collection '" + std::string(name) + "' \u2014 this build serves: " +
                                   join(BUILTIN_COLLECTIONS) + "; this project " +
                                   (served.inherited ? "inherits" : "declares") + ": " +
                                   (names.empty() ? std::string("(none)") : join(names)) +
                                   ". Declare one with PUT/PATCH /api/projects/:id/collections"));
}

// Splits on commas and keeps the trimmed pieces that are not empty: " a, ,b" gives a and b.
// Repeated ids are kept, in the order written.
std::vector<std::string> parse_ids(std::string_view text) {
  std::vector<std::string> out;
  // The limit counts kept ids, not pieces, so empty pieces use none of it; text after the last id
  // allowed is dropped without an error.
  while (out.size() < kMaxIds) {
    auto comma = text.find(',');
    // Without a comma the position is npos and substr takes all that is left, so the last piece
    // goes through the same line before the loop ends.
    std::string_view piece = text::trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

const json::Record<CollectionListQuery>& CollectionListQuery::json_record() {
  // Built on the first call and shared from then on; the language makes that first call exclusive
  // between threads.
  static const auto r = json::record<CollectionListQuery>(
      "CollectionListQuery", json::field("view", &CollectionListQuery::view),
      json::field("limit", &CollectionListQuery::limit), json::field("offset", &CollectionListQuery::offset),
      json::field("ids", &CollectionListQuery::ids));
  return r;
}

ListParams list_params(const CollectionListQuery& q) {
  ListParams p{q.view, q.limit, q.offset, std::nullopt};
  // An ids parameter that is there but empty becomes an empty list, not an absent one: any() is
  // then true, and the task list answers no records with its total and counts.
  if (q.ids) p.ids = parse_ids(*q.ids);
  return p;
}

// Collects the view in an array of at most one, because apply_rollup and mark_mdx_bodies work on
// arrays. Each branch stops at the first match, and an array still empty at the end means there is
// no such record, whichever branch ran.
Read<json::Value> get(const fs::path& root, std::string_view pid, std::string_view col, std::string_view rid) {
  auto resolved = resolve(root, pid, col);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  json::Array one;
  if (const auto* spec = std::get_if<project::CollectionSpec>(&*resolved)) {
    auto doc = doc_or_store(load_records(root, pid, spec->id), true);
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& r : doc->records)
      if (const json::Value* id = r.find("id"); id && id->is_string() && id->as_string() == rid) {
        one.push_back(record_view(spec->id, r));
        break;
      }
  } else if (col == "prd") {
    auto doc = doc_or_store(load_prd(root, pid), true);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // Numbered over the whole document before the search, so that numbers[i] belongs to
    // sections[i].
    const auto numbers = outline_numbers(doc->sections);
    for (std::size_t i = 0; i < doc->sections.size(); ++i)
      if (doc->sections[i].id == rid) {
        one.push_back(prd_section_view(doc->sections[i], numbers[i]));
        break;
      }
  } else if (col == "scope") {
    auto doc = doc_or_store(load_scope(root, pid), true);
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& c : doc->cards)
      if (c.id == rid) {
        one.push_back(scope_card_view(c));
        break;
      }
  } else if (col == "technology") {
    auto p = project::get(root, pid);
    if (!p) return std::unexpected(store_error(std::move(p.error().message)));
    for (const auto& c : p->technology)
      if (c.id == rid) {
        one.push_back(tech_choice_view(c));
        break;
      }
  } else if (col == "brainstorm") {
    // The false lets a faulty file through as an empty document, so the id ends as not found
    // rather than as a store error; outline_edges does the same.
    auto doc = doc_or_store(load_brainstorm(root, pid), false);
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& q : doc->questions)
      if (q.id == rid) {
        one.push_back(brainstorm_question_view(q));
        break;
      }
  } else if (col == "outline_edges") {
    auto doc = doc_or_store(load_edges(root, pid), false);
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& e : doc->edges)
      if (e.id == rid) {
        one.push_back(edge_view(e));
        break;
      }
  } else {
    // Three outcomes: an error, a null pointer when no task has the id, or the task itself.
    auto t = find_task(root, pid, rid);
    if (!t) return std::unexpected(store_error(std::move(t.error())));
    if (*t) {
      one.push_back(task_view((*t)->task));
      apply_rollup(root, pid, {*t}, one);
    }
  }
  if (one.empty()) return std::unexpected(no_record(rid, col));
  // Runs after the view exists, since it sets a member on it.
  mark_mdx_bodies(root, pid, col, one);
  return std::move(one.front());
}

// Takes a built-in through list, rendering all its views, so the count agrees with what is listed.
// Any other name goes straight to load_records without resolve, so an undeclared name is not
// refused as NotFound here.
Result<std::uint64_t> record_count(const fs::path& root, std::string_view pid, std::string_view col) {
  for (auto b : BUILTIN_COLLECTIONS)
    if (b == col) {
      auto all = list(root, pid, col);
      if (!all) return fail(all.error().text);
      return all->size();
    }
  auto doc = doc_or_store(load_records(root, pid, col), true);
  if (!doc) return fail(doc.error().text);
  return doc->records.size();
}

// Follows the branches of get, but renders every record, in the order the loader gives them. A
// collection without records is an empty array, not an error.
Read<json::Array> list(const fs::path& root, std::string_view pid, std::string_view col) {
  auto resolved = resolve(root, pid, col);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  json::Array out;
  if (const auto* spec = std::get_if<project::CollectionSpec>(&*resolved)) {
    auto doc = doc_or_store(load_records(root, pid, spec->id), true);
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& r : doc->records) out.push_back(record_view(spec->id, r));
  } else if (col == "prd") {
    auto doc = doc_or_store(load_prd(root, pid), true);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const auto numbers = outline_numbers(doc->sections);
    for (std::size_t i = 0; i < doc->sections.size(); ++i) out.push_back(prd_section_view(doc->sections[i], numbers[i]));
  } else if (col == "scope") {
    auto doc = doc_or_store(load_scope(root, pid), true);
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& c : doc->cards) out.push_back(scope_card_view(c));
  } else if (col == "technology") {
    auto p = project::get(root, pid);
    if (!p) return std::unexpected(store_error(std::move(p.error().message)));
    for (const auto& c : p->technology) out.push_back(tech_choice_view(c));
  } else if (col == "brainstorm") {
    auto doc = doc_or_store(load_brainstorm(root, pid), false);
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& q : doc->questions) out.push_back(brainstorm_question_view(q));
  } else if (col == "outline_edges") {
    auto doc = doc_or_store(load_edges(root, pid), false);
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& e : doc->edges) out.push_back(edge_view(e));
  } else {
    // The shared list, which the roll-ups' item states read as well.
    auto all = load_tasks_cached(root, pid);
    if (!all) return std::unexpected(store_error(std::move(all.error())));
    // The whole list is passed as the page, so no task is left out of the roll-up step.
    out = task_views(root, pid, **all);
  }
  mark_mdx_bodies(root, pid, col, out);
  return out;
}

// List parameters count for tasks only: prd with limit 5 still answers every section. Tasks
// without parameters get the plain two-member object, with no total or counts.
Read<json::Value> list_query(const fs::path& root, std::string_view pid, std::string_view col, const ListParams& p) {
  if (col == "tasks" && p.any()) return task_list(root, pid, p);
  auto records = list(root, pid, col);
  if (!records) return std::unexpected(std::move(records.error()));
  // Members moved in: a braced list would copy every rendered record.
  json::Object out{{"collection", col}};
  out.push_back("records", json::Value(std::move(*records)));
  return json::Value(std::move(out));
}

// Gives the stored records instead of views: no roll-ups, no section numbers and no format marks,
// so the fragment holds what was saved and not what was worked out for display.
Read<json::Value> export_fragment(const fs::path& root, std::string_view pid, std::string_view col) {
  auto resolved = resolve(root, pid, col);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  json::Array records;
  if (const auto* spec = std::get_if<project::CollectionSpec>(&*resolved)) {
    auto doc = doc_or_store(load_records(root, pid, spec->id), true);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // Declared records are already JSON, so the whole array is moved out of the local document;
    // the typed collections have to be converted one by one.
    records = std::move(doc->records);
  } else if (col == "prd") {
    auto doc = doc_or_store(load_prd(root, pid), true);
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& s : doc->sections) records.push_back(json::to_value(s));
  } else if (col == "scope") {
    auto doc = doc_or_store(load_scope(root, pid), true);
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& c : doc->cards) records.push_back(json::to_value(c));
  } else if (col == "technology") {
    auto p = project::get(root, pid);
    if (!p) return std::unexpected(store_error(std::move(p.error().message)));
    for (const auto& c : p->technology) records.push_back(json::to_value(c));
  } else if (col == "brainstorm") {
    auto doc = doc_or_store(load_brainstorm(root, pid), false);
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& q : doc->questions) records.push_back(json::to_value(q));
  } else if (col == "outline_edges") {
    auto doc = doc_or_store(load_edges(root, pid), false);
    if (!doc) return std::unexpected(std::move(doc.error()));
    for (const auto& e : doc->edges) records.push_back(edges::edge_json(e));
  } else {
    auto doc = load_tasks(root, pid);
    if (!doc) return std::unexpected(store_error(std::move(doc.error())));
    for (const auto& t : *doc->doc.tasks) records.push_back(json::to_value(t->task));
  }
  // This line also declares out, empty, which wraps the fragment: the answer is {fragment:
  // {format, collection, exportedAt, records}}.
  json::Object f{{"format", 1}, {"collection", col}, {"exportedAt", time::now_rfc3339()}}, out;
  f.push_back("records", json::Value(std::move(records)));
  out.push_back("fragment", json::Value(std::move(f)));
  return json::Value(std::move(out));
}

// The ids whose body file ends in .mdx, taken from the file names: T-12.mdx gives T-12. A project
// without a folder store, one that does not open, or a missing folder gives the empty set, so the
// format mark can be absent but never fails a read.
std::unordered_set<std::string> mdx_bodies(const fs::path& root, std::string_view pid, std::string_view col) {
  std::unordered_set<std::string> mdx;
  auto h = v2_project::open_folder(root, pid);
  if (!h || !*h) return mdx;
  auto folder = record_folder((**h)->folder, col);
  if (!folder) return mdx;
  std::error_code ec;
  // The error_code forms keep the scan from throwing on a file system error. An error part way
  // ends it with the names found so far.
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".mdx") mdx.insert(it->path().stem().string());
  return mdx;
}

void mark_mdx_bodies(const fs::path& root, std::string_view pid, std::string_view col, json::Array& views) {
  const auto mdx = mdx_bodies(root, pid, col);
  // With no MDX file there is nothing to mark, so the views are not walked at all.
  if (mdx.empty()) return;
  for (auto& v : views) {
    json::Object* o = v.get_object();
    const json::Value* id = v.find("id");
    // A view that is not an object or has no string id is left alone.
    if (o && id && id->is_string() && mdx.contains(id->as_string())) o->set("format", "mdx");
  }
}

Read<std::string> list_query_text(const fs::path& root, std::string_view pid, std::string_view col,
                                  const ListParams& p) {
  // Everything but the whole task list is built as a value and then written out.
  if (col != "tasks" || p.any()) {
    auto out = list_query(root, pid, col, p);
    if (!out) return std::unexpected(std::move(out.error()));
    return json::write(*out);
  }
  // The whole task list, written one envelope at a time as each is made
  // (with its roll-up and format, as list() gives them): the text is the
  // same, and no tree of every task is held only to be written once.
  auto resolved = resolve(root, pid, col);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto all = load_tasks_cached(root, pid);
  if (!all) return std::unexpected(store_error(std::move(all.error())));
  const auto& tasks = **all;
  TaskRollups rollups;
  // Roll-ups are read once for the whole list, and only when it holds a container kind; a list of
  // plain tasks saves that read.
  const bool containers =
      std::any_of(tasks.begin(), tasks.end(), [](const auto& t) { return is_container_kind(t->task.kind); });
  // If the roll-ups cannot be read, the tasks are still written, without them.
  const bool rolled = containers && rollups.read(root, pid);
  const auto mdx = mdx_bodies(root, pid, col);
  // Room for as much as this thread's last whole list took, so a list of
  // the same project is written without the text growing (and copied) as
  // it goes; a smaller list leaves the rest untouched.
  thread_local std::size_t last_size = 0;
  std::string text;
  text.reserve(last_size);
  {
    json::TextOut out(text);
    out.put("{\"collection\":");
    out.string(col);
    out.put(",\"records\":[");
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const v2_tasks::Task& t = tasks[i]->task;
      json::Value view = task_view(t);
      json::Object& o = *view.get_object();
      if (rolled && is_container_kind(t.kind)) rollups.apply(o, t.id);
      if (!mdx.empty() && mdx.contains(t.id)) o.set("format", "mdx");
      // The comma goes before each view but the first, so an empty list comes out as
      // {"collection":"tasks","records":[]}.
      if (i) out.put(',');
      out.value(view);
    }
    out.put("]}");
  }
  // Starts at 0 on each thread, so a thread's first list reserves nothing and sets the size for
  // its next one.
  last_size = text.size();
  return text;
}

}  // namespace rez::collections

REZ_QUERY_RECORD(rez::collections::CollectionListQuery);

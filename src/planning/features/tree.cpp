// The feature tree view and the feature detail.
#include "planning/features/tree.hpp"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/time/time.hpp"
#include "planning/features/readers.hpp"
#include "project/collections/feature_spec.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/load.hpp"
#include "v2/project_records/records.hpp"
#include "project/project_store/project.hpp"
#include "v2/tasks/task.hpp"
#include "zid/registry/registry.hpp"

namespace rez::features {

namespace fs = std::filesystem;

namespace {

// Builds two JSON answers from a project's stored feature records: the whole tree with counts and
// links for each node, and one feature with its surroundings. Both load the records, then join
// them by id with the tasks; the second also brings in PRD sections, decisions and change history.
// The lookup tables hold pointers and views into the loaded lists, so those lists must stay alive
// and unchanged until the answer is built. A failed read of records or tasks ends the call, while
// an unusable repository is only reported inside the answer.
json::Value copy_or_null_tree(const json::Value* v) { return v ? *v : json::Value(); }

json::Value texts_tree(const std::vector<std::string>& list) {
  json::Array out;
  for (const auto& s : list) out.emplace_back(s);
  return json::Value(std::move(out));
}

using TaskIndex = std::unordered_map<std::string, const v2_tasks::Task*>;

// Adds the tasks and commits of a record and its descendants to the caller's sets. Being sets,
// they count an id once however many nodes link it: a parent with T1 and a child with T1 and T2
// give 2 tasks, not 3.
void collect_subtree_tree(const json::Value& record, const std::unordered_map<std::string, std::vector<const json::Value*>>& children,
                          std::unordered_set<std::string>& tasks, std::unordered_set<std::string>& commits,
                          std::unordered_set<std::string>& seen) {
  const std::string id(record_id(record));
  // Parent links are stored data and may form a loop; stopping at an id already visited is what
  // ends the recursion then.
  if (!seen.insert(id).second) return;
  for (auto& t : node_tasks(record)) tasks.insert(std::move(t));
  for (auto& c : string_list(field(record, "commits"))) commits.insert(std::move(c));
  if (auto it = children.find(id); it != children.end())
    for (const json::Value* child : it->second) collect_subtree_tree(*child, children, tasks, commits, seen);
}

}  // namespace

// Existence is checked before loading so that an unknown project gets its own message. The records
// are moved out of the loaded document, so the caller owns them.
Result<std::vector<json::Value>> load_records(const fs::path& root, std::string_view project_id) {
  auto exists = project::exists(root, project_id);
  if (!exists) return std::unexpected(to_error(exists.error().message));
  if (!*exists) return std::unexpected(to_error("no such project: " + std::string(project_id)));
  auto doc = collections::load_records(root, project_id, COLLECTION);
  if (!doc) return std::unexpected(to_error(std::move(doc.error())));
  return std::move(doc->doc.records);
}

// Lets a caller that already holds the records skip a second load. The result points either at
// `given` or at `read`, so whichever it is must outlive the pointer; `read` is touched only when
// nothing was given.
Result<const std::vector<json::Value>*> given_or_loaded(const fs::path& root, std::string_view project_id,
                                                        const std::vector<json::Value>* given,
                                                        std::vector<json::Value>& read) {
  if (given) return given;
  auto loaded = load_records(root, project_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  read = std::move(*loaded);
  return &read;
}

// The project's repository directory. A missing, empty or relative path and a path that is no
// directory all end in the same "nothing to scan"; only a failure to read the project carries its
// own text.
Result<fs::path> repo_root(const fs::path& root, std::string_view project_id) {
  auto p = project::get(root, project_id);
  if (!p) return std::unexpected(to_error(p.error().message));
  if (!p->meta.repo || p->meta.repo->empty() || !fs::path(*p->meta.repo).is_absolute())
    return std::unexpected(to_error(std::string("nothing to scan")));
  // With an error code, a path that cannot be examined counts as no directory instead of throwing.
  std::error_code ec;
  if (!fs::is_directory(*p->meta.repo, ec)) return std::unexpected(to_error(std::string("nothing to scan")));
  return fs::path(*p->meta.repo);
}

// First indexes tasks and records by id, then makes one node per record in stored order, filling
// the shared task table and the totals on the way. The nodes form a flat list; the tree lies in
// their `parent` fields.
Result<json::Value> tree_view(const fs::path& root, std::string_view project_id) {
  auto loaded = load_records(root, project_id);
  if (!loaded) return std::unexpected(to_error(std::move(loaded.error())));
  const std::vector<json::Value>& records = *loaded;
  // Not checked here on purpose: the tree is still shown without a repository, and the error text
  // goes out as `scanRootProblem`.
  auto scan = repo_root(root, project_id);
  auto tasks = collections::load_tasks_cached(root, project_id);
  if (!tasks) return std::unexpected(to_error(std::move(tasks.error())));
  // Points into the task list held by `tasks`. emplace keeps the first task of a repeated id.
  TaskIndex task_by_id;
  for (const auto& t : **tasks) task_by_id.emplace(t->task.id, &t->task);
  const auto index = status_index(records);
  // Children are grouped under the parent id as written, whether or not such a record exists. A
  // group under an unknown id is never looked up, but its records still appear as nodes that name
  // that parent.
  std::unordered_map<std::string, std::vector<const json::Value*>> children;
  std::unordered_map<std::string_view, const json::Value*> by_id;
  for (const json::Value& r : records) {
    by_id.emplace(record_id(r), &r);
    if (auto p = node_parent(r)) children[*p].push_back(&r);
  }
  json::Object task_table;
  // Ordered maps, so the counts come out sorted by name rather than in hash order.
  std::map<std::string, std::uint64_t> by_kind, by_status;
  json::Array nodes;
  for (const json::Value& r : records) {
    const std::string id(record_id(r));
    // A record the status index does not hold falls back to its own stored status.
    const DerivedStatus d = index.contains(id) ? index.at(id) : DerivedStatus{node_status(r)};
    const std::string kind = node_kind(r);
    const std::vector<std::string> task_ids = node_tasks(r);
    std::uint64_t tasks_done = 0;
    for (const std::string& t : task_ids) {
      auto it = task_by_id.find(t);
      // A linked id without a loaded task is left out of the table and of `tasksDone`, yet stays
      // in the task count, which is the length of the id list. Links to T1 (done) and an unknown
      // T9 give tasks 2, tasksDone 1.
      if (it == task_by_id.end()) continue;
      if (it->second->status == "done") ++tasks_done;
      // The table is shared by all nodes, and several may link the same task, so it is added only
      // at its first appearance.
      if (!task_table.contains(t))
        task_table.push_back(t, json::Value(json::Object{{"title", it->second->title},
                                                         {"status", it->second->status},
                                                         {"kind", it->second->kind}}));
    }
    const std::vector<std::string> commits = string_list(field(r, "commits"));
    // Targets of `realizes` are split: existing places go to `realizes`, the rest to `missing`
    // with the reason, either no such record or a record whose kind is not a place. The `realizes`
    // count covers only the first group.
    json::Array realizes, missing;
    for (const std::string& target : string_list(field(r, "realizes"))) {
      auto it = by_id.find(target);
      if (it == by_id.end()) {
        missing.emplace_back(json::Object{{"id", target}, {"why", "missing"}});
      } else if (const std::string k = node_kind(*it->second); is_place(k)) {
        realizes.emplace_back(target);
      } else {
        missing.emplace_back(json::Object{{"id", target}, {"why", "not-a-place"}, {"kind", k}});
      }
    }
    // The sets start empty for each node, so every node's subtree is walked afresh. A chain of 4
    // nodes costs 4+3+2+1 = 10 visits; deep trees pay for it.
    std::unordered_set<std::string> sub_tasks, sub_commits, seen;
    collect_subtree_tree(r, children, sub_tasks, sub_commits, seen);
    std::uint64_t parts = 0;
    for (std::string_view g : PART_GROUPS) parts += node_parts_of(r, g).size();
    json::Array navigation;
    const json::Value* via = field(r, "via");
    for (const std::string& target : string_list(field(r, "navigatesTo"))) {
      // Unlike `realizes`, a navigation target without a record is dropped and not reported, so
      // `navigates` counts only targets that exist.
      if (!by_id.contains(target)) continue;
      // `via` keys are a link type and the target id, here with an underscore although the field
      // is `navigatesTo`: target "a" is found under "navigates_to:a". Without an object there,
      // reason and by are null.
      const json::Value* entry = via && via->is_object() ? via->find("navigates_to:" + target) : nullptr;
      const bool ok = entry && entry->is_object();
      navigation.emplace_back(json::Object{{"id", target},
                                           {"reason", ok ? copy_or_null_tree(entry->find("reason")) : json::Value()},
                                           {"by", ok ? copy_or_null_tree(entry->find("by")) : json::Value()}});
    }
    ++by_kind[kind];
    // Counts the status shown for the node, not the stored one, so `byStatus` agrees with the
    // nodes' `status`.
    ++by_status[d.status];
    const json::Value* meta = field(r, "meta");
    const json::Value* locked = field(r, "locked");
    // Direct children only; the `subtree` numbers are the ones that reach further down and include
    // the node itself.
    const auto child_count = children.contains(id) ? children.at(id).size() : 0u;
    const auto parent = node_parent(r);
    // Entries of a braced list are evaluated in order. `counts` takes the sizes of `realizes` and
    // `navigation` before `links` moves both arrays away, so `counts` has to stay ahead of
    // `links`. `status` and `storedStatus` are both given so a reader can see where they differ.
    // `locked` comes out as a bool and `meta` as an object, even when the record lacks them or
    // holds another type.
    json::Object node{
        {"id", id},
        {"title", copy_or_null_tree(r.find("title"))},
        {"kind", kind},
        {"ladder", is_place(kind) ? "navigation" : "features"},
        {"parent", parent ? json::Value(*parent) : json::Value()},
        {"status", d.status},
        {"storedStatus", node_status(r)},
        {"derived", d.derived},
        {"rollup", json::Value(json::Object{{"done", std::uint64_t(d.done)}, {"total", std::uint64_t(d.total)}})},
        {"route", copy_or_null_tree(field(r, "route"))},
        {"summary", copy_or_null_tree(field(r, "summary"))},
        {"source", copy_or_null_tree(field(r, "source"))},
        {"key", copy_or_null_tree(field(r, "key"))},
        {"confidence", copy_or_null_tree(field(r, "confidence"))},
        {"locked", locked && locked->is_bool() && locked->as_bool()},
        {"meta", meta && meta->is_object() ? *meta : json::Value(json::Object{})},
        {"counts", json::Value(json::Object{{"tasks", std::uint64_t(task_ids.size())},
                                            {"tasksDone", tasks_done},
                                            {"prd", std::uint64_t(node_prd(r).size())},
                                            {"commits", std::uint64_t(commits.size())},
                                            {"realizes", std::uint64_t(realizes.size())},
                                            {"parts", parts},
                                            {"children", std::uint64_t(child_count)},
                                            {"navigates", std::uint64_t(navigation.size())}})},
        {"subtree", json::Value(json::Object{{"tasks", std::uint64_t(sub_tasks.size())},
                                             {"commits", std::uint64_t(sub_commits.size())}})},
        {"links", json::Value(json::Object{{"tasks", texts_tree(task_ids)},
                                           {"prd", texts_tree(node_prd(r))},
                                           {"commits", texts_tree(commits)},
                                           {"realizes", json::Value(std::move(realizes))},
                                           {"realizesMissing", json::Value(std::move(missing))},
                                           {"navigatesTo", json::Value(std::move(navigation))}})},
        {"updatedAt", copy_or_null_tree(r.find("updatedAt"))},
    };
    nodes.emplace_back(std::move(node));
  }
  json::Array kinds;
  // Follows the order of KINDS; a kind the registry does not know is skipped rather than sent
  // without label and icon.
  for (std::string_view k : KINDS)
    if (const registry::Kind* entry = registry::kind(k))
      kinds.emplace_back(json::Object{{"id", entry->id}, {"label", entry->label}, {"icon", entry->icon}, {"family", entry->family}});
  json::Array navigation_ladder, feature_ladder;
  for (std::string_view k : PLACE_KINDS) navigation_ladder.emplace_back(k);
  for (std::string_view k : FEATURE_LADDER) feature_ladder.emplace_back(k);
  json::Object kind_counts, status_counts;
  for (const auto& [k, n] : by_kind) kind_counts.push_back(k, n);
  for (const auto& [k, n] : by_status) status_counts.push_back(k, n);
  const std::uint64_t total = records.size();
  // Exactly one of `scanRoot` and `scanRootProblem` is non-null, depending on whether the
  // repository was found.
  return json::Value(json::Object{
      {"projectId", project_id},
      {"nodes", json::Value(std::move(nodes))},
      {"kinds", json::Value(std::move(kinds))},
      {"ladders", json::Value(json::Object{{"navigation", json::Value(std::move(navigation_ladder))},
                                           {"features", json::Value(std::move(feature_ladder))}})},
      {"tasks", json::Value(std::move(task_table))},
      {"counts", json::Value(json::Object{{"total", total},
                                          {"byKind", json::Value(std::move(kind_counts))},
                                          {"byStatus", json::Value(std::move(status_counts))}})},
      {"scanRoot", scan ? json::Value(scan->string()) : json::Value()},
      {"scanRootProblem", scan ? json::Value() : json::Value(scan.error().message)},
      {"generatedAt", time::now_rfc3339()},
  });
}

// Finds the record, then gathers each part of the answer separately. Records, tasks and PRD
// sections are required and their errors are returned; decisions and history are extras that stay
// empty when they cannot be read.
Result<json::Value> feature_detail(const fs::path& root, std::string_view project_id,
                                                std::string_view feature_id) {
  auto loaded = load_records(root, project_id);
  if (!loaded) return std::unexpected(to_error(std::move(loaded.error())));
  const std::vector<json::Value>& records = *loaded;
  std::unordered_map<std::string_view, const json::Value*> by_id;
  // emplace keeps the first record of a repeated id, so that is the one shown.
  for (const json::Value& r : records) by_id.emplace(record_id(r), &r);
  auto found = by_id.find(feature_id);
  if (found == by_id.end()) return std::unexpected(to_error("no such feature: " + std::string(feature_id)));
  const json::Value& record = *found->second;
  const auto index = status_index(records);
  // With no entry in the index the status stays empty here, and the answer below puts the stored
  // status in its place.
  const DerivedStatus d = index.contains(std::string(feature_id)) ? index.at(std::string(feature_id)) : DerivedStatus{};
  // May hold an error: parts are then all listed with `exists` false, and `repo` is false.
  const auto repo = repo_root(root, project_id);
  auto tasks = collections::load_tasks_cached(root, project_id);
  if (!tasks) return std::unexpected(to_error(std::move(tasks.error())));
  auto prd = collections::load_prd(root, project_id);
  if (!prd) return std::unexpected(to_error(std::move(prd.error())));
  TaskIndex task_by_id;
  for (const auto& t : **tasks) task_by_id.emplace(t->task.id, &t->task);
  const json::Value* via = field(record, "via");
  // What the record notes about one link, keyed by type and id such as "task:" plus the task id;
  // null when there is no note.
  auto via_entry = [&](const std::string& key) {
    return via && via->is_object() ? copy_or_null_tree(via->find(key)) : json::Value();
  };
  // Breadcrumb: parents up to a root, a missing record or a repeat.
  json::Array breadcrumb;
  {
    // Starts with the feature itself so that a loop cannot list it as its own ancestor. If A's
    // parent is B and B's parent is A, the trail for A is just B.
    std::unordered_set<std::string> seen{std::string(feature_id)};
    auto parent = node_parent(record);
    while (parent && seen.insert(*parent).second) {
      auto at = by_id.find(*parent);
      if (at == by_id.end()) break;
      breadcrumb.emplace_back(json::Object{{"id", *parent}, {"title", copy_or_null_tree(at->second->find("title"))},
                                           {"kind", node_kind(*at->second)}});
      parent = node_parent(*at->second);
    }
    // The walk collects the nearest parent first; the trail is read from the root down.
    std::reverse(breadcrumb.begin(), breadcrumb.end());
  }
  json::Array children;
  for (const json::Value& r : records)
    if (node_parent(r) == std::string(feature_id)) {
      const std::string cid(record_id(r));
      children.emplace_back(json::Object{{"id", cid}, {"title", copy_or_null_tree(r.find("title"))},
                                         {"kind", node_kind(r)},
                                         {"status", index.contains(cid) ? index.at(cid).status : node_status(r)}});
    }
  json::Object parts;
  for (std::string_view g : PART_GROUPS) {
    json::Array list;
    for (const json::Object& entry : node_parts_of(record, g)) {
      const json::Value* ref = entry.find("ref");
      const std::string ref_text = ref && ref->is_string() ? ref->as_string() : std::string();
      auto [path, symbol] = split_hash(ref_text);
      std::error_code ec;
      // Only text accepted as a code ref is looked up on disk, so that test comes before the file
      // system calls. A path that is itself a symlink counts as not existing, even if its target
      // does. The symbol is not looked for: `exists` speaks of the path alone. The error code
      // keeps an unreadable path from throwing.
      const bool exists = repo && is_code_ref(ref_text) && !fs::is_symlink(*repo / path, ec) &&
                          fs::exists(*repo / path, ec);
      list.emplace_back(json::Object{{"ref", ref_text},
                                     {"path", path},
                                     {"symbol", symbol ? json::Value(*symbol) : json::Value()},
                                     {"exists", exists},
                                     {"tasks", texts_tree(string_list(entry.find("tasks")))},
                                     {"prd", texts_tree(string_list(entry.find("prd")))},
                                     {"note", copy_or_null_tree(entry.find("note"))}});
    }
    // Each group gets an entry, with an empty list when the record has no parts in it.
    parts.push_back(std::string(g), json::Value(std::move(list)));
  }
  // Points into the sections held by `prd`, which therefore has to live as long as this map.
  std::unordered_map<std::string, const item_file::PrdSection*> section_by_id;
  for (const auto& s : prd->doc.sections) section_by_id.emplace(s.id, &s);
  auto prd_entry = [&](const item_file::PrdSection& s, json::Value via_value) {
    return json::Value(json::Object{{"id", s.id}, {"title", s.title}, {"level", std::uint64_t(s.level)},
                                    {"status", s.status}, {"via", std::move(via_value)}});
  };
  json::Array task_entries, prd_entries;
  // Sections already listed, shared by both loops below. The feature's own links go first, so a
  // section reached both ways keeps the feature's note. If the feature links S1, and its tasks T1
  // and T2 name S1 and S2, the list is S1 with the feature's note, then S2 marked as coming from
  // T2.
  std::unordered_set<std::string> listed_prd;
  for (const std::string& t : node_prd(record))
    if (auto it = section_by_id.find(t); it != section_by_id.end() && listed_prd.insert(t).second)
      prd_entries.push_back(prd_entry(*it->second, via_entry("prd:" + t)));
  for (const std::string& t : node_tasks(record)) {
    auto it = task_by_id.find(t);
    // Ids without a loaded task are left out, so this list can be shorter than the task count in
    // the tree view.
    if (it == task_by_id.end()) continue;
    const v2_tasks::Task& task = *it->second;
    task_entries.emplace_back(json::Object{{"id", task.id},
                                           {"title", task.title},
                                           {"kind", task.kind},
                                           {"status", task.status},
                                           {"assignee", task.assignee ? json::Value(*task.assignee) : json::Value()},
                                           {"prd", task.prd ? json::Value(*task.prd) : json::Value()},
                                           {"via", via_entry("task:" + t)}});
    // The section is looked up before its id is marked as listed, so an id without a section adds
    // nothing.
    if (task.prd)
      if (auto s = section_by_id.find(*task.prd); s != section_by_id.end() && listed_prd.insert(*task.prd).second)
        prd_entries.push_back(prd_entry(*s->second, json::Value(json::Object{{"by", "task"}, {"task", task.id}})));
  }
  json::Array commits;
  // `short` is the first 7 characters, or the whole text if it is shorter.
  for (const std::string& c : string_list(field(record, "commits")))
    commits.emplace_back(json::Object{{"hash", c}, {"short", c.substr(0, 7)}, {"via", via_entry("commit:" + c)}});
  // Decisions whose links name this feature or one of its tasks.
  json::Array decisions;
  // A project whose decisions cannot be loaded just shows none; the rest of the detail does not
  // depend on them.
  if (auto adr = collections::load_records(root, project_id, "adr")) {
    std::unordered_set<std::string> about_ids{std::string(feature_id)};
    for (auto& t : node_tasks(record)) about_ids.insert(std::move(t));
    for (const json::Value& d : adr->doc.records) {
      const json::Value* links = field(d, "links");
      if (!links || !links->is_array()) continue;
      // Collects which of the ids the decision names, so the reader sees whether it concerns the
      // feature or one of its tasks. With no match the decision is left out.
      json::Array about;
      for (const json::Value& l : links->as_array())
        if (const json::Value* lid = l.is_object() ? l.find("id") : nullptr; lid && lid->is_string() && about_ids.contains(lid->as_string()))
          about.emplace_back(lid->as_string());
      if (about.empty()) continue;
      decisions.emplace_back(json::Object{{"id", std::string(record_id(d))},
                                          {"title", copy_or_null_tree(d.find("title"))},
                                          {"status", copy_or_null_tree(field(d, "status"))},
                                          {"decision", copy_or_null_tree(field(d, "decision"))},
                                          {"decidedBy", copy_or_null_tree(field(d, "decidedBy"))},
                                          {"decidedAt", copy_or_null_tree(field(d, "decidedAt"))},
                                          {"about", json::Value(std::move(about))}});
    }
  }
  // The project's change history about this record, newest first.
  json::Array history;
  // Walks the log from its end and stops at 40 matching entries, not 40 entries read: with 41
  // matches the oldest one is dropped, and a feature with few changes makes it read the whole log.
  if (auto entries = changelog::read_all(root, project_id))
    for (auto it = entries->rbegin(); it != entries->rend() && history.size() < 40; ++it) {
      // Both collection and id must match, since a record of another collection may carry the same
      // id. Entries without these arguments are passed over.
      const json::Value* args = it->find("args");
      const json::Value* collection = args ? args->find("collection") : nullptr;
      const json::Value* id = args ? args->find("id") : nullptr;
      if (collection && collection->is_string() && collection->as_string() == COLLECTION && id && id->is_string() &&
          id->as_string() == feature_id)
        history.push_back(*it);
    }
  const json::Value* owners = field(record, "owners");
  // `feature` is the record as stored, while the fields beside it are worked out here. A missing
  // or null `owners` becomes an empty array, and `repo` tells only whether a repository directory
  // was found, not its path.
  return json::Value(json::Object{
      {"feature", record},
      {"kind", node_kind(record)},
      {"status", d.status.empty() ? node_status(record) : d.status},
      {"derived", d.derived},
      {"rollup", json::Value(json::Object{{"done", std::uint64_t(d.done)}, {"total", std::uint64_t(d.total)}})},
      {"breadcrumb", json::Value(std::move(breadcrumb))},
      {"children", json::Value(std::move(children))},
      {"parts", json::Value(std::move(parts))},
      {"tasks", json::Value(std::move(task_entries))},
      {"prd", json::Value(std::move(prd_entries))},
      {"commits", json::Value(std::move(commits))},
      {"decisions", json::Value(std::move(decisions))},
      {"owners", owners && !owners->is_null() ? *owners : json::Value(json::Array{})},
      {"history", json::Value(std::move(history))},
      {"repo", bool(repo)},
  });
}

}  // namespace rez::features

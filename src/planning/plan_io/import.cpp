/*
 * Makes a new plan from a JSON or CSV file sent in a request. import_plan reads the file into an
 * ImportedPlan, has import_check refuse what breaks the rules, settles the new id, and gathers
 * warnings for what is kept or left out. A dry run answers at that point. Otherwise the plan is
 * created and then filled in a fixed order: fields, views, links, items, dependencies, documents.
 * Items must come before dependencies, because renumber_items gives rows without an id their final
 * one and write_dependencies needs that mapping. A step that fails after creation has the whole
 * plan deleted.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "planning/plan_io/cells.hpp"
#include "planning/plan_io/plan_io.hpp"
#include "planning/plans/model.hpp"
#include "planning/plans/write.hpp"
#include "v2/schedule/item_rules.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/edge_writes.hpp"
#include "project/collections/load.hpp"
#include "project/collections/targets.hpp"
#include "project/collections/task_fields.hpp"
#include "project/collections/transactions.hpp"
#include "project/locks/locks.hpp"
#include "project/project/delete.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"
#include "project/collections/task_list_change.hpp"
#include "service/logs/logs.hpp"

namespace rez::plan_io {

const json::Record<ImportBody>& ImportBody::json_record() {
  static const auto r = json::record<ImportBody>(
      "ImportBody", json::field("format", &ImportBody::format), json::field("data", &ImportBody::data).defaulted(),
      json::field("content", &ImportBody::content), json::field("id", &ImportBody::id),
      json::field("title", &ImportBody::title), json::field("parentId", &ImportBody::parent_id),
      json::field("dryRun", &ImportBody::dry_run).defaulted());
  return r;
}

namespace {

// A refusal about the file itself is a 400, the default; an id already taken passes 409 and a
// write that stops halfway passes 500.
std::unexpected<IoFailure> import_refused(std::string sentence, std::uint16_t status = 400) {
  return std::unexpected(IoFailure{status, std::move(sentence)});
}

std::string import_lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for a negative char, which a UTF-8 byte can be, hence the cast to
  // unsigned first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool import_item_id_ok(std::string_view id) {
  // Generated ids such as ~row2 would fail on the tilde; import_check lets them by through
  // `generated`, as renumber_items replaces them before the list is stored.
  if (id.empty() || id.size() > 96) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// ASCII letters of either case, digits, "-" and "_", whatever the locale.
bool import_record_id_ok(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string import_text(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  // An absent key and a value that is not a string both read as empty, so callers need one test
  // for missing.
  return f && f->is_string() ? f->as_string() : std::string();
}

std::string import_joined(const std::vector<std::string>& v, std::string_view sep = ", ") {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

json::Value import_counts(const ImportedPlan& p) {
  auto n = [](std::size_t s) { return static_cast<std::uint64_t>(s); };
  return json::Object{{"items", n(p.items.size())}, {"fields", n(p.fields.size())}, {"deps", n(p.deps.size())},
                      {"links", n(p.links.size())}, {"views", n(p.views.size())},   {"docs", n(p.docs.size())}};
}

// The file as an ImportedPlan, by the body's format or by its first byte.
Io<ImportedPlan> import_read(const ImportBody& body) {
  // A named format decides first. Without one, `data` wins over `content`, and only then is the
  // content's first character looked at. Blank content counts as absent, so it gets the "nothing
  // to import" sentence and not a parse error.
  const std::string format(body.format ? text::trim(*body.format) : std::string_view());
  const bool has_content = body.content && !text::trim(*body.content).empty();
  const bool has_data = !body.data.is_null();
  const char* nothing = "nothing to import: send data (a JSON export) or content (the file's text)";
  auto json_content = [&]() -> Io<ImportedPlan> {
    // Called only where has_content holds, so the optional is set here. The marks are stripped
    // because a JSON parser need not accept a byte order mark.
    std::string_view t = *body.content;
    while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    auto v = json::parse(t);
    if (!v) return import_refused("the file is not valid JSON: " + v.error().message);
    return read_plan_file(*v);
  };
  if (!format.empty()) {
    const std::string f = import_lower(format);
    if (f == "json") {
      if (has_data) return read_plan_file(body.data);
      if (has_content) return json_content();
      return import_refused(nothing);
    }
    if (f == "csv") {
      if (has_content) return read_csv(*body.content, body.title);
      if (has_data) return import_refused("format csv reads content (the file's text), not data");
      return import_refused(nothing);
    }
    return import_refused("format '" + format + "' is not one this import reads: json or csv");
  }
  if (has_data) return read_plan_file(body.data);
  if (!has_content) return import_refused(nothing);
  std::string_view t = *body.content;
  while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  t = text::trim(t);
  // An export is a JSON object, so only an opening brace selects JSON; other text goes to the CSV
  // reader whole, since the trimmed view is just for this test.
  if (t.starts_with('{')) return json_content();
  return read_csv(*body.content, body.title);
}

const std::vector<std::string>& import_statuses() {
  static const std::vector<std::string> v{"todo", "doing", "blocked", "review", "done"};
  return v;
}

// Steps 3 to 10: everything the file must be before anything is written.
Io<void> import_check(const ImportedPlan& p, const std::vector<edges::Edge>& deps) {
  // Holds pointers into `p.items`, which stays unchanged for the whole check. It is filled
  // completely in the first pass so the parent and dependency passes can look up items that come
  // later in the file.
  std::map<std::string, const v2_tasks::Task*, std::less<>> by_id;
  for (const auto& t : p.items) {
    const std::string label = "item '" + t.title + "' (" + t.id + ")";
    if (!p.generated.contains(t.id) && !import_item_id_ok(t.id))
      return import_refused(label + ": '" + t.id + "' cannot be an item id: lowercase letters, digits, _ and -, like task_001");
    if (!by_id.emplace(t.id, &t).second) return import_refused(label + ": the id is used twice in the file");
    if (text::trim(t.title).empty()) return import_refused("item " + t.id + " has no title");
    static const std::set<std::string, std::less<>> kinds{"epic", "story", "task", "phase", "milestone"};
    if (!kinds.contains(t.kind))
      return import_refused(label + ": kind '" + t.kind + "' is not one of phase, epic, story, task, milestone");
    const auto& st = import_statuses();
    if (std::find(st.begin(), st.end(), t.status) == st.end())
      return import_refused(label + ": status '" + t.status + "' is not one of " + import_joined(st));
    if (t.priority && *t.priority != "p1" && *t.priority != "p2" && *t.priority != "p3")
      return import_refused(label + ": priority '" + *t.priority + "' is not one of p1, p2, p3");
    const auto& b = t.plan.baseline;
    for (const auto& [name, date] : {std::pair<const char*, std::optional<std::string>>{"start", t.plan.start},
                                     {"end", t.plan.end},
                                     {"baseline start", b ? b->start : std::nullopt},
                                     {"baseline end", b ? b->end : std::nullopt}})
      if (date && !schedule::is_date(*date))
        return import_refused(label + ": " + name + " '" + *date + "' is not a date, YYYY-MM-DD");
    // Cut to ten characters, YYYY-MM-DD compares as text in date order: "2026-03-09" is less than
    // "2026-03-10". Equal days pass, so an item may start and end on one day.
    if (t.plan.start && t.plan.end && t.plan.end->substr(0, 10) < t.plan.start->substr(0, 10))
      return import_refused(label + ": end " + *t.plan.end + " is before start " + *t.plan.start);
    // The finite test is needed on its own, since NaN < 0 is false and would let NaN through.
    if (t.plan.duration && (!std::isfinite(*t.plan.duration) || *t.plan.duration < 0))
      return import_refused(label + ": duration must be a number of days, 0 or more");
  }
  for (const auto& t : p.items) {
    if (!t.parent) continue;
    const std::string label = "item '" + t.title + "' (" + t.id + ")";
    auto parent = by_id.find(*t.parent);
    if (parent == by_id.end()) return import_refused(label + ": its parent " + *t.parent + " is not in the file");
    if (!collections::parent_kind_allowed(t.kind, parent->second->kind))
      return import_refused(label + ": a " + t.kind + " cannot sit under a " + parent->second->kind + " (" +
                            *t.parent + "). " + collections::parent_rule_text(t.kind, parent->second->kind));
    // Climbs from the parent with the item already in the set. For a under b under a: b is added,
    // then a is met again and refused. An item that is its own parent would fail at the first
    // insert.
    std::set<std::string, std::less<>> met{t.id};
    for (const v2_tasks::Task* at = parent->second;;) {
      if (!met.insert(at->id).second) return import_refused(label + ": its parents loop back through " + at->id);
      if (!at->parent) break;
      auto up = by_id.find(*at->parent);
      // The ancestor's own missing parent is refused on that ancestor's turn, so here the climb
      // just stops.
      if (up == by_id.end()) break;
      at = up->second;
    }
  }
  auto title_of = [&](const std::string& id) {
    auto it = by_id.find(id);
    return it == by_id.end() ? id : it->second->title;
  };
  auto item_label = [&](const std::string& id) { return "'" + title_of(id) + "' (" + id + ")"; };
  std::map<std::string, std::vector<std::string>, std::less<>> after;  // accepted: from -> to
  // The project is part of the key, so waiting on t1 here and on t1 in another project are two
  // different dependencies.
  std::set<std::tuple<std::string, std::string, std::optional<std::string>>> seen;
  for (const auto& d : deps) {
    const std::string who = item_label(d.from);
    if (!by_id.contains(d.from))
      return import_refused("a dependency waits with " + d.from + " on " + d.to + ", and " + d.from +
                            " is not in the file");
    if (!d.to_project) {
      if (!by_id.contains(d.to)) return import_refused(who + " waits on " + d.to + ", which is not in the file");
      if (d.from == d.to) return import_refused(who + " waits on itself");
      // A path from `to` back to `from` over what is accepted closes a loop.
      std::vector<std::string> path{d.to};
      std::set<std::string, std::less<>> visited{d.to};
      // Depth-first search over the dependencies accepted so far. With t1 waiting on t2 and t2 on
      // t3, a new one from t3 to t1 starts at t1, goes through t2 and arrives at t3, so `path`
      // names the loop. Each is tested before it is added, so the accepted set stays free of
      // loops.
      std::function<bool(const std::string&)> walk = [&](const std::string& at) {
        if (at == d.from) return true;
        // The lookup may add an empty entry while outer calls still hold a reference to theirs;
        // std::map keeps such references valid, which a container that moves its elements would
        // not.
        for (const auto& n : after[at]) {
          if (!visited.insert(n).second) continue;
          path.push_back(n);
          if (walk(n)) return true;
          path.pop_back();
        }
        return false;
      };
      if (walk(d.to)) {
        std::vector<std::string> loop{item_label(d.from)};
        for (const auto& id : path) loop.push_back(item_label(id));
        return import_refused("that dependency would close a cycle: " + import_joined(loop, " \u2192 ") +
                              " \u2014 a plan's dependencies must not loop");
      }
    } else {
      // A dependency on another project is checked for form alone, as that project's items are not
      // in the file; import_plan later looks whether the project exists.
      if (auto ok = project::validate_id(*d.to_project); !ok)
        return import_refused(who + " waits on an item of project '" + *d.to_project + "': " + ok.error().message);
      if (!import_item_id_ok(d.to))
        return import_refused(who + " waits on '" + d.to + "' in project " + *d.to_project +
                              ": that cannot be an item id");
    }
    if (!seen.emplace(d.from, d.to, d.to_project).second)
      return import_refused(who + " waits on " + d.to + " twice: a plan holds one dependency per pair");
    // Only dependencies inside the plan join the graph; an id from another project could equal one
    // here and show a loop that is not there.
    if (!d.to_project) after[d.from].push_back(d.to);
  }
  for (const auto& [list, word] : {std::pair{&p.fields, "field"}, std::pair{&p.views, "saved view"},
                                   std::pair{&p.links, "project link"}}) {
    // A fresh set for each list: a field and a view may share an id, two fields may not.
    std::set<std::string, std::less<>> ids;
    for (const auto& r : *list) {
      const std::string id = import_text(r, "id"), title = import_text(r, "title");
      if (!import_record_id_ok(id))
        return import_refused(std::string(word) + " '" + title + "': '" + id + "' cannot be its id");
      if (!ids.insert(id).second)
        return import_refused(std::string(word) + " '" + title + "': the id " + id + " is used twice in the file");
    }
  }
  for (const auto& r : p.fields) {
    const auto def = schedule::field_def_from_record(r);
    if (text::trim(def.title).empty()) return import_refused("field " + def.id + " has no name");
    const auto types = schedule::field_types();
    if (std::find(types.begin(), types.end(), def.type) == types.end()) {
      std::vector<std::string> names(types.begin(), types.end());
      return import_refused("field '" + def.title + "' (" + def.id + "): type '" + def.type + "' is not one of " +
                            import_joined(names));
    }
  }
  for (const auto& r : p.views) {
    const json::Value* f = r.find("fields");
    std::string kind = f ? import_text(*f, "kind") : std::string();
    if (kind.empty()) kind = "list";
    static const std::vector<std::string> kinds{"list", "board", "table", "gantt", "roadmap", "calendar"};
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
      return import_refused("saved view '" + import_text(r, "title") + "': kind '" + kind + "' is not one of " +
                            import_joined(kinds));
  }
  for (const auto& r : p.links) {
    const json::Value* f = r.find("fields");
    if (!f || import_text(*f, "project").empty())
      return import_refused("project link " + import_text(r, "id") + " names no project");
  }
  // Two dots refuse the path wherever they stand, so "a..b.md" is refused as well as "../b.md"; a
  // colon in second place catches a drive letter such as C:.
  for (const auto& d : p.docs)
    if (d.path.empty() || d.path.find("..") != std::string::npos || d.path.starts_with('/') ||
        d.path.starts_with('\\') || (d.path.size() > 1 && d.path[1] == ':'))
      return import_refused("document '" + d.path + "' must have a path inside the plan");
  return {};
}

// The value warnings and the required fields (step 11).
std::vector<std::string> import_value_warnings(const ImportedPlan& p) {
  // Values that do not fit are reported and kept, so an import loses no data over them; the caller
  // gets one sentence per finding.
  const auto defs = schedule::field_defs_from_records(p.fields);
  std::vector<std::string> out;
  for (const auto& t : p.items) {
    for (const auto& [k, v] : t.plan.fields) {
      auto def = std::find_if(defs.begin(), defs.end(), [&](const schedule::PlanFieldDef& d) { return d.id == k; });
      if (def == defs.end()) {
        out.push_back("item " + t.id + ": a value for field " + k + ", which the file does not define: kept, and no view shows it");
        continue;
      }
      if (auto ok = schedule::check_field_value(*def, v); !ok)
        out.push_back("item " + t.id + ": " + ok.error().text + ": kept as it is");
    }
    // The kinds epic, story and task are held to required fields; a phase or milestone without
    // them gives no warning.
    if (t.kind == "story" || t.kind == "epic" || t.kind == "task")
      for (const auto& d : defs)
        if (d.required && !t.plan.fields.find(d.id)) out.push_back("item " + t.id + ": required field '" + d.title + "' is empty");
  }
  return out;
}

}  // namespace

// Puts the file's items in the list and gives those with generated ids a real one. The returned
// map, from generated to new id, is what write_dependencies needs to follow the change.
Result<std::map<std::string, std::string>> renumber_items(tasks::TaskList& list, const fs::path& root,
                                                          std::string_view plan_id,
                                                          const std::vector<v2_tasks::Task>& items,
                                                          const std::set<std::string, std::less<>>& generated) {
  std::uint64_t top = 0;
  for (const auto& t : items)
    if (auto k = id_number(t.id); k && !generated.contains(t.id)) top = std::max(top, *k);
  // Numbers already used in the file count toward `next`: with task_007 in the file it is at least
  // 7 before next_task_id is asked. It is never lowered here.
  list.next = std::max(list.next, top);
  // The items go in before numbering, because next_task_id is handed this list.
  list.tasks = items;
  std::map<std::string, std::string> renamed;
  for (auto& t : list.tasks) {
    if (!generated.contains(t.id)) continue;
    auto fresh = tasks::next_task_id(list, root, plan_id);
    if (!fresh) return fail(fresh.error());
    renamed.emplace(t.id, *fresh);
    t.id = *fresh;
  }
  // A second pass, since a child may stand before its parent and the parent's new id is known only
  // once the first pass is done.
  for (auto& t : list.tasks)
    if (t.parent)
      if (auto it = renamed.find(*t.parent); it != renamed.end()) t.parent = it->second;
  return renamed;
}

// The lock is held until return, so no other holder of it can write between the test for an empty
// list and the replacing write.
Status write_dependencies(const fs::path& root, std::string_view plan_id, std::vector<edges::Edge> deps,
                          const std::map<std::string, std::string>& renamed) {
  auto lock = locks::write_lock_waiting(root, plan_id, "outline_edges");
  // A wait that runs out writes nothing: the step fails.
  if (lock.refused()) return fail(lock.refusal());
  auto loaded = collections::load_edges(root, plan_id);
  if (!loaded) return fail(loaded.error());
  // The list is replaced whole, so only a plan that holds none yet.
  if (!loaded->doc.edges.empty())
    return fail("plan '" + std::string(plan_id) + "' already holds dependencies: only a plan just made takes a file's");
  // Starts from the highest number in the file: with edge_12 present, the first dependency without
  // an id becomes edge_13. The final number goes to replace_edges with the list.
  std::uint64_t n = 0;
  for (const auto& d : deps)
    if (auto k = id_number(d.id)) n = std::max(n, *k);
  // A file's dependencies keep their ids as they are, spaces and all; only
  // one without an id is numbered, after the highest number.
  for (auto& d : deps) {
    if (auto it = renamed.find(d.from); it != renamed.end()) d.from = it->second;
    // An item of this plan that was renumbered is waited on under its new id.
    if (!d.to_project)
      if (auto it = renamed.find(d.to); it != renamed.end()) d.to = it->second;
    if (d.id.empty()) d.id = "edge_" + std::to_string(++n);
    d.type = "depends_on";
  }
  if (auto ok = collections::replace_edges(root, plan_id, deps, n); !ok) return fail(ok.error().message);
  return {};
}

Io<json::Value> import_plan(const fs::path& root, const ImportBody& body, bool agent) {
  auto read = import_read(body);
  if (!read) return std::unexpected(read.error());
  ImportedPlan& p = *read;
  // 2. The title.
  if (body.title && !text::trim(*body.title).empty()) p.title = std::string(text::trim(*body.title));
  if (text::trim(p.title).empty())
    return import_refused("title is required: a CSV does not hold the plan's name, so say what the new plan is called");
  // 3-10. Checks; a dependency into the file's own plan is inside it.
  for (auto& d : p.deps)
    if (d.to_project && p.plan_id && *d.to_project == *p.plan_id) d.to_project.reset();
  // Runs after a dependency naming the file's own plan has lost its project, so it is held to the
  // in-file and loop rules like the rest.
  if (auto ok = import_check(p, p.deps); !ok) return std::unexpected(ok.error());
  // 11. Warnings on values.
  std::vector<std::string> warnings = import_value_warnings(p);
  // 12. The new plan's id.
  std::string id;
  // A lookup that fails is a refusal, not a "no"; otherwise a project that could not be looked up
  // might be taken for a free id.
  auto exists = [&](const std::string& pid) -> Io<bool> {
    auto there = project::exists(root, pid);
    if (!there) return import_refused(there.error().message);
    return *there;
  };
  // An id asked for by the caller is binding: when it is taken, the import refuses with 409 and
  // picks no other, unlike the file's own id below.
  if (body.id && !text::trim(*body.id).empty()) {
    id = std::string(text::trim(*body.id));
    if (auto ok = project::validate_id(id); !ok) return import_refused(ok.error().message);
    auto there = exists(id);
    if (!there) return std::unexpected(there.error());
    if (*there)
      return import_refused("a project '" + id +
                                "' already exists: an import makes a new plan, so choose another id, or leave id out "
                                "and one is made",
                            409);
  } else if (p.plan_id && project::validate_id(*p.plan_id) && *p.plan_id != "import") {
    auto there = exists(*p.plan_id);
    if (!there) return std::unexpected(there.error());
    if (!*there) id = *p.plan_id;
  }
  // Reached when the caller gave no id and the file's is absent, not valid, already taken or the
  // word "import". Importing a file while its plan still exists therefore gets an id made from the
  // title.
  if (id.empty()) {
    auto made = plans::id_from_title(root, p.title);
    if (!made) return import_refused(made.error().message);
    id = *made;
  }
  // 13. What does not travel.
  for (auto& t : p.items) {
    if (t.step_id || t.prd || t.block_id || t.external_ref) {
      t.step_id.reset();
      t.prd.reset();
      t.block_id.reset();
      t.external_ref.reset();
      warnings.push_back("item " + t.id + ": its ties to the old plan's steps, PRD or an outside tool are not carried");
    }
    if (agent && t.review) {
      t.review.reset();
      warnings.push_back("item " + t.id + ": its code reviews are not carried: an agent's file cannot bring them");
    }
    // A link into another project must find its target there, as a
    // record's write checks it; one that does not is left out. A link into
    // the plan itself travels with it unchecked.
    std::vector<project::Link> kept;
    for (auto& l : t.links) {
      // With no plan id in the file, no link can be known as internal, so each one naming a
      // project is checked.
      if (l.project_id && (!p.plan_id || *l.project_id != *p.plan_id)) {
        auto ok = collections::check_link(root, id, std::nullopt, l);
        // A BadRequest means the link itself was turned down, and only that link is dropped.
        // Another kind of error stops the import with its own mapped status.
        if (!ok && ok.error().kind != api::RecordError::Kind::BadRequest) {
          const api::ApiError e = api::store_error_response(std::move(ok.error()));
          return import_refused(e.message, e.status);
        }
        if (!ok) {
          warnings.push_back("item " + t.id + ": a link was left out: " + ok.error().text);
          continue;
        }
      }
      kept.push_back(std::move(l));
    }
    t.links = std::move(kept);
  }
  // 14. Dependencies into other projects.
  for (const auto& d : p.deps) {
    if (!d.to_project) continue;
    // The new id was not known when import_check ran, so such a dependency passed as one into
    // another project, without the in-file and loop tests. It is refused here instead of being
    // written unchecked.
    if (*d.to_project == id)
      return import_refused(d.from + " waits on " + d.to + " in project '" + *d.to_project +
                            "', which is the plan being made: leave toProject out for an item of this plan");
    auto there = exists(*d.to_project);
    if (!there) return std::unexpected(there.error());
    if (!*there)
      warnings.push_back("item " + d.from + ": it waits on " + d.to + " in project '" + *d.to_project +
                         "', which is not on this machine: kept, and Schedule does not follow it");
  }
  // 15. The parent.
  std::optional<std::string> parent;
  if (body.parent_id && !text::trim(*body.parent_id).empty()) parent = std::string(text::trim(*body.parent_id));
  // 16. What happens to the projects made from the plan.
  json::Value links_report;
  if (const std::size_t n = p.links.size(); n > 0) {
    std::size_t m = 0;
    for (const auto& r : p.links) {
      const json::Value* f = r.find("fields");
      const std::string project = f ? import_text(*f, "project") : std::string();
      auto meta = project::get_meta(root, project);
      // A project follows this plan when its meta names both the new plan's id and this link's id.
      // A project whose meta cannot be read counts as not following. With three links and two
      // matches, m is 2 and n is 3, which selects the "of those projects" sentence.
      if (meta && meta->plan && meta->plan->plan_id == id && meta->plan->link_id == import_text(r, "id")) ++m;
    }
    const std::string ns = std::to_string(n);
    if (m == n)
      links_report = n == 1 ? std::string("1 project link comes back, and that project follows this plan again")
                            : ns + " project links come back, and those projects follow this plan again";
    else if (m > 0)
      links_report = ns + " project links come back: " + std::to_string(m) +
                     " of those projects follow this plan again, the others follow another plan or are not on this "
                     "machine";
    else if (p.plan_id && *p.plan_id == id)
      links_report = n == 1 ? std::string("1 project link is kept as a record: that project is not on this machine")
                            : ns + " project links are kept as a record: those projects are not on this machine";
    else {
      const std::string from = p.plan_id ? "'" + *p.plan_id + "'" : std::string("the plan they were made from");
      links_report = n == 1 ? "1 project link is kept as a record: that project still follows " + from
                            : ns + " project links are kept as a record: those projects still follow " + from;
    }
  }
  json::Array warning_list;
  for (auto& w : warnings) warning_list.emplace_back(std::move(w));
  // 17-18. A dry run answers here.
  if (body.dry_run) {
    json::Value copy_of;
    // Set only when the file's plan still exists under a different id from the new one; a restore
    // to its own id leaves it null.
    if (p.plan_id && *p.plan_id != id) {
      auto there = exists(*p.plan_id);
      if (!there) return std::unexpected(there.error());
      if (*there) copy_of = *p.plan_id;
    }
    return json::Value(json::Object{{"dryRun", true},
                                    {"id", id},
                                    {"title", p.title},
                                    {"would", import_counts(p)},
                                    {"warnings", std::move(warning_list)},
                                    {"links", std::move(links_report)},
                                    {"copyOf", std::move(copy_of)},
                                    {"next", "call again without dryRun to make the plan"}});
  }
  // 19. Making it.
  plans::CreateBody create{p.title, id, p.description, parent};
  // A failure here passes on create_plan's status without calling `stopped`, which would delete a
  // plan this call has not made.
  if (auto made = plans::create_plan(root, create); !made) return import_refused(made.error().message, made.error().status);
  std::string step;
  // Reads `step` by reference, so each step must set the name before its first write. If the
  // delete fails too, the answer names the plan left behind so that the caller can remove it.
  auto stopped = [&](const std::string& why) -> std::unexpected<IoFailure> {
    auto gone = project::delete_project(root, id);
    const std::string back = gone ? std::string("the new plan was taken away again")
                                  : "the new plan '" + id + "' could not be taken away (" + gone.error().message +
                                        "): delete it";
    return import_refused("the import stopped at the " + step + " step: " + why + ". " + back + ", and nothing else changed",
                          500);
  };
  for (const auto& [name, list, collection] :
       {std::tuple{"fields", &p.fields, "plan_fields"}, std::tuple{"views", &p.views, "plan_views"},
        std::tuple{"links", &p.links, "plan_links"}}) {
    step = name;
    if (list->empty()) continue;
    if (auto ok = records::replace_records(root, id, collection, *list); !ok) return stopped(ok.error().text);
  }
  step = "items";
  std::map<std::string, std::string> renamed;
  {
    auto done = tasks::change_raw(root, id, [&](tasks::TaskList& list) -> Result<bool, std::string> {
      auto r = renumber_items(list, root, id, p.items, p.generated);
      if (!r) return std::unexpected(r.error().message);
      // Kept outside the callback because the dependencies written next still name the generated
      // ids.
      renamed = std::move(*r);
      return true;
    });
    if (!done) return stopped(done.error());
    collections::note_project_write(root, id, "tasks");
  }
  if (!p.deps.empty()) {
    step = "dependencies";
    for (auto& d : p.deps)
      if (d.to_project == id) d.to_project.reset();
    if (auto ok = write_dependencies(root, id, p.deps, renamed); !ok) return stopped(ok.error().message);
  }
  step = "documents";
  // A document that cannot be written takes the plan away like the other steps, so a finished
  // import holds every one of them.
  for (const auto& d : p.docs)
    if (auto ok = project::write_artifact(root, id, d.path, d.text); !ok) return stopped(ok.error().message);
  // The plan is complete at this point, so a changelog that cannot be written is logged and does
  // not undo the import.
  if (auto ok = changelog::append(root, id, "plan_import",
                                  json::Object{{"imported", import_counts(p)},
                                               {"from", body.format ? *body.format : std::string("file")}});
      !ok)
    logs::warn("plan-import", "the changelog of plan '" + id + "' could not be written: " + ok.error().message);
  return json::Value(json::Object{{"dryRun", false},
                                  {"id", id},
                                  {"title", p.title},
                                  {"imported", import_counts(p)},
                                  {"warnings", std::move(warning_list)},
                                  {"links", std::move(links_report)},
                                  {"next", "read it with rez_plan_get, or open it from Planning in the left rail"}});
}

}  // namespace rez::plan_io

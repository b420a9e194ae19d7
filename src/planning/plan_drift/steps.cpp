/*
 * Turns changes of a plan into tasks of the project that follows it, and stores how far that
 * project has acknowledged the plan. Both entry points start from load_context, which gives the
 * plan and the link record between the two. tasks_from_change checks every entry against the plan,
 * the link and the tasks already spawned, and only then writes; it leaves the acknowledgement
 * alone. ack comes last: it takes the rev of an earlier drift reading, makes sure the plan has not
 * moved since, and stores the new revision and state on the plan's link record.
 */
#include "planning/plan_drift/steps.hpp"

#include <map>
#include <mutex>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "planning/plan_copies/copies.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/doc_store.hpp"
#include "project/collections/load.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/artifacts.hpp"
#include "v2/collections/collections.hpp"

namespace rez::plan_drift {

namespace {

using api::RecordError;

// BadRequest marks input the caller can correct, while steps_text_error below marks a failed read
// or write. The write loop of tasks_from_change relies on this kind to decide whether to name the
// entry at fault.
std::unexpected<RecordError> refuse_steps(std::string text) {
  return std::unexpected(RecordError{RecordError::Kind::BadRequest, std::move(text), {}});
}
std::unexpected<RecordError> steps_text_error(std::string text) {
  return std::unexpected(RecordError{RecordError::Kind::Store, std::move(text), {}});
}

bool has_non_blank(const std::optional<std::string>& s) { return s && !text::trim(*s).empty(); }

// One lock per project: two task calls of one project never both make a
// task from one item.
std::mutex& project_tasks_lock(std::string_view project_id) {
  // The guard covers only the lookup; the caller locks the returned mutex after it is released, so
  // a long call for one project does not hold up the others. Entries are never erased, which keeps
  // the returned reference valid for the life of the process.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard<std::mutex> g(guard);
  auto it = locks.find(project_id);
  if (it == locks.end()) it = locks.emplace(std::string(project_id), std::make_unique<std::mutex>()).first;
  return *it->second;
}

// One checked entry, ready to write. If task is set, only patch is used; otherwise title, body and
// fields describe the task to create. index keeps the entry's place in the request for error texts
// and results.
struct Planned {
  std::size_t index = 0;
  json::Value from;                // the source echo
  std::optional<std::string> task;  // a change of this task, else a creation
  json::Object patch;               // a change: {title?, body?, fields}
  std::string title;                // a creation
  std::string body;
  json::Object fields;
};

// Optional members that are not set are left out rather than written as null. A task's links are
// rewritten as a whole list, so a member omitted here would be lost from links that were to be
// kept.
json::Value link_json(const project::Link& l) {
  json::Object o{{"rel", l.rel}, {"id", l.id}};
  if (l.project_id) o.push_back("projectId", *l.project_id);
  if (l.kind) o.push_back("kind", *l.kind);
  if (l.path) o.push_back("path", *l.path);
  if (l.rev) o.push_back("rev", *l.rev);
  return json::Value(std::move(o));
}

}  // namespace

const json::Record<FromRef>& FromRef::json_record() {
  static const auto r = json::record<FromRef>("FromRef", json::field("item", &FromRef::item),
                                              json::field("doc", &FromRef::doc))
                              .deny_unknown();
  return r;
}

// The JSON key is "new", a reserved word in C++, hence the member is_new.
const json::Record<ChangeTask>& ChangeTask::json_record() {
  static const auto r = json::record<ChangeTask>(
      "ChangeTask", json::field("title", &ChangeTask::title), json::field("body", &ChangeTask::body),
      json::field("kind", &ChangeTask::kind), json::field("status", &ChangeTask::status),
      json::field("priority", &ChangeTask::priority), json::field("estimate", &ChangeTask::estimate),
      json::field("labels", &ChangeTask::labels), json::field("assignee", &ChangeTask::assignee),
      json::field("from", &ChangeTask::from), json::field("task", &ChangeTask::task),
      json::field("new", &ChangeTask::is_new).defaulted())
                              .deny_unknown();
  return r;
}

const json::Record<TasksBody>& TasksBody::json_record() {
  static const auto r = json::record<TasksBody>("TasksBody", json::field("tasks", &TasksBody::tasks));
  return r;
}

// rev is taken as a raw JSON value, so that ack itself can refuse a wrong type with a sentence
// showing the expected form.
const json::Record<AckBody>& AckBody::json_record() {
  static const auto r = json::record<AckBody>("AckBody", json::field("rev", &AckBody::rev));
  return r;
}

// Works in two passes: the first checks all entries and builds a Planned for each, the second
// writes them in order. A refusal in the first pass therefore leaves the project untouched.
Read<json::Value> tasks_from_change(const fs::path& root, std::string_view project_id, const TasksBody& body) {
  auto cx = load_context(root, project_id);
  if (!cx) return std::unexpected(cx.error());
  const std::string pid(project_id);
  const std::string& plan = cx->plan_id;
  const std::size_t n = body.tasks.size();
  if (n < 1 || n > 20)
    return refuse_steps("tasks takes 1 to 20 entries, got " + std::to_string(n) +
                        ": split a bigger change over several calls");
  // Held from before the spawned index is read until the last write. Two calls that both saw no
  // task for an item would otherwise each create one.
  std::lock_guard<std::mutex> one_call(project_tasks_lock(project_id));
  auto items = load_items(root, plan);
  if (!items) return std::unexpected(items.error());
  const auto followed = followed_items(*items, cx->link.items);
  auto acked = acked_state(root, plan, cx->link.id);
  if (!acked) return std::unexpected(acked.error());
  // The ids in the last acknowledged state serve only to tell an item that has left the followed
  // part from one that was never in it.
  std::set<std::string, std::less<>> acked_items;
  if (*acked)
    if (const json::Value* a = (*acked)->find("items"); a && a->is_object())
      for (const auto& [k, _] : a->as_object()) acked_items.insert(k);
  // Read once, before anything is written, so entries of this call do not see the tasks made by
  // one another.
  auto index = spawned_index(root, pid, plan);
  if (!index) return std::unexpected(index.error());

  std::vector<Planned> planned;
  std::set<std::string, std::less<>> plain_keys;
  for (std::size_t i = 0; i < n; ++i) {
    const ChangeTask& e = body.tasks[i];
    auto refuse = [&](const std::string& why) { return refuse_steps("tasks[" + std::to_string(i) + "]: " + why); };
    Planned p;
    p.index = i;
    // Equal has_value results mean both or neither were given, and either way the entry has no
    // single source.
    if (e.from.item.has_value() == e.from.doc.has_value())
      return refuse("from takes exactly one of item (a plan item's id) or doc (a plan document's path)");
    project::Link link;
    link.rel = "spawnedFrom";
    link.project_id = plan;
    std::string key;
    const v2_tasks::Task* plan_item = nullptr;
    std::string provenance;
    if (e.from.item) {
      const std::string& item = *e.from.item;
      // An item outside the followed part gets through in one case only: it was in the
      // acknowledged state and the entry names the task to change. That lets a task be adjusted
      // after its source was removed, but not created from it.
      if (!followed.contains(item)) {
        const bool was_acked = acked_items.contains(item);
        const std::string reason =
            was_acked ? "it was removed from the part of the plan this project follows: change the task spawned from "
                        "it (pass task) rather than make a new one"
            : items->contains(item) ? "it is in the plan but not under the items this project was made from: convert "
                                      "again to take it"
                                    : "there is no such item in the plan: rez_plan_drift lists the ids";
        if (!(e.task && was_acked)) return refuse("item '" + item + "' of plan '" + plan + "': " + reason);
      }
      link.id = item;
      key = item;
      p.from = json::Value(json::Object{{"item", item}});
      // Null when the item is no longer in the plan. This later decides whether the task's links
      // are rewritten.
      plan_item = items->find(item);
      provenance = "item " + item + ".";
    } else {
      const std::string& path = *e.from.doc;
      if (std::find(cx->link.docs.begin(), cx->link.docs.end(), path) == cx->link.docs.end())
        return refuse("document '" + path + "' is not one this project was given from plan '" + plan + "' (" +
                      (cx->link.docs.empty() ? std::string("none") : text::join(cx->link.docs)) +
                      "): convert again to copy it");
      // Unlike a removed item, a document that cannot be read is refused even when a task is
      // named, since the link needs the rev of its present text.
      auto text = project::read_artifact(root, plan, path);
      if (!text) return refuse("document '" + path + "' is no longer in plan '" + plan + "'");
      const std::string rev = plan_copies::text_rev(*text);
      // The link carries the source key as its id, so the spawned index and
      // a later rebuild find it.
      link.id = "doc:" + path;
      link.kind = "doc";
      link.path = path;
      link.rev = rev;
      key = link.id;
      p.from = json::Value(json::Object{{"doc", path}, {"rev", rev}});
      provenance = "document " + path + " at " + rev + ".";
    }
    if (e.kind && *e.kind != "task" && *e.kind != "epic" && *e.kind != "story")
      return refuse("kind '" + *e.kind + "': a development task is a task, story or epic");
    if (e.priority && *e.priority != "p1" && *e.priority != "p2" && *e.priority != "p3")
      return refuse("priority '" + *e.priority + "' is not one of p1, p2, p3");
    // A JSON null skips the number check and is passed on in the fields as it is.
    if (e.estimate && !e.estimate->is_null()) {
      double d = 0;
      if (!e.estimate->is_number() || !e.estimate->get_f64(d) || d < 0)
        return refuse("estimate is a number of days, 0 or more");
    }
    // The insert runs only for item entries with neither task nor new, so only these count as
    // repeats. With two plain entries from task_002, the second is refused as tasks[1]; documents
    // may appear several times, as one document can give many tasks.
    if (e.from.item && !e.task && !e.is_new && !plain_keys.insert(key).second)
      return refuse("item '" + key +
                    "' has an entry before this one: pass new: true to make a second task from it, or task to say "
                    "which task to change");
    static constexpr std::string_view kStatuses[] = {"todo", "doing", "blocked", "review", "done"};
    if (e.status && std::find(std::begin(kStatuses), std::end(kStatuses), *e.status) == std::end(kStatuses))
      return refuse("status '" + *e.status + "' is not one of todo, doing, blocked, review, done");
    const json::Value* spawned = index->find(key);
    // A named empty array gives the reference below something to bind to when the source has no
    // spawned tasks.
    const json::Array none;
    const json::Array& list = spawned && spawned->is_array() ? spawned->as_array() : none;
    auto missing_task = [&](const std::string& id) {
      return refuse("project '" + pid + "' has no task '" + id + "' to change");
    };
    // Chooses between change and creation. A named task is changed whatever it was spawned from, a
    // plain item changes its one spawned task, and several spawned tasks are refused as ambiguous.
    // Whatever leaves p.task empty becomes a creation.
    if (e.task) {
      auto t = collections::find_task(root, pid, *e.task);
      if (!t) return steps_text_error(t.error());
      if (!*t) return missing_task(*e.task);
      p.task = *e.task;
    } else if (e.from.item && !e.is_new) {
      if (list.size() == 1) {
        p.task = list[0].find("id")->as_string();
      } else if (list.size() > 1) {
        std::vector<std::string> ids;
        for (const auto& s : list) ids.push_back(s.find("id")->as_string());
        return refuse("item '" + key + "' has " + std::to_string(list.size()) + " tasks spawned from it (" +
                      text::join(ids) + "): pass task to say which to change, or new: true for another");
      }
    } else if (e.title) {
      // Reached by documents and by items with new: true. A task spawned from the same source with
      // the same title and rev is changed instead, so repeating a call does not double its tasks.
      // An item's link has no rev, so null is wanted there; a document whose text has changed has
      // another rev and gives a new task.
      const json::Value want_rev = link.rev ? json::Value(*link.rev) : json::Value();
      for (const auto& s : list)
        if (const json::Value* t = s.find("title"); t && t->is_string() && t->as_string() == *e.title &&
                                                    *s.find("rev") == want_rev) {
          p.task = s.find("id")->as_string();
          break;
        }
    }
    json::Object fields;
    if (e.kind) fields.push_back("kind", *e.kind);
    if (e.status) fields.push_back("status", *e.status);
    if (e.priority) fields.push_back("priority", *e.priority);
    if (e.estimate) fields.push_back("estimate", *e.estimate);
    if (e.labels) {
      json::Array labels;
      for (const auto& l : *e.labels) labels.push_back(l);
      fields.push_back("labels", std::move(labels));
    }
    if (e.assignee) fields.push_back("assignee", *e.assignee);
    if (p.task) {
      // Looked up even when the task was named, because the current links are needed, and because
      // a task taken from the index has not been checked yet.
      auto t = collections::find_task(root, pid, *p.task);
      if (!t) return steps_text_error(t.error());
      if (!*t) return missing_task(*p.task);
      // An item that has left the plan keeps the task's links as they are.
      if (plan_item || e.from.doc) {
        // The list is rebuilt with the old link to this source dropped and the fresh one appended,
        // so a document's link moves to the new rev instead of appearing twice. Links with another
        // rel, plan or source are kept.
        json::Array links;
        for (const auto& l : (*t)->task.links)
          if (!(l.rel == "spawnedFrom" && l.project_id && *l.project_id == plan && l.id == key))
            links.push_back(link_json(l));
        links.push_back(link_json(link));
        fields.push_back("links", std::move(links));
      }
      // A blank title is dropped, so it cannot wipe the task's own; an empty body is sent, as it
      // may be meant to clear the text.
      if (has_non_blank(e.title)) p.patch.push_back("title", *e.title);
      if (e.body) p.patch.push_back("body", *e.body);
      p.patch.push_back("fields", std::move(fields));
    } else {
      // Only an item has a title to fall back on; a document entry must bring its own.
      if (has_non_blank(e.title)) {
        p.title = *e.title;
      } else if (plan_item) {
        p.title = plan_item->title;
      } else {
        return refuse("a new task needs a title");
      }
      if (!fields.contains("kind")) fields.push_back("kind", "task");
      if (!fields.contains("status")) fields.push_back("status", "todo");
      fields.push_back("links", json::Array{link_json(link)});
      p.fields = std::move(fields);
      // The source sentence goes after the caller's text and a blank line, or stands alone. For
      // item task_002 of plan-a, titled Plan A, it reads: From a change of the plan “Plan A”
      // (plan-a): item task_002.
      if (e.body) p.body = *e.body + "\n\n";
      p.body += "From a change of the plan \xE2\x80\x9C" + cx->plan_title + "\xE2\x80\x9D (" + plan + "): " + provenance;
    }
    planned.push_back(std::move(p));
  }

  json::Array results;
  std::uint64_t created = 0, changed = 0;
  for (auto& p : planned) {
    collections::Wrote<json::Value> wrote =
        p.task ? collections::patch(root, pid, "tasks", *p.task, p.patch, nullptr)
               : collections::create(root, pid, "tasks",
                                     json::Object{{"title", p.title}, {"body", p.body}, {"fields", p.fields}});
    // The first failed write ends the call, and nothing is rolled back. If tasks[2] fails, entries
    // 0 and 1 stay written, and the changelog entry below is not appended.
    if (!wrote) {
      if (wrote.error().kind == RecordError::Kind::BadRequest)
        return refuse_steps("tasks[" + std::to_string(p.index) + "]: " + wrote.error().text +
                            " (the entries before it were written; their results are in the project's tasks)");
      return std::unexpected(wrote.error());
    }
    // The answer may wrap the record under "record" or be the record itself; both forms are read.
    const json::Value* rec = wrote->find("record");
    if (!rec) rec = &*wrote;
    const json::Value* id = rec->find("id");
    const json::Value* title = rec->find("title");
    (p.task ? changed : created) += 1;
    results.push_back(json::Object{{"index", static_cast<std::uint64_t>(p.index)},
                                   {"action", p.task ? "changed" : "created"},
                                   {"id", id ? *id : json::Value()},
                                   {"title", title ? *title : json::Value()},
                                   {"from", p.from}});
  }
  if (auto ok = changelog::append(root, pid, "plan_tasks_from_change",
                                  json::Object{{"plan", plan}, {"created", created}, {"changed", changed}});
      !ok)
    return steps_text_error(ok.error().message);
  return json::Value(json::Object{{"plan", plan},
                                  {"tasks", std::move(results)},
                                  {"created", created},
                                  {"changed", changed},
                                  {"next", "when every change is covered, rez_plan_ack {rev} with the rev rez_plan_drift answered"}});
}

namespace {

std::string changed_again(const std::string& plan, const ChangesSince& c) {
  return "plan '" + plan + "' changed again after your read (" + std::to_string(c.count) + " change" +
         (c.count == 1 ? "" : "s") + " since, the first '" + c.first_tool +
         "'): read rez_plan_drift again and acknowledge the rev it answers, so nothing you have not seen is "
         "acknowledged";
}

// The link record's acknowledged revision and state. The plan's own
// changelog is left as it is: acknowledging is the follower's step, not a
// change of the plan.
Read<void> store_ack(const fs::path& root, const std::string& plan, const std::string& link_id, const std::string& rev,
                     json::Object state) {
  auto load = [](const fs::path& r, std::string_view id) { return collections::load_records(r, id, "plan_links"); };
  auto save = [](const fs::path& r, std::string_view id, const collections::DeclaredDoc& doc, bool from_store) {
    return records::save_records(r, id, "plan_links", doc, from_store);
  };
  auto wrote = collections::doc_store::locked_write<collections::DeclaredDoc, bool>(
      root, plan, "plan_links", "records/plan_links", load, save,
      [&](collections::DeclaredDoc& doc, bool) -> Read<bool> {
        // Finds the link by id and replaces two of its fields, keeping the others through the
        // copy. state is moved from at the first match, which is why the loop has to return right
        // there.
        for (auto& r : doc.records) {
          const json::Value* id = r.find("id");
          if (!id || !id->is_string() || id->as_string() != link_id || !r.is_object()) continue;
          json::Object fields;
          if (const json::Value* f = r.find("fields"); f && f->is_object()) fields = f->as_object();
          fields.set("ackedRev", rev);
          fields.set("ackedState", json::Value(std::move(state)));
          r.as_object().set("fields", json::Value(std::move(fields)));
          r.as_object().set("updatedAt", collections::now_rfc3339_micros());
          return true;
        }
        return std::unexpected(RecordError{RecordError::Kind::NotFound,
                                           "plan '" + plan + "' no longer has the link '" + link_id +
                                               "' this project names: convert again to link it",
                                           {}});
      });
  if (!wrote) return std::unexpected(wrote.error());
  return {};
}

}  // namespace

// Accepts a rev only if the plan has not changed since it was answered and its hash still matches
// what the drift comes to now. What is stored is the changelog count read here, not the caller's
// number.
Read<json::Value> ack(const fs::path& root, std::string_view project_id, const AckBody& body) {
  auto cx = load_context(root, project_id);
  if (!cx) return std::unexpected(cx.error());
  const std::string pid(project_id);
  const std::string& plan = cx->plan_id;
  auto bad_rev = [&] {
    return refuse_steps("rev must be the rev rez_plan_drift answered for this project (like \"41.0f3a9c2e\"), got " +
                        json::write(body.rev) + ": read the drift first");
  };
  if (!body.rev.is_string()) return bad_rev();
  const std::string given(text::trim(body.rev.as_string()));
  const std::size_t dot = given.find('.');
  if (dot == std::string::npos) return bad_rev();
  // For "41.0f3a9c2e" the number is 41 and the hash 0f3a9c2e. One leading plus sign is allowed; an
  // empty number, trailing characters or a value too large for 64 bits is refused.
  std::string_view number = std::string_view(given).substr(0, dot);
  if (number.starts_with('+')) number.remove_prefix(1);
  std::uint64_t n = 0;
  if (number.empty()) return bad_rev();
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size()) return bad_rev();
  const std::string hash = given.substr(dot + 1);
  // Read before the items, so that the check near the end can catch a change that arrives while
  // they are being read.
  auto k = changelog::count(root, plan);
  if (!k) return steps_text_error(k.error().message);
  if (n > *k) return refuse_steps("rev " + given + " is ahead of plan '" + plan + "': pass the rev rez_plan_drift answered");
  auto since = changes_since(root, plan, n);
  if (!since) return std::unexpected(since.error());
  if (since->count > 0)
    return std::unexpected(RecordError{RecordError::Kind::GateNotReady, changed_again(plan, *since), {}});
  // One reading of the items serves the check of the revision and the
  // state stored with it.
  auto items = load_items(root, plan);
  if (!items) return std::unexpected(items.error());
  auto acked = acked_state(root, plan, cx->link.id);
  if (!acked) return std::unexpected(acked.error());
  auto report = compute_over(root, plan, *items, cx->link, *acked, false);
  if (!report) return std::unexpected(report.error());
  // The label is built with the caller's own n, and only the part after the dot is compared. A
  // number that is right but paired with another hash is refused.
  const std::string now = rev_label(n, *report);
  if (now.substr(now.find('.') + 1) != hash)
    return refuse_steps("rev " + given + " is not the rev rez_plan_drift answered for project '" + pid +
                        "': read the drift, then acknowledge the rev it gives");
  auto state = followed_state_over(root, plan, *items, cx->link.items, cx->link.docs);
  if (!state) return std::unexpected(state.error());
  // A change made while the items were being read could be in the state yet lie past k. Storing
  // that pair would mix two moments of the plan, so the caller has to read the drift again.
  auto again = changes_since(root, plan, *k);
  if (!again) return std::unexpected(again.error());
  if (again->count > 0)
    return std::unexpected(RecordError{RecordError::Kind::GateNotReady, changed_again(plan, *again), {}});
  const json::Value was = cx->link.acked_rev ? json::Value(*cx->link.acked_rev) : json::Value();
  // The count k may be above n when the entries between them are not changes by changes_since.
  // With n 41, k 43 and no changes reported, "43" is stored, and later comparisons start from
  // there.
  const std::string stored = std::to_string(*k);
  if (auto ok = store_ack(root, plan, cx->link.id, stored, std::move(*state)); !ok) return std::unexpected(ok.error());
  // Logged in the follower's changelog, and only once the link is stored, so a failed
  // acknowledgement leaves no entry.
  if (auto ok = changelog::append(root, pid, "plan_ack",
                                  json::Object{{"plan", plan}, {"link", cx->link.id}, {"rev", stored}, {"was", was}});
      !ok)
    return steps_text_error(ok.error().message);
  return json::Value(json::Object{
      {"plan", plan}, {"linkId", cx->link.id}, {"ackedRev", stored}, {"was", was}, {"changed", false}});
}

}  // namespace rez::plan_drift

REZ_JSON_RECORD(rez::plan_drift::FromRef);
REZ_JSON_RECORD(rez::plan_drift::ChangeTask);
REZ_JSON_RECORD(rez::plan_drift::TasksBody);
REZ_JSON_RECORD(rez::plan_drift::AckBody);

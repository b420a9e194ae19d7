// The task arms of the record writes: create, patch, delete and move of one
// task, each one transaction of the project's task list.
#include <algorithm>
#include <array>
#include <optional>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/fields.hpp"
#include "project/collections/plan_items.hpp"
#include "project/collections/task_fields.hpp"
#include "project/collections/targets.hpp"
#include "project/collections/views.hpp"
#include "project/collections/writes.hpp"
#include "project/locks/locks.hpp"
#include "project/project_store/project.hpp"
#include "project/collections/task_checkpoint.hpp"
#include "project/collections/task_list_change.hpp"
#include "v2/collections/collections.hpp"
#include "v2/edges/edges.hpp"
#include "v2/project/store.hpp"

namespace rez::collections {

namespace {

using v2_tasks::Task;
using Err = api::RecordError;

// Each helper gives a bare unexpected, so the same call can be returned from functions whose
// success types differ. refuse_task_writes blames the request, store_fail the storage.
std::unexpected<Err> refuse_task_writes(std::string text) { return std::unexpected(bad_request(std::move(text))); }
std::unexpected<Err> store_fail(std::string text) { return std::unexpected(store_error(std::move(text))); }

json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// Reduces the changelog's error to its text, the error type that the after step of change_raw
// gives.
Result<void, std::string> journal(const fs::path& root, std::string_view pid, std::string_view tool,
                                  const json::Value& args) {
  if (auto ok = changelog::append(root, pid, tool, args); !ok) return std::unexpected(ok.error().message);
  return {};
}

// The project document, read once per request when a check needs it.
struct ProjectDoc {
  // root and pid are borrowed, so the caller's values must outlive this object.
  const fs::path& root;
  std::string_view pid;
  std::optional<project::Project> doc;
  // The pointer leads into doc and is good only as long as this object lives. A failed read is not
  // remembered: the next call tries again.
  Result<const project::Project*, Err> get() {
    if (!doc) {
      auto p = project::get(root, pid);
      if (!p) return store_fail(p.error().message);
      doc = std::move(*p);
    }
    return &*doc;
  }
};

bool has_step(const project::Project& p, std::string_view step) {
  return std::any_of(p.steps.begin(), p.steps.end(), [&](const project::Step& s) { return s.id == step; });
}

bool is_plan(const project::Project& p) { return p.meta.project_type && *p.meta.project_type == "plan"; }

// Whether the project's requirement document holds the section: prd.json's
// sections, or the folder store's docs/prd record files.
Result<bool, Err> prd_has(const fs::path& root, std::string_view pid, std::string_view section) {
  // A folder store is asked for a file named after the section, and either extension will do. Any
  // other project is searched by the id of each entry in its sections list, where a missing list
  // means that no section exists and is not an error.
  auto h = v2_project::open_folder(root, pid);
  if (!h) return store_fail(h.error().message);
  const fs::path folder = root / std::string(pid);
  std::error_code ec;
  if (*h) {
    for (const char* ext : {".mdx", ".md"})
      if (fs::exists(folder / "docs" / "prd" / (std::string(section) + ext), ec)) return true;
    return false;
  }
  auto doc = json_file::load_object_or_default(folder / "prd.json");
  if (!doc) return store_fail(doc.error());
  const json::Value* sections = doc->find("sections");
  if (!sections || !sections->is_array()) return false;
  for (const auto& s : sections->as_array())
    if (const json::Object* o = s.get_object())
      if (auto id = json_str_field(*o, "id"); id && *id == section) return true;
  return false;
}

// Keeps two failures apart: a document that cannot be read is a store error, while a section that
// is not there is the client's mistake.
Result<void, Err> require_section(const fs::path& root, std::string_view pid, std::string_view section) {
  auto has = prd_has(root, pid, section);
  if (!has) return std::unexpected(has.error());
  if (!*has)
    return refuse_task_writes("no PRD section '" + std::string(section) +
                  "' — a task's prd names the section it implements; list them with GET /c/prd");
  return {};
}

// The kind when fields names one (phase and milestone ask the project).
Result<std::optional<std::string>, Err> kind_of(const json::Object& fields, ProjectDoc& project) {
  // The project document is read only for the two kinds that depend on it. For the others plan
  // stays false, which changes nothing because they are allowed in any project. A kind that is not
  // a string also goes on to read_task_kind.
  bool plan = false;
  if (const json::Value* k = fields.find("kind"); k && k->is_string() && (k->as_string() == "phase" || k->as_string() == "milestone")) {
    auto p = project.get();
    if (!p) return std::unexpected(p.error());
    plan = is_plan(**p);
  }
  return read_task_kind(fields, plan);
}

// The lookup refers to the list and does not copy it, so it sees tasks added later and must not
// outlive the list. What it gives back is a copy of the task.
collections::TaskLookup lookup_in(const tasks::TaskList& list) {
  return [&list](std::string_view id) -> std::optional<Task> {
    for (const auto& t : list.tasks)
      if (t.id == id) return t;
    return std::nullopt;
  };
}

// An error of the transaction: the step's record error when it set one,
// else the store's text.
struct Carried {
  // A step can fail only with a string, which would lose the error's kind and any record attached
  // to it. The full error is kept here while its text passes through change_raw, and take brings
  // it back afterwards.
  std::optional<Err> error;
  std::unexpected<std::string> hold(Err e) {
    std::string text = e.text;
    error = std::move(e);
    // A conflict carries a record and no text, so a placeholder stands in for the string; take
    // returns the kept error, and the placeholder does not reach the client.
    return std::unexpected(text.empty() ? std::string("refused") : text);
  }
  // With no kept error the failure came from outside the step's own checks, such as a lock, the
  // read, the save or the journal, and is reported as a store error.
  Err take(std::string text) { return error ? *error : store_error(std::move(text)); }
};

}  // namespace

// ---------------------------------------------------------------- create

namespace {

// Steps 1 to 14, 16 to 20 of a create: the task as the request gives it,
// checked against everything but the list itself (its parent and id come
// under the lock).
Wrote<Task> prepare_task(const fs::path& root, std::string_view pid, const json::Object& request, ProjectDoc& project) {
  // The checks run in the numbered order and the first failure is the answer, so moving one
  // changes which error a request with several mistakes gets. The returned task has an empty id
  // and a parent that has not been looked up; create_tasks settles both.
  auto fields_r = fields_of(json::Value(request));
  if (!fields_r) return std::unexpected(fields_r.error());
  const json::Object& fields = *fields_r;
  Task t;
  // 1: the title.
  auto title = create_title(json::Value(request));
  if (!title) return refuse_task_writes("title is required — what has to happen, in one line");
  t.title = std::move(*title);
  // 2, 3: status and priority.
  t.status = "todo";
  if (const json::Value* v = fields.find("status")) {
    auto s = read_task_status(*v);
    if (!s) return std::unexpected(s.error());
    t.status = std::move(*s);
  }
  if (const json::Value* v = fields.find("priority")) {
    auto p = read_task_priority(*v);
    if (!p) return std::unexpected(p.error());
    t.priority = std::move(*p);
  }
  // 4: the guide step it surfaces in.
  auto step = opt_str_field(fields, "stepId");
  if (!step) return std::unexpected(step.error());
  if (*step) {
    auto p = project.get();
    if (!p) return std::unexpected(p.error());
    if (!has_step(**p, **step))
      return refuse_task_writes("no step '" + **step + "' — a task's stepId names where it surfaces in the guide");
    t.step_id = *step;
  }
  // 5: the requirement section it implements.
  auto prd = opt_str_field(fields, "prd");
  if (!prd) return std::unexpected(prd.error());
  if (*prd) {
    if (auto ok = require_section(root, pid, **prd); !ok) return std::unexpected(ok.error());
    t.prd = *prd;
  }
  // 6 - 10: checklist, QA, review, evidence.
  if (const json::Value* v = fields.find("checklist")) {
    // There is no earlier checklist to match against, so the current one is passed as empty. The
    // review below gets none for the same reason.
    auto c = read_checklist(*v, {});
    if (!c) return std::unexpected(c.error());
    t.checklist = std::move(*c);
  }
  if (const json::Value* v = fields.find("qaVerdict")) {
    auto q = read_qa_verdict(*v);
    if (!q) return std::unexpected(q.error());
    t.qa_verdict = std::move(*q);
  }
  t.qa_note = json_str_field(fields, "qaNote");
  if (const json::Value* v = fields.find("review")) {
    auto r = read_review(*v, std::nullopt);
    if (!r) return std::unexpected(r.error());
    t.review = std::move(*r);
  }
  // Both names fill the same list here, evidence first, so a create that gives one item in each
  // stores two. In a patch the first replaces and only the second adds.
  for (const char* name : {"evidence", "evidenceAdd"}) {
    const json::Value* v = fields.find(name);
    if (!v) continue;
    auto e = read_evidence(name, *v);
    if (!e) return std::unexpected(e.error());
    t.evidence.insert(t.evidence.end(), e->begin(), e->end());
  }
  // 11 - 14: kind, parent, estimate, plan-item extras.
  auto kind = kind_of(fields, project);
  if (!kind) return std::unexpected(kind.error());
  // t.kind is the kind the task will have, while *kind stays empty when the request named none.
  // The plan check below is given both.
  t.kind = kind->value_or("task");
  auto parent = read_parent(fields);
  if (!parent) return std::unexpected(parent.error());
  // Absent and clear come to the same thing on a new task: no parent. The estimate is treated
  // likewise.
  if (auto* id = std::get_if<std::string>(&*parent)) t.parent = *id;
  auto estimate = read_estimate(fields);
  if (!estimate) return std::unexpected(estimate.error());
  if (auto* e = std::get_if<double>(&*estimate)) t.estimate = *e;
  // No stored plan exists yet, hence the null pointer; patch_task passes the stored one.
  auto plan = schedule::check_item_fields(
      fields, nullptr, t.kind,
      plan_item_context(root, pid, [&project] { return project.get(); }, false, *kind));
  if (!plan) return std::unexpected(plan.error());
  if (*plan) t.plan = std::move(**plan);
  // 16: links, their targets looked up (a path is data; nothing is opened).
  if (const json::Value* v = fields.find("links")) {
    // The task has no id at this point, so none is passed as the links' owner.
    auto l = read_links(root, pid, std::nullopt, *v);
    if (!l) return std::unexpected(l.error());
    t.links = std::move(*l);
  }
  // 17 - 20: body, assignee, labels (a bad list is dropped), due, stamps.
  std::optional<std::string> body = json_str_field(request, "body");
  // The top-level body wins whenever its key is present, even if its value is not a string; only
  // when the key is absent does fields.body count. A body of nothing but blanks is left out, and
  // any other is stored untrimmed.
  if (!request.find("body")) body = json_str_field(fields, "body");
  if (body && !text::trim(*body).empty()) t.body = std::move(body);
  t.assignee = json_str_field(fields, "assignee");
  if (auto labels = read_string_list(fields, "labels"); labels && *labels) t.labels = std::move(**labels);
  t.due = json_str_field(fields, "due");
  t.origin = "authored";
  t.created_at = time::now_rfc3339();
  // This is the value a later patch sends back as baseUpdatedAt, and it is compared as exact text.
  t.updated_at = now_rfc3339_micros();
  return t;
}

}  // namespace

// A batch of one. create_tasks returns one result per request, so front is there.
Wrote<json::Value> create_task(const fs::path& root, std::string_view pid, const json::Object& request) {
  auto made = create_tasks(root, pid, {request});
  return std::move(made.front());
}

// Gives one result per request, in request order. A request that fails its own checks does not
// hold back the others, but the accepted ones share a single save and so succeed or fail together
// from there on.
std::vector<Wrote<json::Value>> create_tasks(const fs::path& root, std::string_view pid,
                                             const std::vector<json::Object>& requests) {
  std::vector<Wrote<json::Value>> out(requests.size(), json::Value());
  // Shared by the whole batch, so the project document is loaded once and all requests are checked
  // against the same reading.
  ProjectDoc project{root, pid, std::nullopt};
  // Each prepared task keeps the index of its request. With three requests of which the second is
  // refused, ready holds indexes 0 and 2, and the results go back to those slots.
  std::vector<std::pair<std::size_t, Task>> ready;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto t = prepare_task(root, pid, requests[i], project);
    if (!t) out[i] = std::unexpected(std::move(t.error()));
    else ready.emplace_back(i, std::move(*t));
  }
  // With nothing left to store, the lock is not taken and no notice goes out.
  if (ready.empty()) return out;
  // 15 and 21, 22: under the lock, each parent checked against the list as
  // it is (the tasks made before it included), the ids made, the tasks
  // stored in one write and each journalled.
  std::vector<std::optional<Err>> refused(ready.size());
  std::vector<bool> stored(ready.size(), false);
  auto done = tasks::change_raw(
      root, pid,
      [&](tasks::TaskList& list) -> Result<bool, std::string> {
        bool any = false;
        for (std::size_t k = 0; k < ready.size(); ++k) {
          Task& t = ready[k].second;
          // A refused parent costs only this task. A failure to make an id, below, ends the whole
          // change with nothing saved.
          if (auto ok = check_parent(lookup_in(list), std::nullopt, t.kind, t.parent); !ok) {
            refused[k] = std::move(ok.error());
            continue;
          }
          auto id = tasks::next_task_id(list, root, pid);
          if (!id) return std::unexpected(id.error());
          t.id = std::move(*id);
          // Added before the next round, so that the next parent check sees this task and the next
          // id differs from its id.
          list.tasks.push_back(t);
          stored[k] = any = true;
        }
        // False when every parent was refused, which skips the save and the journal.
        return any;
      },
      [&]() -> Result<void, std::string> {
        for (std::size_t k = 0; k < ready.size(); ++k)
          if (stored[k])
            if (auto ok = journal(root, pid, "record_create", change_details("tasks", ready[k].second.id)); !ok)
              return ok;
        return {};
      });
  for (std::size_t k = 0; k < ready.size(); ++k) {
    auto& slot = out[ready[k].first];
    // A task's own refusal comes before the outcome of the change. If the change failed, every
    // task without a refusal gets the store's error, also when it was the journal entry that
    // failed.
    if (refused[k]) slot = std::unexpected(std::move(*refused[k]));
    else if (!done) slot = std::unexpected(store_error(done.error()));
    else slot = task_view(ready[k].second);
  }
  return out;
}

// ---------------------------------------------------------------- patch

namespace {

// The one list behind three things: the test for an empty patch, the refusal of unknown keys and
// the sentence that names what is accepted. A new patch field must be added here or it is refused
// as unknown. The size must match the names, since a larger one would leave empty entries at the
// end.
constexpr std::array<std::string_view, 22> kTaskPatchFields = {
    "status", "priority", "stepId",   "assignee", "labels", "due",   "checklist", "prd",      "qaVerdict", "qaNote", "review",
    "evidence", "evidenceAdd", "parent", "kind",   "estimate", "links", "start",     "end",      "duration",  "baseline", "fields"};

std::string patch_field_list() {
  std::string s;
  for (auto f : kTaskPatchFields) {
    if (!s.empty()) s += ", ";
    s += f;
  }
  return s;
}

// The journal's record of a verdict that a patch replaced or removed; slot says whose it was,
// agent or human.
json::Value verdict_json(std::string_view slot, const v2_tasks::Verdict& v) {
  json::Object o;
  o.push_back("slot", std::string(slot));
  o.push_back("verdict", v.verdict);
  o.push_back("summary", opt(v.summary));
  o.push_back("by", v.by);
  o.push_back("at", v.at);
  return json::Value(std::move(o));
}

}  // namespace

// What the request alone, the project document or other records can decide is checked before the
// lock, which keeps the time under it short. What depends on the stored task is checked inside the
// step, on a copy that goes back into the list only after the last check. checkpoint may be null
// when the caller wants none.
Wrote<json::Value> patch_task(const fs::path& root, std::string_view pid, std::string_view rid,
                              const json::Object& request, json::Value* checkpoint) {
  // Phase 1: the request alone.
  auto fields_r = fields_of(json::Value(request));
  if (!fields_r) return std::unexpected(fields_r.error());
  const json::Object& fields = *fields_r;
  const bool any_field = has_any(fields, kTaskPatchFields);
  // A key the patch does not know is named first, so a misspelt field is
  // not answered as an empty patch.
  if (auto ok = check_known_fields(fields, kTaskPatchFields); !ok) return std::unexpected(ok.error());
  // title and body sit beside fields in the request, not in it, and so are looked for separately.
  // A patch with nothing but baseUpdatedAt is refused here.
  if (!request.find("title") && !request.find("body") && !any_field)
    return refuse_task_writes("nothing recognisable to change — accepted: title, body, fields.{" + patch_field_list() +
                  "} (and baseUpdatedAt to guard against concurrent edits)");
  ProjectDoc project{root, pid, std::nullopt};
  std::optional<std::string> status;
  // Both start as not given, which leaves the stored value alone.
  Outcome<std::string> priority, qa_verdict;
  if (const json::Value* v = fields.find("status")) {
    auto s = read_task_status(*v);
    if (!s) return std::unexpected(s.error());
    status = std::move(*s);
  }
  if (const json::Value* v = fields.find("priority")) {
    auto p = read_task_priority(*v);
    if (!p) return std::unexpected(p.error());
    // The reader gives none for a value that clears. It becomes Clear here, so that the step can
    // tell it from a key that was not sent.
    priority = *p ? Outcome<std::string>{**p} : Outcome<std::string>{Clear{}};
  }
  if (const json::Value* v = fields.find("qaVerdict")) {
    auto q = read_qa_verdict(*v);
    if (!q) return std::unexpected(q.error());
    qa_verdict = *q ? Outcome<std::string>{**q} : Outcome<std::string>{Clear{}};
  }
  // Only a string is looked up here. Null passes through to clear the step later, and any other
  // type is refused by the loop below.
  if (const json::Value* v = fields.find("stepId"); v && v->is_string()) {
    auto p = project.get();
    if (!p) return std::unexpected(p.error());
    if (!has_step(**p, v->as_string())) return refuse_task_writes("no step '" + v->as_string() + "'");
  }
  // Stricter than a create, which drops a bad list: here the stored labels would be lost. Entries
  // that are not strings are still skipped when the list is applied.
  if (const json::Value* v = fields.find("labels"); v && !v->is_null() && !v->is_array())
    return refuse_task_writes("labels must be an array of strings (or null to clear), got " + json::write(*v));
  for (const char* name : {"assignee", "due", "stepId", "prd", "qaNote"})
    if (const json::Value* v = fields.find(name); v && !v->is_null() && !v->is_string())
      return refuse_task_writes(std::string(name) + " must be a string (or null to clear), got " + json::write(*v));
  if (const json::Value* v = fields.find("prd"); v && v->is_string())
    if (auto ok = require_section(root, pid, v->as_string()); !ok) return std::unexpected(ok.error());
  auto kind = kind_of(fields, project);
  if (!kind) return std::unexpected(kind.error());
  auto parent = read_parent(fields);
  if (!parent) return std::unexpected(parent.error());
  auto estimate = read_estimate(fields);
  if (!estimate) return std::unexpected(estimate.error());
  // None means the key was absent and the stored links stay; an empty list replaces them with
  // nothing.
  std::optional<std::vector<project::Link>> links;
  if (const json::Value* v = fields.find("links")) {
    auto l = read_links(root, pid, rid, *v);
    if (!l) return std::unexpected(l.error());
    links = std::move(*l);
  }
  std::optional<std::string> base = json_str_field(request, "baseUpdatedAt");

  // Phases 2 and 3: under the lock. The links are set with everything
  // else, so a patch refused by any later check writes nothing.
  Carried carried;
  // The step fills these three for the code that runs after it. The journal step reads entry by
  // reference, so it sees the value the step has set.
  Task out;
  json::Value entry;
  bool to_done = false;
  auto done = tasks::change_raw(
      root, pid,
      [&](tasks::TaskList& list) -> Result<bool, std::string> {
        auto it = std::find_if(list.tasks.begin(), list.tasks.end(), [&](const Task& t) { return t.id == rid; });
        if (it == list.tasks.end())
          return carried.hold(not_found("no record '" + std::string(rid) + "' in tasks"));
        const Task& stored = *it;
        // Guards against overwriting someone else's edit. If the client read the task at one
        // update time and it has since been stamped with another, the patch is refused and the
        // current task is sent back. Without a base, or on a task never stamped, the patch goes
        // ahead.
        if (base && stored.updated_at && *base != *stored.updated_at)
          return carried.hold(Err{Err::Kind::Conflict, "", task_view(stored)});
        // From here on the edits go into a copy. stored keeps the old values for the comparisons
        // below, and a refusal leaves the list as it was.
        Task t = stored;
        // Read under the lock because the reader needs the checklist as it is stored now; the
        // review is read here for the same reason.
        if (const json::Value* v = fields.find("checklist")) {
          auto c = read_checklist(*v, stored.checklist);
          if (!c) return carried.hold(c.error());
          t.checklist = std::move(*c);
        }
        // Verdicts that this patch overwrites or removes go into the journal entry, so that the
        // record of them is not lost with the task's old value.
        json::Array replaced;
        if (const json::Value* v = fields.find("review")) {
          auto r = read_review(*v, stored.review);
          if (!r) return carried.hold(r.error());
          if (stored.review) {
            for (std::string_view side : {std::string_view("agent"), std::string_view("human")}) {
              const auto& was = side == "agent" ? stored.review->agent : stored.review->human;
              if (!was) continue;
              std::optional<v2_tasks::Verdict> now;
              if (*r) now = side == "agent" ? (*r)->agent : (*r)->human;
              // A side that stays equal is not noted. If the agent's verdict changes and the
              // human's does not, one entry with slot agent results; a cleared review notes each
              // side that was there.
              if (!now || *now != *was) replaced.push_back(verdict_json(side, *was));
            }
          }
          t.review = std::move(*r);
        }
        // evidence replaces the list and evidenceAdd then appends, so the order of these two
        // blocks matters. With two items stored, one in evidence and two in evidenceAdd, the task
        // ends with three.
        if (const json::Value* v = fields.find("evidence")) {
          auto e = read_evidence("evidence", *v);
          if (!e) return carried.hold(e.error());
          t.evidence = std::move(*e);
        }
        if (const json::Value* v = fields.find("evidenceAdd")) {
          auto e = read_evidence("evidenceAdd", *v);
          if (!e) return carried.hold(e.error());
          t.evidence.insert(t.evidence.end(), e->begin(), e->end());
        }
        auto title = read_title(json::Value(request));
        if (!title) return carried.hold(title.error());
        // The plan fields are checked against the kind the task will have after this patch, not
        // the one it has now.
        const std::string effective_kind = kind->value_or(stored.kind);
        auto plan = schedule::check_item_fields(
            fields, &stored.plan, effective_kind,
            plan_item_context(root, pid, [&project] { return project.get(); }, true, *kind));
        if (!plan) return carried.hold(plan.error());
        // The hierarchy is checked again only when the patch touches the kind or the parent; any
        // other edit leaves the link as it is stored.
        if (*kind || fields.find("parent")) {
          // Starts from the stored parent, so a patch that changes only the kind is checked
          // against the parent the task already has. Clear removes it and an id replaces it.
          std::optional<std::string> eff_parent = stored.parent;
          if (std::holds_alternative<Clear>(*parent)) eff_parent.reset();
          if (auto* p = std::get_if<std::string>(&*parent)) eff_parent = *p;
          if (auto ok = check_parent(lookup_in(list), std::string(rid), effective_kind, eff_parent); !ok)
            return carried.hold(ok.error());
          // A new kind can break the rule downwards as well, so each direct child is checked
          // against it. A new parent alone does not change what the children sit under.
          if (*kind) {
            std::vector<Task> children;
            for (const auto& c : list.tasks)
              if (c.parent && *c.parent == rid) children.push_back(c);
            if (auto ok = check_children_accept_kind(children, **kind); !ok) return carried.hold(ok.error());
          }
          t.parent = eff_parent;
        }
        // Every check has passed: apply.
        if (*title) t.title = **title;
        // A body that is null, not a string or only blanks clears the stored one; an absent key
        // leaves it.
        if (const json::Value* v = request.find("body"))
          t.body = v->is_string() && !text::trim(v->as_string()).empty() ? std::optional(v->as_string()) : std::nullopt;
        if (status) {
          // Only the step into done counts. A patch that sends done for a task already done asks
          // for no checkpoint.
          to_done = *status == "done" && stored.status != "done";
          t.status = *status;
        }
        if (auto* p = std::get_if<std::string>(&priority)) t.priority = *p;
        if (std::holds_alternative<Clear>(priority)) t.priority.reset();
        if (auto* q = std::get_if<std::string>(&qa_verdict)) t.qa_verdict = *q;
        if (std::holds_alternative<Clear>(qa_verdict)) t.qa_verdict.reset();
        // An absent key leaves the slot alone. A key that is present but null reads as none and so
        // clears it; other types were refused before the lock.
        for (auto [name, slot] : {std::pair{"qaNote", &t.qa_note}, std::pair{"stepId", &t.step_id},
                                  std::pair{"prd", &t.prd}, std::pair{"assignee", &t.assignee},
                                  std::pair{"due", &t.due}})
          if (fields.find(name)) *slot = json_str_field(fields, name);
        // Emptied first, so null clears the labels and a list replaces them whole.
        if (const json::Value* v = fields.find("labels")) {
          t.labels.clear();
          if (v->is_array())
            for (const auto& l : v->as_array())
              if (l.is_string()) t.labels.push_back(l.as_string());
        }
        if (*kind) t.kind = **kind;
        if (auto* e = std::get_if<double>(&*estimate)) t.estimate = *e;
        if (std::holds_alternative<Clear>(*estimate)) t.estimate.reset();
        if (links) t.links = *links;
        if (*plan) t.plan = std::move(**plan);
        // Stamped even when the values sent equal the stored ones, so a client must take the new
        // time from the answer before it patches again.
        t.updated_at = now_rfc3339_micros();
        *it = t;
        out = t;
        json::Value d = change_details("tasks", rid);
        // The key is left out when no verdict was replaced.
        if (!replaced.empty()) d.as_object().push_back("replacedVerdicts", json::Value(std::move(replaced)));
        entry = std::move(d);
        return true;
      },
      [&]() { return journal(root, pid, "record_patch", entry); });
  if (!done) return std::unexpected(carried.take(done.error()));
  // Moved to done: the task's own files are committed, after its write.
  if (to_done && checkpoint) *checkpoint = tasks::step_checkpoint(root, pid, out.id, out.title);
  return task_view(out);
}

// ---------------------------------------------------------------- delete and move

namespace {

// Drops the edges of a deleted task: every edge from it, and every edge to
// it that names no other project. A plain outline_edges.json that does not
// parse is left as it is.
Result<void, std::string> remove_task_edges(const fs::path& root, std::string_view pid, std::string_view task) {
  // Called from the after step of delete_task, while the "tasks" lock is still held. Other code
  // that needs both locks must also take "tasks" before "outline_edges", or the two could wait for
  // each other.
  auto h = v2_project::open_folder(root, pid);
  if (!h) return std::unexpected(h.error().message);
  if (*h) return edges::remove_edges_to(***h, task);
  auto lock = locks::write_lock_waiting(root, pid, "outline_edges");
  if (lock.refused()) return std::unexpected(lock.refusal());
  const fs::path file = root / std::string(pid) / "outline_edges.json";
  auto doc = json_file::load_object_or_default(file);
  if (!doc) return std::unexpected(doc.error());
  json::Value* list = doc->find("edges");
  // No list of edges means there is nothing to drop, and the file is not written.
  if (!list || !list->is_array()) return {};
  json::Array kept;
  for (auto& e : list->as_array()) {
    const json::Object* o = e.get_object();
    bool drop = false;
    // An entry that is not an object cannot name the task and is kept as it stands.
    if (o) {
      auto from = json_str_field(*o, "from");
      auto to = json_str_field(*o, "to");
      const json::Value* other = o->find("toProject");
      // Ids are unique only within a project. When task_002 is deleted here, an edge to task_002
      // with a toProject means another project's task and stays, while an edge from task_002 goes
      // wherever it leads.
      drop = (from && *from == task) || (to && *to == task && (!other || other->is_null()));
    }
    if (!drop) kept.push_back(std::move(e));
  }
  // Moving entries out does not shorten the old array, so equal lengths mean that nothing was
  // dropped. The file is then left untouched.
  if (kept.size() == list->as_array().size()) return {};
  *list = json::Value(std::move(kept));
  std::string text = json::write_pretty(json::Value(std::move(*doc)));
  text += '\n';
  if (auto ok = paths::write_atomic(file, text); !ok) return std::unexpected(ok.error().message);
  return {};
}

}  // namespace

// The task goes and its children are moved in the same save, so the stored list never shows them
// under a parent just deleted. The edges and the journal entry follow once that save has worked;
// an error there is returned although the task is already gone.
Wrote<void> delete_task(const fs::path& root, std::string_view pid, std::string_view rid) {
  Carried carried;
  auto done = tasks::change_raw(
      root, pid,
      [&](tasks::TaskList& list) -> Result<bool, std::string> {
        auto it = std::find_if(list.tasks.begin(), list.tasks.end(), [&](const Task& t) { return t.id == rid; });
        if (it == list.tasks.end())
          return carried.hold(not_found("no record '" + std::string(rid) + "' in tasks"));
        // Copied before the erase, which invalidates the iterator and the task it points to.
        const std::optional<std::string> up = it->parent;
        std::optional<std::string> up_kind;
        if (up)
          for (const auto& t : list.tasks)
            if (t.id == *up) up_kind = t.kind;
        list.tasks.erase(it);
        // Its children move up to its parent where the hierarchy allows, else to the root.
        const std::string now = now_rfc3339_micros();
        for (auto& t : list.tasks) {
          if (!t.parent || *t.parent != rid) continue;
          // With a story under an epic under a phase, deleting the epic offers the phase to the
          // story. The story takes it if the rule allows that pair and otherwise ends with no
          // parent.
          t.parent = up && parent_kind_allowed(t.kind, up_kind) ? up : std::nullopt;
          // The child has changed too, so a patch based on its earlier state must meet a conflict.
          t.updated_at = now;
        }
        return true;
      },
      [&]() -> Result<void, std::string> {
        if (auto ok = remove_task_edges(root, pid, rid); !ok) return ok;
        return journal(root, pid, "record_delete", change_details("tasks", rid));
      });
  if (!done) return std::unexpected(carried.take(done.error()));
  return {};
}

// Returns the ids in their new order. The list is saved and journalled even when the task ends
// where it was.
Wrote<std::vector<std::string>> move_task(const fs::path& root, std::string_view pid, std::string_view rid,
                                          std::uint64_t to) {
  Carried carried;
  std::vector<std::string> order;
  auto done = tasks::change_raw(
      root, pid,
      [&](tasks::TaskList& list) -> Result<bool, std::string> {
        auto ids = tasks::move_task(list, rid, to);
        // The only error tasks::move_task gives is an id that is not in the list, so it can be
        // reported as not found.
        if (!ids) return carried.hold(not_found(ids.error()));
        order = std::move(*ids);
        return true;
      },
      [&]() {
        json::Value d = change_details("tasks", rid);
        // The journal keeps the position that was asked for, not the one reached: 99 in a list of
        // four is noted as 99, though the task lands at index 3.
        d.as_object().push_back("to", json::Value(static_cast<unsigned long long>(to)));
        return journal(root, pid, "record_move", d);
      });
  if (!done) return std::unexpected(carried.take(done.error()));
  return order;
}

}  // namespace rez::collections

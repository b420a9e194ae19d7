// The dispatch of the record writes by collection.
#include "project/collections/writes.hpp"

#include <algorithm>
#include <set>

#include "service/bus/bus.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "project/project_state/state_doc.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/fields.hpp"
#include "project/collections/task_fields.hpp"
#include "project/collections/plan_items.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/collections/technology.hpp"
#include "project/collections/values.hpp"
#include "project/collections/views.hpp"
#include "project/project_store/project.hpp"
#include "project/collections/task_list_change.hpp"

namespace rez::collections {

namespace {

using Err = api::RecordError;

// Null means a built-in collection, which the callers then tell apart by name.
const project::CollectionSpec* declared(const Resolved& r) { return std::get_if<project::CollectionSpec>(&r); }

// The request's title and body when they are texts; its fields object.
struct CreateInput {
  std::optional<std::string> title, body;
  json::Object fields;
};
Wrote<CreateInput> create_input(const json::Object& request) {
  CreateInput in;
  const json::Value req(request);
  // A title or body that is not a text is treated as not given instead of being refused here; only
  // the fields can make this function fail.
  if (const json::Value* t = request.find("title"); t && t->is_string()) in.title = t->as_string();
  if (const json::Value* b = request.find("body"); b && b->is_string()) in.body = b->as_string();
  auto f = fields_of(req);
  if (!f) return std::unexpected(f.error());
  in.fields = std::move(*f);
  return in;
}

// Of a plan link only fields.ackedRev is written by a patch.
bool plan_link_patch_ok(const json::Object& request) {
  // The mere presence of title or body refuses the patch, even when its value is null.
  if (request.contains("title") || request.contains("body")) return false;
  const json::Value* f = request.find("fields");
  // Nothing in fields to object to; a patch without a fields object passes this test.
  if (!f || !f->is_object()) return true;
  for (const auto& [k, v] : f->as_object())
    if (k != "ackedRev") return false;
  return true;
}

// A plan's custom field definition (a record of "plan_fields"): its type,
// its options, and a type that stays while plan items hold values of it.
// record_id: none on create.
Wrote<void> check_field_defs(const fs::path& root, std::string_view pid, std::optional<std::string_view> record_id,
                             const json::Object& fields) {
  // Stays empty on create, and also when no definition has the given id.
  std::optional<schedule::PlanFieldDef> current;
  if (record_id) {
    auto defs = plan_field_defs(root, pid);
    if (!defs) return std::unexpected(defs.error());
    for (auto& d : *defs)
      if (d.id == *record_id) {
        current = std::move(d);
        break;
      }
  }
  // Counts the tasks that hold a value for this definition, one per task. It is handed over as a
  // function, so the task list is loaded only if the check asks for the count. It reads
  // current->id and may be called only while current is set.
  auto holding = [&]() -> Wrote<std::size_t> {
    auto tasks = load_tasks_cached(root, pid);
    if (!tasks) return std::unexpected(store_error(tasks.error()));
    return static_cast<std::size_t>(std::count_if((*tasks)->begin(), (*tasks)->end(), [&](const auto& task) {
      return task->task.plan.fields.contains(current->id);
    }));
  };
  return schedule::check_field_def(current, fields, holding);
}

// What a patch is about, for the change notices its write publishes: the
// stored document, the record (a declared collection: the collection, then
// the record) and the names the request changes.
bus::ChangeContext change_scope(std::string_view pid, const Resolved& resolved, std::string_view rid,
                                const json::Object& request) {
  // Patching the title and fields.status of a declared collection's record gives the entity
  // "records", the collection as id, the record as rid, and the names "title" and "status". For a
  // built-in collection the record goes into id and rid is not set.
  bus::ChangeContext c;
  c.project = std::string(pid);
  if (const auto* spec = declared(resolved)) {
    c.entity = "records";
    c.id = spec->id;
    c.rid = std::string(rid);
  } else {
    // The built-in collections' own entities; every other one is the tasks'.
    const std::string& name = std::get<Builtin>(resolved).name;
    // Two collections go by another entity name: technology is "project" and outline_edges is
    // "outline". Scope, brainstorm and prd keep their own.
    c.entity = name == "technology"      ? "project"
               : name == "outline_edges" ? "outline"
               : name == "scope" || name == "brainstorm" || name == "prd" ? name
                                                                           : "tasks";
    c.id = std::string(rid);
  }
  // The names come from the request alone; a field set to the value it already had is listed too.
  if (request.contains("title")) c.fields.emplace_back("title");
  if (request.contains("body")) c.fields.emplace_back("body");
  if (const json::Value* f = request.find("fields"); f && f->is_object())
    for (const auto& [k, v] : f->as_object()) c.fields.push_back(k);
  return c;
}

}  // namespace

namespace {

// The one hook of the process, empty until set. It is returned by reference so that
// set_task_write_hook can assign it, and its members are tested before they are called because
// each may be unset.
TaskWriteHook& task_write_hook() {
  static TaskWriteHook hook;
  return hook;
}

// The task's id in a write's answer (the record envelope or the record).
std::string written_task_id(const json::Value& answer) {
  // Without a "record" member the answer itself is taken as the record. An empty text is returned
  // when there is no id in text form.
  const json::Value* rec = answer.find("record");
  if (!rec) rec = &answer;
  const json::Value* id = rec->find("id");
  return id && id->is_string() ? id->as_string() : std::string();
}

// The hook told of a landed task write; when it wrote the task again, the
// answer is the task as stored now.
void hear_task_write(const fs::path& root, std::string_view pid, Wrote<json::Value>& wrote) {
  // A failed write is not reported to the hook and keeps its error.
  if (!wrote || !task_write_hook().written) return;
  const std::string id = written_task_id(*wrote);
  // The hook returns whether it wrote the task again; if not, the answer is still current and the
  // reload is saved.
  if (id.empty() || !task_write_hook().written(root, pid, id)) return;
  // When the reload fails, or the task is no longer in the list, the earlier answer stands: the
  // write itself did land.
  auto list = tasks::load(root, pid);
  if (!list) return;
  for (const auto& t : list->tasks)
    if (t.id == id) {
      json::Value now = task_view(t);
      // Only the "record" member is exchanged, so whatever else the answer carries beside it is
      // kept.
      if (wrote->is_object() && wrote->as_object().find("record"))
        *wrote->as_object().find("record") = std::move(now);
      else
        *wrote = std::move(now);
      return;
    }
}

// Lets create and patch pass a task write's result through the hook in a single return.
Wrote<json::Value> task_written(const fs::path& root, std::string_view pid, Wrote<json::Value> wrote) {
  hear_task_write(root, pid, wrote);
  return wrote;
}

}  // namespace

// Replaces the former hook as a whole; an empty one switches the calls off.
void set_task_write_hook(TaskWriteHook hook) { task_write_hook() = std::move(hook); }

void task_write_landed(const fs::path& root, std::string_view pid, std::string_view task_id) {
  // There is no answer to refresh here, so what the hook returns is dropped.
  if (task_write_hook().written && !task_id.empty()) (void)task_write_hook().written(root, pid, task_id);
}

Wrote<json::Value> create(const fs::path& root, std::string_view pid, std::string_view collection,
                          const json::Object& request) {
  auto resolved = resolve(root, pid, collection);
  if (!resolved) return std::unexpected(resolved.error());
  if (const auto* spec = declared(*resolved)) {
    // Refused before the input is read, so the caller gets this reason even for a malformed
    // request.
    if (spec->id == "plan_links")
      return std::unexpected(bad_request(
          "a plan link is made by converting the plan into a project (POST /api/plans/:id/convert, the Plan screen's "
          "Projects), not by a plain record create"));
    auto in = create_input(request);
    if (!in) return std::unexpected(in.error());
    // A definition is checked before anything is written; a refusal leaves the collection as it
    // was.
    if (spec->id == "plan_fields")
      if (auto ok = check_field_defs(root, pid, std::nullopt, in->fields); !ok) return std::unexpected(ok.error());
    return records::create_record(root, pid, *spec, std::move(in->title), std::move(in->body), in->fields);
  }
  // A task's answer goes through the hook, so the caller sees the task as it stands after the
  // hook's own writes.
  if (collection == "tasks") return task_written(root, pid, create_task(root, pid, request));
  if (collection == "scope") return scope_create(root, pid, json::Value(request));
  if (collection == "technology") return technology_create(root, pid, json::Value(request));
  if (collection == "prd") return prd_create(root, pid, json::Value(request));
  if (collection == "brainstorm") return brainstorm_create(root, pid, json::Value(request));
  // The name has been resolved and the other five built-in collections are handled above, which
  // leaves outline_edges.
  return edge_create(root, pid, json::Value(request));
}

// Gives one result per request, in request order, so a failed request does not hide the others.
// Tasks and ordinary declared collections are handed over as one batch; the rest go through create
// one by one.
std::vector<Wrote<json::Value>> create_many(const fs::path& root, std::string_view pid, std::string_view collection,
                                            const std::vector<json::Object>& requests,
                                            const std::vector<json::Object>& derived, const Derive& derive) {
  std::vector<Wrote<json::Value>> out;
  auto resolved = resolve(root, pid, collection);
  const auto* spec = resolved ? declared(*resolved) : nullptr;
  // The derived objects and the derive function are not used for tasks. Each result is passed to
  // the hook separately, once the whole batch has been made.
  if (!spec && resolved && collection == "tasks") {
    out = create_tasks(root, pid, requests);
    for (auto& made : out) hear_task_write(root, pid, made);
    return out;
  }
  // Going through create keeps its special handling: each plan link gets the refusal, each plan
  // field definition its check, and an unknown collection its resolve error in every place.
  if (!spec || spec->id == "plan_links" || spec->id == "plan_fields") {
    for (const json::Object& r : requests) out.push_back(create(root, pid, collection, r));
    return out;
  }
  // A request that does not parse keeps its place with its own error.
  std::vector<records::NewRecord> wanted;
  // at[k] is the request index of wanted[k]. When the second of three requests does not parse, at
  // is {0, 2}, and the second record made goes to out[2].
  std::vector<std::size_t> at;
  // Sized in advance so that errors and made records can be put in by index, in whichever order
  // they come.
  out.resize(requests.size(), json::Value());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto in = create_input(requests[i]);
    if (!in) {
      out[i] = std::unexpected(in.error());
      continue;
    }
    // derived may be shorter than requests; a request past its end gets an empty object.
    wanted.push_back({std::move(in->title), std::move(in->body), std::move(in->fields),
                      i < derived.size() ? derived[i] : json::Object{}});
    at.push_back(i);
  }
  records::Derive late;
  // The store counts positions within wanted, while the caller's function expects request indexes,
  // so the position is translated through at. Without a derive function, late stays empty.
  if (derive) late = [&](std::size_t k) { return derive(at[k]); };
  auto made = records::create_records(root, pid, *spec, wanted, late);
  for (std::size_t k = 0; k < made.size(); ++k) out[at[k]] = std::move(made[k]);
  return out;
}

Wrote<json::Value> patch(const fs::path& root, std::string_view pid, std::string_view collection,
                         std::string_view rid, const json::Object& request, json::Value* checkpoint) {
  // Resolved before the change context is built, since the context takes its entity from the
  // resolved collection.
  auto resolved = resolve(root, pid, collection);
  if (!resolved) return std::unexpected(resolved.error());
  // Held until the collection's patch has returned, whatever it returns.
  bus::ContextScope scope(change_scope(pid, *resolved, rid, request));
  if (const auto* spec = declared(*resolved)) {
    // Tested here, ahead of patch_record, which is the same call that other declared collections
    // use.
    if (spec->id == "plan_links" && !plan_link_patch_ok(request))
      return std::unexpected(bad_request(
          "of a plan link only fields.ackedRev is written here; its project, items and documents change by converting "
          "the plan again (POST /api/plans/:id/convert)"));
    // A patch without a fields object leaves the definition's type and options alone and needs no
    // check.
    if (spec->id == "plan_fields")
      if (const json::Value* f = request.find("fields"); f && f->is_object())
        if (auto ok = check_field_defs(root, pid, rid, f->as_object()); !ok) return std::unexpected(ok.error());
    return records::patch_record(root, pid, *spec, rid, json::Value(request));
  }
  // The checkpoint is passed on for tasks only; for the other collections it is left untouched.
  if (collection == "tasks") return task_written(root, pid, patch_task(root, pid, rid, request, checkpoint));
  if (collection == "scope") return scope_patch_card(root, pid, collection, rid, json::Value(request));
  if (collection == "technology") return technology_patch(root, pid, collection, rid, json::Value(request));
  if (collection == "prd") return prd_patch(root, pid, collection, rid, json::Value(request));
  if (collection == "brainstorm") return brainstorm_patch(root, pid, collection, rid, json::Value(request));
  return edge_patch(root, pid, collection, rid, json::Value(request));
}

Wrote<void> remove(const fs::path& root, std::string_view pid, std::string_view collection, std::string_view rid) {
  // Comes before the resolve, so the refusal and its advice are given even where the collection
  // would not resolve.
  if (collection == "plan_links")
    return std::unexpected(bad_request(
        "a plan link is not deleted by itself: the project made from the plan still names it (meta.plan); delete or "
        "archive that project instead"));
  auto resolved = resolve(root, pid, collection);
  if (!resolved) return std::unexpected(resolved.error());
  if (const auto* spec = declared(*resolved)) return records::delete_record(root, pid, *spec, rid);
  if (collection == "tasks") {
    std::function<void()> after;
    // Asked before the delete, while the task can still be read. What it returns is the follow-up,
    // which runs only once the delete has succeeded; after a failed delete it is dropped.
    if (task_write_hook().deleting) after = task_write_hook().deleting(root, pid, rid);
    auto gone = delete_task(root, pid, rid);
    if (gone && after) after();
    return gone;
  }
  if (collection == "scope") return scope_delete(root, pid, rid);
  if (collection == "technology") return technology_delete(root, pid, rid);
  if (collection == "prd") return prd_delete(root, pid, rid);
  if (collection == "brainstorm") return brainstorm_delete(root, pid, collection, rid);
  return edge_delete(root, pid, collection, rid);
}

Wrote<std::vector<std::string>> move_to(const fs::path& root, std::string_view pid, std::string_view collection,
                                        std::string_view rid, std::uint64_t to) {
  auto resolved = resolve(root, pid, collection);
  if (!resolved) return std::unexpected(resolved.error());
  if (const auto* spec = declared(*resolved)) return records::move_record(root, pid, *spec, rid, to);
  // The call takes neither the record nor the position, so its answer is the same for each edge.
  if (collection == "outline_edges") return edge_move();
  if (collection == "tasks") return move_task(root, pid, rid, to);
  if (collection == "scope") return scope_move(root, pid, rid, to);
  if (collection == "technology") return technology_move(root, pid, rid, to);
  if (collection == "prd") return prd_move(root, pid, collection, rid, to);
  // The last built-in collection left, as in the other dispatchers; a new built-in needs its own
  // line above this one.
  return brainstorm_move(root, pid, collection, rid, to);
}

// Creates the records one by one in the given order, each as its own write. A record that fails is
// listed as skipped and the rest go on, so the import is not all or nothing: what was created
// before a failure stays.
Wrote<json::Value> import_fragment(const fs::path& root, std::string_view pid, std::string_view collection,
                                   const json::Array& records) {
  // Fields taken off before the create, whatever their value. A task thus arrives without its
  // parent and its review, and a prd section without its status.
  static constexpr std::array<std::string_view, 5> TASK_STRIP = {"stepId", "blockId", "prd", "review", "parent"};
  static constexpr std::array<std::string_view, 1> STATUS_STRIP = {"status"};
  // A view of one of the static arrays above; it stays empty for the other collections, and then
  // nothing is stripped.
  Words strip;
  if (collection == "tasks") strip = TASK_STRIP;
  if (collection == "prd" || collection == "technology") strip = STATUS_STRIP;
  auto p = project::get(root, pid);
  if (!p) return std::unexpected(store_error(p.error().message));
  // Has to live as long as spec, which points into its list.
  const Served served = served_specs(root, *p);
  // Stays null when no served spec has this id; the steps that depend on declared fields are then
  // passed over.
  const project::CollectionSpec* spec = nullptr;
  for (const auto& s : served.specs)
    if (s.id == collection) {
      spec = &s;
      break;
    }
  std::uint64_t imported = 0;
  json::Array skipped;
  for (const auto& r : records) {
    // A record that is not an object still goes to create, with empty fields and no title, and
    // create decides what becomes of it.
    json::Object request;
    json::Object fields;
    std::optional<std::string> title;
    if (const json::Object* o = r.get_object()) {
      if (const json::Value* t = o->find("title"); t && t->is_string()) {
        title = t->as_string();
        request.push_back("title", *t);
      }
      if (const json::Value* b = o->find("body"); b && b->is_string()) request.push_back("body", *b);
      if (const json::Value* f = o->find("fields"); f && f->is_object()) fields = f->as_object();
    }
    for (auto k : strip) fields.erase(k);
    if (spec)
      for (const auto& f : spec->fields) {
        // Only the listed values are taken off, not the field as such: where "approved" is
        // human-only, a record with "approved" loses the field and one with "draft" keeps it.
        if (!f.human_only) continue;
        const json::Value* v = fields.find(f.name);
        if (v && v->is_string() &&
            std::find(f.human_only->begin(), f.human_only->end(), v->as_string()) != f.human_only->end())
          fields.erase(f.name);
      }
    // Checklist items come in as new items: the task's checklist and every
    // checklist field the collection declares.
    auto new_items = [&](std::string_view name) {
      // Drops the id of each item that is an object; a value that is not an array is left as it
      // is.
      if (json::Value* c = fields.find(name); c && c->is_array())
        for (auto& item : c->as_array())
          if (json::Object* io = item.get_object()) io->erase("id");
    };
    // Done for whichever collection is imported; a declared checklist of the same name just passes
    // through twice, the second time with no ids left.
    new_items("checklist");
    if (spec)
      for (const auto& f : spec->fields)
        if (f.type == project::FieldType::Checklist) new_items(f.name);
    // This empties fields, so the stripping and the checklist step have to come before it.
    request.push_back("fields", json::Value(std::move(fields)));
    // Takes the same path as a single create, with its refusals, its definition checks and the
    // task hook.
    auto made = create(root, pid, collection, request);
    if (made) {
      ++imported;
      continue;
    }
    const auto& e = made.error();
    // A conflict is given as the bare word, other failures with their own text. A record without a
    // text title is listed as "(untitled)".
    skipped.push_back(json::Value(json::Object{
        {"title", title.value_or("(untitled)")},
        {"reason", e.kind == Err::Kind::Conflict ? std::string("conflict") : e.text},
    }));
  }
  // Each record ends up either counted or listed, so the count and the length of skipped add up to
  // the number given.
  return json::Value(json::Object{{"imported", json::Value(static_cast<unsigned long long>(imported))},
                                  {"skipped", json::Value(std::move(skipped))}});
}

Wrote<std::uint64_t> migrate_tasks(const fs::path& root, std::string_view pid) {
  auto p = project::get(root, pid);
  if (!p) return std::unexpected(store_error(p.error().message));
  // A block counts as done when the state's checks mark it true.
  const std::map<std::string, bool> done = project_state::load(root, pid).checks;
  // Shared by both callbacks and the return value: the first callback sets it and the second
  // writes it to the changelog, so they must run in that order.
  std::uint64_t lifted = 0;
  auto changed = tasks::change_raw(
      root, pid,
      [&](tasks::TaskList& list) -> Result<bool, std::string> {
        // An import error leaves this callback at once, before lifted is set, and comes out below
        // as a store error.
        auto n = tasks::import_plan_blocks(list, p->steps, done, root, pid);
        if (!n) return std::unexpected(n.error());
        lifted = *n;
        // False when no block was lifted, which tells the store that the list has not changed.
        return lifted > 0;
      },
      [&]() -> Result<void, std::string> {
        json::Object args;
        args.push_back("lifted", json::Value(static_cast<unsigned long long>(lifted)));
        // A failed changelog entry is returned as an error, so the caller does not get a plain
        // success without its entry.
        if (auto ok = changelog::append(root, pid, "tasks_migrate", json::Value(std::move(args))); !ok)
          return std::unexpected(ok.error().message);
        return {};
      });
  if (!changed) return std::unexpected(store_error(changed.error()));
  // Zero is a success too: there was nothing to lift.
  return lifted;
}

}  // namespace rez::collections

/*
 * Answers reads of one plan and of the list of plans from what the project store holds. load_plan
 * lets only projects of type "plan" through, and read_plan then gathers the items, field
 * definitions, dependencies and links into one object. load_links, used by both reads, joins link
 * records with the projects they name, and the small query functions filter its result. read_plan
 * fails on the first part it cannot load, whereas a row of the list goes without that part. The
 * change counter is shared state: it is set from outside and read while summaries are made.
 */
#include "planning/plans/read.hpp"

#include <atomic>
#include <map>

#include "base/json/record.hpp"
#include "planning/plan_copies/copies.hpp"
#include "planning/plans/model.hpp"
#include "project/collections/fields.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/collections/plan_items.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"

namespace rez::plans {

namespace {

using api::RecordError;

// For failures of the store itself, kept apart from NotFound so that a plan that could not be read
// is not reported as missing.
std::unexpected<RecordError> plan_text_error(std::string text) {
  return std::unexpected(RecordError{RecordError::Kind::Store, std::move(text), {}});
}
std::unexpected<RecordError> no_plan(std::string_view id) {
  return std::unexpected(RecordError{RecordError::Kind::NotFound,
                                     "no plan '" + std::string(id) +
                                         "': GET /api/plans lists the plans, POST /api/plans makes one",
                                     {}});
}

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are passed over: ["a", 5, "b"] gives "a" and "b".
std::vector<std::string> texts_of(const json::Object& fields, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* v = fields.find(key); v && v->is_array())
    for (const auto& e : v->as_array())
      if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// The total can be larger than the sum of the others, because an item with any other status is
// counted only there.
struct Counts {
  std::uint64_t blocked = 0, doing = 0, done = 0, review = 0, todo = 0, total = 0;
  static const json::Record<Counts>& json_record() {
    static const auto r = json::record<Counts>(
        "Counts", json::field("blocked", &Counts::blocked).defaulted(), json::field("doing", &Counts::doing).defaulted(),
        json::field("done", &Counts::done).defaulted(), json::field("review", &Counts::review).defaulted(),
        json::field("todo", &Counts::todo).defaulted(), json::field("total", &Counts::total).defaulted());
    return r;
  }
};

// One project that follows the plan. Both numbers are worked out at the time of the read and are
// not stored.
struct SummaryProject {
  std::string id;
  std::string title;
  std::optional<std::string> parent_id;
  std::uint64_t drifted = 0;
  std::uint64_t changes = 0;
  static const json::Record<SummaryProject>& json_record() {
    static const auto r = json::record<SummaryProject>(
        "SummaryProject", json::field("id", &SummaryProject::id), json::field("title", &SummaryProject::title),
        json::field("parentId", &SummaryProject::parent_id),
        json::field("drifted", &SummaryProject::drifted).defaulted(),
        json::field("changes", &SummaryProject::changes).defaulted());
    return r;
  }
};

struct PlanSummary {
  std::string id;
  std::string title;
  std::optional<std::string> parent_id;
  // plan_summary leaves this at its default value.
  json::Value created_at;
  Counts counts;
  std::vector<SummaryProject> projects;
  static const json::Record<PlanSummary>& json_record() {
    static const auto r = json::record<PlanSummary>(
        "PlanSummary", json::field("id", &PlanSummary::id), json::field("title", &PlanSummary::title),
        json::field("parentId", &PlanSummary::parent_id),
        json::field("createdAt", &PlanSummary::created_at).defaulted(),
        json::field("counts", &PlanSummary::counts).defaulted(),
        json::field("projects", &PlanSummary::projects).defaulted());
    return r;
  }
};

// A static inside a function is constructed on first use, so a counter may be set even while other
// files' globals are still being initialised. Null means that no counter was set.
std::atomic<ChangeCounter>& change_counter() {
  static std::atomic<ChangeCounter> counter{nullptr};
  return counter;
}

}  // namespace

// The last counter set wins. Until one is set, summaries report 0 changes.
void set_change_counter(ChangeCounter counter) { change_counter().store(counter); }

// For a document "a.md" this reads the project's copy at "plan/a.md" and the plan's original at
// "a.md". The copy's origin records the plan it came from and the revision it was made at, and the
// copy has drifted when the original no longer has that revision.
std::uint64_t count_drifted(const fs::path& root, std::string_view project_id, std::string_view plan_id,
                            const std::vector<std::string>& docs) {
  std::uint64_t n = 0;
  for (const auto& path : docs) {
    auto copy = project::read_artifact(root, project_id, "plan/" + path);
    // A copy that is missing or cannot be read is not counted as drifted.
    if (!copy) continue;
    auto parsed = plan_copies::parse_origin(*copy);
    // Text without a readable origin, or one that names another plan, tells nothing about this
    // plan's documents.
    if (!parsed || parsed->origin.plan != plan_id) continue;
    auto original = project::read_artifact(root, plan_id, path);
    // An original that cannot be read counts as drift and has to be tested first, before its text
    // is used. The revision is taken of the original's text, not the copy's, so edits to the
    // copy's own text do not count while its origin stays as it was.
    if (!original || plan_copies::text_rev(*original) != parsed->origin.rev) ++n;
  }
  return n;
}

// The name given here differs from the struct's and appears in the reader's error messages, so
// changing it changes those texts.
const json::Record<PlanLink>& PlanLink::json_record() {
  static const auto r = json::record<PlanLink>(
      "PlanLinkEntry", json::field("id", &PlanLink::id), json::field("project", &PlanLink::project),
      json::field("title", &PlanLink::title), json::field("items", &PlanLink::items).defaulted(),
      json::field("docs", &PlanLink::docs).defaulted(), json::field("createdAt", &PlanLink::created_at).defaulted(),
      json::field("updatedAt", &PlanLink::updated_at).defaulted(), json::field("ackedRev", &PlanLink::acked_rev),
      json::field("exists", &PlanLink::exists).defaulted(), json::field("parentId", &PlanLink::parent_id),
      json::field("follows", &PlanLink::follows).defaulted());
  return r;
}

Read<std::vector<PlanLink>> load_links(const fs::path& root, std::string_view plan_id) {
  auto plan = project::get(root, plan_id);
  if (!plan) return plan_text_error(plan.error().message);
  const auto served = collections::served_specs(root, *plan);
  const bool declared = std::any_of(served.specs.begin(), served.specs.end(),
                                    [](const project::CollectionSpec& c) { return c.id == "plan_links"; });
  // A project without this collection simply has no links. Returning here also avoids reading the
  // list of all projects for nothing.
  if (!declared) return std::vector<PlanLink>{};
  auto metas = projects::list_meta(root);
  if (!metas) return plan_text_error(metas.error().message);
  // Points into metas, which must stay unchanged for as long as the map is used.
  std::map<std::string, const project::Meta*, std::less<>> by_id;
  for (const auto& m : *metas) by_id.emplace(m.id, &m);
  auto loaded = collections::load_records(root, plan_id, "plan_links");
  if (!loaded) return std::unexpected(collections::store_error(loaded.error()));
  std::vector<PlanLink> out;
  for (const auto& rec : loaded->doc.records) {
    const json::Object* o = rec.get_object();
    // A record that is not an object is skipped, and a field of the wrong type keeps its default,
    // so one odd record does not fail the whole list.
    if (!o) continue;
    PlanLink l;
    if (const json::Value* id = o->find("id"); id && id->is_string()) l.id = id->as_string();
    // Stays empty when the record has no fields object, so the lookups below find nothing.
    json::Object fields;
    if (const json::Value* f = o->find("fields"); f && f->is_object()) fields = f->as_object();
    if (const json::Value* p = fields.find("project"); p && p->is_string()) l.project = p->as_string();
    l.items = texts_of(fields, "items");
    l.docs = texts_of(fields, "docs");
    if (const json::Value* c = o->find("createdAt")) l.created_at = *c;
    if (const json::Value* u = o->find("updatedAt")) l.updated_at = *u;
    if (const json::Value* a = fields.find("ackedRev"); a && a->is_string()) l.acked_rev = a->as_string();
    auto it = by_id.find(l.project);
    l.exists = it != by_id.end();
    if (l.exists) {
      const project::Meta& m = *it->second;
      // The project's current title takes the place of the one in the record, so renaming the
      // project shows up here.
      l.title = m.title;
      l.parent_id = m.parent_id;
      // Both ids have to match. If two links name the same project, only the one that its meta
      // points to is followed.
      l.follows = m.plan && m.plan->plan_id == plan_id && m.plan->link_id == l.id;
    } else if (const json::Value* t = o->find("title"); t && t->is_string()) {
      // The project is gone, so the title kept in the record is used, and failing that the
      // project's id.
      l.title = t->as_string();
    } else {
      l.title = l.project;
    }
    out.push_back(std::move(l));
  }
  return out;
}

// Keeps the order of the links, and a project named by two links appears twice.
std::vector<std::string> existing_projects(const std::vector<PlanLink>& links) {
  std::vector<std::string> out;
  for (const auto& l : links)
    if (l.exists) out.push_back(l.project);
  return out;
}

// Returns a pointer into the caller's vector, valid only while that vector lives and is not
// changed, or null when no link has the id.
const PlanLink* link_by_id(const std::vector<PlanLink>& links, std::string_view id) {
  for (const auto& l : links)
    if (l.id == id) return &l;
  return nullptr;
}

const PlanLink* first_follower(const std::vector<PlanLink>& links) {
  for (const auto& l : links)
    if (l.exists && l.follows) return &l;
  return nullptr;
}

// Holds pointers into links as well, so the result must not outlive that vector.
std::vector<const PlanLink*> followers(const std::vector<PlanLink>& links) {
  std::vector<const PlanLink*> out;
  for (const auto& l : links)
    if (l.exists && l.follows) out.push_back(&l);
  return out;
}

Read<project::Project> load_plan(const fs::path& root, std::string_view id) {
  // An id of the wrong form is refused before the store is asked about it, with the same answer as
  // an unknown one.
  if (!project::validate_id(id)) return no_plan(id);
  auto there = project::exists(root, id);
  if (!there) return plan_text_error(there.error().message);
  if (!*there) return no_plan(id);
  auto p = project::get(root, id);
  if (!p) return plan_text_error(p.error().message);
  // A project without a type is no plan either; the text then gives its type as 'none'.
  if (!p->meta.project_type || *p->meta.project_type != "plan")
    return std::unexpected(RecordError{RecordError::Kind::NotFound,
                                       "'" + std::string(id) + "' is a project but not a plan (its type is '" +
                                           p->meta.project_type.value_or("none") +
                                           "', not 'plan'): POST /api/plans makes a plan",
                                       {}});
  // Moves the project out, since returning *p as it stands would copy it.
  return std::move(*p);
}

Read<json::Value> read_plan(const fs::path& root, std::string_view id) {
  auto p = load_plan(root, id);
  if (!p) return std::unexpected(p.error());
  auto tasks = collections::load_tasks_cached(root, id);
  if (!tasks) return plan_text_error(tasks.error());
  json::Array items;
  std::uint64_t order = 0;
  // The order is the item's place in the loaded list, counted from zero, not a stored value.
  for (const auto& t : **tasks) items.push_back(json::to_value(item_json(t->task, order++)));
  auto defs = collections::plan_field_defs(root, id);
  if (!defs) return std::unexpected(defs.error());
  json::Array fields;
  // Fields are numbered on their own, again from zero.
  order = 0;
  for (const auto& d : *defs) fields.push_back(json::to_value(field_json(d, order++)));
  auto edges = collections::load_edges(root, id);
  if (!edges) return plan_text_error(edges.error());
  json::Array deps;
  // The outline can hold edges of other types, and only depends_on ones are dependencies of the
  // plan.
  for (const auto& e : edges->doc.edges)
    if (e.type == "depends_on") deps.push_back(json::to_value(dependency_json(e)));
  auto links = load_links(root, id);
  if (!links) return std::unexpected(links.error());
  json::Array link_rows;
  for (const auto& l : *links) link_rows.push_back(json::to_value(l));
  json::Object out;
  out.push_back("plan", json::to_value(plan_json(p->meta)));
  out.push_back("items", std::move(items));
  out.push_back("fields", std::move(fields));
  out.push_back("deps", std::move(deps));
  out.push_back("links", std::move(link_rows));
  return json::Value(std::move(out));
}

// Tasks or links that cannot be loaded leave their counts at zero or their list empty, so one
// unreadable plan does not fail the whole list.
json::Value plan_summary(const fs::path& root, const project::Meta& meta) {
  PlanSummary s;
  s.id = meta.id;
  s.title = meta.title;
  s.parent_id = meta.parent_id;
  if (auto tasks = collections::load_tasks_cached(root, meta.id)) {
    for (const auto& t : **tasks) {
      const std::string& st = t->task.status;
      if (st == "blocked") ++s.counts.blocked;
      else if (st == "doing") ++s.counts.doing;
      else if (st == "done") ++s.counts.done;
      else if (st == "review") ++s.counts.review;
      else if (st == "todo") ++s.counts.todo;
    }
    s.counts.total = (*tasks)->size();
  }
  if (auto links = load_links(root, meta.id))
    for (const PlanLink* l : followers(*links)) {
      // Loaded once into a local, so that the test for null and the call use the same counter even
      // if another thread sets a new one in between.
      const ChangeCounter counter = change_counter().load();
      s.projects.push_back(SummaryProject{l->project, l->title, l->parent_id,
                                          count_drifted(root, l->project, meta.id, l->docs),
                                          counter ? counter(root, meta.id, *l) : 0});
    }
  return json::to_value(s);
}

// Only a failure to list the projects fails this call. Each row loads that plan's tasks and links,
// so the cost grows with the number of plans.
Read<json::Value> list_plans(const fs::path& root) {
  auto metas = projects::list_meta(root);
  if (!metas) return plan_text_error(metas.error().message);
  json::Array rows;
  for (const auto& m : *metas)
    if (!m.archived && m.project_type && *m.project_type == "plan") rows.push_back(plan_summary(root, m));
  return json::Value(json::Object{{"plans", std::move(rows)}});
}

}  // namespace rez::plans

REZ_JSON_RECORD(rez::plans::PlanLink);

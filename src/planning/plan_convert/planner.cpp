/*
 * Builds a ConvertPlan from a ConvertBody in numbered steps, and holds the JSON tables of the
 * request and plan types. The request is first reduced to a list of ProjectSpec; each spec is then
 * expanded from plan items to leaf tasks, given an id and a title, and its documents are compared
 * with copies the project already has. Dependencies come after that loop, because where one lands
 * is known only once every item has its project. Parent, adopted projects and workspace follow,
 * since they refer to the projects' ids. item_spec, taken and request_ids carry what one step
 * settles into later ones, so the steps cannot be reordered freely.
 */
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "planning/plan_convert/plan.hpp"
#include "planning/plan_convert/project_ids.hpp"
#include "planning/plan_convert/views.hpp"
#include "planning/plan_copies/copies.hpp"
#include "planning/plans/read.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/load.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"
#include "project/project_tree/tree.hpp"
#include "project/projects/projects.hpp"

namespace rez::plan_convert {

// ---- record tables

const json::Record<ProjectSpec>& ProjectSpec::json_record() {
  // Built on the first call and kept for the life of the program, as are the other tables below;
  // the language makes that first initialization happen once even with several threads. docs stays
  // optional because the planner tells an absent list (every document) from an empty one (no
  // document).
  static const auto r = json::record<ProjectSpec>(
      "ProjectSpec", json::field("title", &ProjectSpec::title), json::field("id", &ProjectSpec::id),
      json::field("existing", &ProjectSpec::existing), json::field("items", &ProjectSpec::items).defaulted(),
      json::field("docs", &ProjectSpec::docs));
  return r;
}

const json::Record<ParentSpec>& ParentSpec::json_record() {
  static const auto r =
      json::record<ParentSpec>("ParentSpec", json::field("title", &ParentSpec::title).defaulted(),
                               json::field("id", &ParentSpec::id).defaulted(),
                               json::field("existing", &ParentSpec::existing).defaulted());
  return r;
}

const json::Record<WorkspaceSpec>& WorkspaceSpec::json_record() {
  static const auto r = json::record<WorkspaceSpec>("WorkspaceSpec", json::field("name", &WorkspaceSpec::name).defaulted(),
                                                    json::field("existing", &WorkspaceSpec::existing).defaulted());
  return r;
}

const json::Record<ConvertBody>& ConvertBody::json_record() {
  using B = ConvertBody;
  // The strings are the names clients send, so projectType and dryRun are part of the API while
  // the C++ members can be renamed freely. plan_conversion does not read dry_run: the plan comes
  // out the same with or without it.
  static const auto r = json::record<B>(
      "ConvertBody", json::field("target", &B::target).defaulted(), json::field("layout", &B::layout).defaulted(),
      json::field("projects", &B::projects).defaulted(), json::field("title", &B::title).defaulted(),
      json::field("id", &B::id).defaulted(), json::field("existing", &B::existing).defaulted(),
      json::field("items", &B::items).defaulted(), json::field("docs", &B::docs).defaulted(),
      json::field("parent", &B::parent).defaulted(), json::field("adopt", &B::adopt).defaulted(),
      json::field("workspace", &B::workspace).defaulted(), json::field("projectType", &B::project_type).defaulted(),
      json::field("repo", &B::repo).defaulted(), json::field("dryRun", &B::dry_run).defaulted());
  return r;
}

const json::Record<ProjectRef>& ProjectRef::json_record() {
  static const auto r =
      json::record<ProjectRef>("ProjectRef", json::field("id", &ProjectRef::id),
                               json::field("title", &ProjectRef::title), json::field("existing", &ProjectRef::existing));
  return r;
}

const json::Record<TaskPlan>& TaskPlan::json_record() {
  static const auto r = json::record<TaskPlan>("TaskPlan", json::field("item", &TaskPlan::item),
                                               json::field("title", &TaskPlan::title),
                                               json::field("path", &TaskPlan::path).defaulted(),
                                               json::field("already", &TaskPlan::already).defaulted());
  return r;
}

const json::Record<SkippedItem>& SkippedItem::json_record() {
  static const auto r =
      json::record<SkippedItem>("SkippedItem", json::field("item", &SkippedItem::item),
                                json::field("title", &SkippedItem::title), json::field("why", &SkippedItem::why));
  return r;
}

const json::Record<DocCopy>& DocCopy::json_record() {
  static const auto r = json::record<DocCopy>("DocCopy", json::field("from", &DocCopy::from),
                                              json::field("to", &DocCopy::to), json::field("rev", &DocCopy::rev),
                                              json::field("replaces", &DocCopy::replaces).defaulted());
  return r;
}

const json::Record<DependencyPlan>& DependencyPlan::json_record() {
  static const auto r = json::record<DependencyPlan>(
      "DependencyPlan", json::field("item", &DependencyPlan::item), json::field("on", &DependencyPlan::on),
      json::field("onTitle", &DependencyPlan::on_title), json::field("lands", &DependencyPlan::lands));
  return r;
}

const json::Record<ElsewhereDependency>& ElsewhereDependency::json_record() {
  static const auto r = json::record<ElsewhereDependency>(
      "ElsewhereDependency", json::field("project", &ElsewhereDependency::project),
      json::field("item", &ElsewhereDependency::item), json::field("on", &ElsewhereDependency::on),
      json::field("onTitle", &ElsewhereDependency::on_title), json::field("lands", &ElsewhereDependency::lands));
  return r;
}

const json::Record<WorkspacePlan>& WorkspacePlan::json_record() {
  // An absent id is meaningful here: it marks a workspace still to be made, while a present one
  // names the space that gains the members.
  static const auto r = json::record<WorkspacePlan>("WorkspacePlan", json::field("id", &WorkspacePlan::id),
                                                    json::field("name", &WorkspacePlan::name),
                                                    json::field("members", &WorkspacePlan::members).defaulted());
  return r;
}

const json::Record<ProjectPlan>& ProjectPlan::json_record() {
  static const auto r = json::record<ProjectPlan>(
      "ProjectPlan", json::field("id", &ProjectPlan::id), json::field("title", &ProjectPlan::title),
      json::field("existing", &ProjectPlan::existing).defaulted(), json::field("link", &ProjectPlan::link),
      json::field("items", &ProjectPlan::items).defaulted(), json::field("tasks", &ProjectPlan::tasks).defaulted(),
      json::field("skipped", &ProjectPlan::skipped).defaulted(), json::field("docs", &ProjectPlan::docs).defaulted(),
      json::field("parentId", &ProjectPlan::parent_id),
      json::field("dependencies", &ProjectPlan::dependencies).defaulted());
  return r;
}

const json::Record<ConvertPlan>& ConvertPlan::json_record() {
  // The record's name is ConvertPreview, not the name of the C++ type.
  static const auto r = json::record<ConvertPlan>(
      "ConvertPreview", json::field("plan", &ConvertPlan::plan), json::field("layout", &ConvertPlan::layout),
      json::field("parent", &ConvertPlan::parent), json::field("projects", &ConvertPlan::projects).defaulted(),
      json::field("adopt", &ConvertPlan::adopt).defaulted(), json::field("workspace", &ConvertPlan::workspace),
      json::field("projectType", &ConvertPlan::project_type), json::field("repo", &ConvertPlan::repo).defaulted(),
      json::field("rev", &ConvertPlan::rev).defaulted(),
      json::field("elsewhere", &ConvertPlan::elsewhere).defaulted());
  return r;
}

// ---- shared reads

std::vector<std::string> union_texts(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> out = first;
  // Each text is compared with the first list only, not with what was already added: {a} and {b,
  // b, a} give {a, b, b}.
  for (const auto& s : second)
    if (std::find(first.begin(), first.end(), s) == first.end()) out.push_back(s);
  return out;
}

Result<std::vector<PlanDependency>, api::RecordError> dependencies_of(const fs::path& root, std::string_view plan_id) {
  auto edges = collections::load_edges(root, plan_id);
  if (!edges) return refuse(api::RecordError::Kind::Store, edges.error());
  std::vector<PlanDependency> out;
  for (const auto& e : edges->doc.edges) {
    // Edges of other types are passed over. In a depends_on edge the `from` end is the item that
    // waits and the `to` end is what it waits on.
    if (e.type != "depends_on") continue;
    // An edge that names this same plan as its target project is stored without on_plan, so a set
    // on_plan reliably means another plan and callers need not compare ids again.
    out.push_back({e.from, e.to, e.to_project && *e.to_project != plan_id ? e.to_project : std::nullopt, e.dep_type,
                   e.lag});
  }
  return out;
}

Result<SpawnedIndex, api::RecordError> spawned_index(const fs::path& root, std::string_view plan_id,
                                                     const std::vector<std::string>& project_ids) {
  SpawnedIndex index;
  std::set<std::string, std::less<>> seen;
  // Finds the entry of an item or appends an empty one, which keeps the items in the order they
  // are first met. The reference it returns is used at once, because the next append may move the
  // vector's storage.
  auto slot = [&](const std::string& item) -> std::vector<Holder>& {
    for (auto& [k, v] : index)
      if (k == item) return v;
    return index.emplace_back(item, std::vector<Holder>{}).second;
  };
  for (const auto& pid : project_ids) {
    // A project id given twice is read once; otherwise its tasks would be listed twice as holders.
    if (!seen.insert(pid).second) continue;
    auto there = project::exists(root, pid);
    if (!there) return refuse(api::RecordError::Kind::Store, there.error().message);
    if (!*there) continue;
    auto tasks = collections::load_tasks_cached(root, pid);
    if (!tasks) return refuse(api::RecordError::Kind::Store, tasks.error());
    // Holders of one item keep the order of project_ids, which plan_conversion relies on when it
    // takes the first of them. A task with links to several items of the plan is entered under
    // each.
    for (const auto& t : **tasks)
      for (const auto& l : t->task.links)
        if (l.rel == "spawnedFrom" && l.project_id && *l.project_id == plan_id) slot(l.id).push_back({pid, t->task.id});
  }
  return index;
}

// Null means no task was made from the item in the projects indexed. The pointer refers into the
// index and holds only while the index lives unchanged.
const std::vector<Holder>* holders_of(const SpawnedIndex& index, std::string_view item) {
  for (const auto& [k, v] : index)
    if (k == item) return &v;
  return nullptr;
}

namespace {

using K = api::RecordError::Kind;

std::string planner_joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

// Blank text counts as not given, so callers fall back to their default title: "  Roadmap " gives
// "Roadmap", and "   " gives nothing.
std::optional<std::string> planner_trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// Two views of the same task list: items by id, and the items directly under each parent id. The
// pointers borrow from the list plan_conversion loaded, so that list must outlive this struct.
struct PlanItems {
  std::unordered_map<std::string, const v2_tasks::Task*> by_id;
  std::unordered_map<std::string, std::vector<const v2_tasks::Task*>> children;
};

// The leaves under the named items, depth first in stored order; a phase or
// milestone without children is skipped with its reason.
void planner_expand(const PlanItems& items, const std::string& start, std::set<std::string, std::less<>>& visited,
                    std::vector<const v2_tasks::Task*>& tasks, std::vector<SkippedItem>& skipped) {
  // at() throws for an unknown id, so the caller has to check that `start` is in by_id first.
  std::vector<const v2_tasks::Task*> stack{items.by_id.at(start)};
  while (!stack.empty()) {
    const v2_tasks::Task* t = stack.back();
    stack.pop_back();
    // The set is shared by all the items one project names, so naming an epic and also a story
    // inside it still yields each task once. It also ends the walk when parents form a loop.
    if (!visited.insert(t->id).second) continue;
    auto kids = items.children.find(t->id);
    if (kids != items.children.end() && !kids->second.empty()) {
      // Pushed last to first because the stack gives back the latest entry: children A, B, C are
      // pushed C, B, A and come out A, B, C. An item with children is never a task itself,
      // whatever its kind.
      for (auto it = kids->second.rbegin(); it != kids->second.rend(); ++it) stack.push_back(*it);
      continue;
    }
    // Only items without children get here, so a phase or milestone that has work under it is not
    // skipped: its children were taken instead.
    if (t->kind == "phase")
      skipped.push_back({t->id, t->title, "a phase with nothing under it has no work to make a task of"});
    else if (t->kind == "milestone")
      skipped.push_back({t->id, t->title, "a milestone is a date to meet, not work: it stays in the plan"});
    else
      tasks.push_back(t);
  }
}

std::vector<std::string> planner_path(const PlanItems& items, const v2_tasks::Task& t) {
  std::vector<std::string> up;
  std::optional<std::string> at = t.parent;
  // Climbs from parent to parent, collecting titles from the nearest up; a task under story S
  // under epic E collects S, E and is reversed to E, S. The step limit ends the climb if parents
  // form a loop, and a parent missing from the plan ends it early.
  for (int steps = 0; at && steps < 65; ++steps) {
    auto it = items.by_id.find(*at);
    if (it == items.by_id.end()) break;
    up.push_back(it->second->title);
    at = it->second->parent;
  }
  std::reverse(up.begin(), up.end());
  return up;
}

bool planner_same_name(std::string_view a, std::string_view b) {
  a = text::trim(a);
  b = text::trim(b);
  // Sizes are compared first because this form of std::equal reads as many characters from b as a
  // has. The casts are needed since std::tolower is undefined for negative char values. " Roadmap"
  // and "roadmap " count as the same name.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<ConvertPlan, api::RecordError> plan_conversion(const fs::path& root, std::string_view plan_id,
                                                      const ConvertBody& body,
                                                      const std::vector<std::string>& project_types,
                                                      const std::vector<SpaceInfo>& spaces) {
  const std::string pid(plan_id);
  // 1. The plan.
  auto plan_project = project::get(root, plan_id);
  // A project that cannot be read, has no type or has another type gets the same answer: to the
  // caller there is no such plan.
  if (!plan_project || !plan_project->meta.project_type || *plan_project->meta.project_type != "plan")
    return refuse(K::NotFound, "no plan '" + pid + "': GET /api/plans lists the plans");
  const std::string plan_title = plan_project->meta.title;
  // 2-3. Layout and target.
  std::string layout = body.layout ? *body.layout
                       : body.target && *body.target == "workspace" ? "parentWithChildren"
                                                                    : "one";
  // Checked after the default is filled in: without a layout, target workspace means
  // parentWithChildren and anything else means one. An unknown target therefore passes here as
  // layout one and is refused by the next check.
  if (layout != "one" && layout != "several" && layout != "parentWithChildren")
    return refuse(K::BadRequest, "layout '" + layout + "' must be one, several or parentWithChildren");
  if (body.target && *body.target != "new" && *body.target != "existing" && *body.target != "workspace")
    return refuse(K::BadRequest, "target '" + *body.target + "' must be new, existing or workspace");
  // 4. The projects the request names.
  std::vector<ProjectSpec> specs;
  // Both request forms end up as one list of specs, so the later steps handle a single shape. When
  // projects is given, the title, id, existing and docs of the flat form are not consulted.
  if (!body.projects.empty()) {
    if (!body.items.empty())
      return refuse(K::BadRequest, "items goes either flat (one project) or inside each of projects, not both");
    specs = body.projects;
  } else if (body.existing || !body.items.empty() || body.title) {
    // A request with only a title or an existing project gets this far, and is refused in step 10
    // because it names no items.
    specs.push_back(ProjectSpec{body.title, body.id, body.existing, body.items, body.docs});
  } else {
    return refuse(K::BadRequest, "nothing to make: name the plan items to take (items, or projects:[{items}])");
  }
  // 5. Counts.
  if (specs.size() > kMaxProjectsPerConvert)
    return refuse(K::BadRequest, std::to_string(specs.size()) + " projects in one convert; at most " +
                                     std::to_string(kMaxProjectsPerConvert));
  if (layout == "one" && specs.size() > 1)
    return refuse(K::BadRequest, "layout one makes one project, and " + std::to_string(specs.size()) +
                                     " are named: use layout several or parentWithChildren");
  // 6. Target and existing projects.
  for (const auto& s : specs) {
    // An absent target compares unequal to both texts, so a request without one may mix new and
    // existing projects.
    if (body.target == "new" && s.existing)
      return refuse(K::BadRequest, "target new makes new projects: leave existing out, or use target existing");
    if (body.target == "existing" && !s.existing)
      return refuse(K::BadRequest, "target existing: name the existing project of each (existing)");
  }
  // 7-8. Workspace wanted; the project type.
  const bool wants_workspace = body.workspace || body.target == "workspace";
  const std::string project_type = body.project_type ? *body.project_type : "coding";
  // The type is looked up among the known ones only when some named project is new. The refusal of
  // type plan below applies in either case.
  const bool makes_new = std::any_of(specs.begin(), specs.end(), [](const ProjectSpec& s) { return !s.existing; });
  if (makes_new && std::find(project_types.begin(), project_types.end(), project_type) == project_types.end())
    return refuse(K::BadRequest,
                  "no project type '" + project_type + "'. Known: " + planner_joined(project_types, ", "));
  if (project_type == "plan")
    return refuse(K::BadRequest,
                  "a plan converts into projects, not into plans: leave projectType out (coding) or name another type");
  // 9. The plan's items, documents and links.
  auto tasks = collections::load_tasks_cached(root, plan_id);
  if (!tasks) return refuse(K::Store, tasks.error());
  PlanItems items;
  // All items are entered by id before any expansion, since a named item may appear anywhere in
  // the stored order. The children lists are filled in that same order, which is what makes the
  // tasks come out in stored order.
  for (const auto& t : **tasks) items.by_id.emplace(t->task.id, &t->task);
  for (const auto& t : **tasks)
    if (t->task.parent) items.children[*t->task.parent].push_back(&t->task);
  auto doc_paths = plan_doc_paths(root, plan_id);
  if (!doc_paths) return std::unexpected(doc_paths.error());
  // Counts the ids as the request names them, before expansion: an epic counts as one however many
  // tasks lie under it. Two projects naming 6000 items each make 12000 and are refused.
  std::size_t named = 0;
  for (const auto& s : specs) named += s.items.size();
  if (named > kMaxItemsPerConvert)
    return refuse(K::BadRequest, std::to_string(named) + " items in one convert; at most " +
                                     std::to_string(kMaxItemsPerConvert));
  auto links = plans::load_links(root, plan_id);
  if (!links) return std::unexpected(links.error());

  ConvertPlan out;
  out.plan = pid;
  out.layout = layout;
  out.project_type = project_type;
  out.repo = body.repo.value_or(true);
  // The ids this request has claimed so far. Every id choice, for new projects and for a new
  // parent, is given this set, and the ids of existing projects are added to it.
  TakenIds taken;
  // Holds leaf tasks only, never the epics or stories they came from. Numbers start at 1 to match
  // the refusal texts, so project_of subtracts 1.
  std::map<std::string, std::size_t, std::less<>> item_spec;  // task item -> spec number
  std::set<std::string, std::less<>> existing_named;
  // 10. Each project the request names.
  for (std::size_t n = 1; n <= specs.size(); ++n) {
    const ProjectSpec& s = specs[n - 1];
    const std::string num = std::to_string(n);
    // Unlike docs, an empty items list does not stand for everything.
    if (s.items.empty())
      return refuse(K::BadRequest, "project " + num + " names no plan items: pick the epics or items it is made from");
    // Fresh for each project on purpose: with one set for all, an item chosen by two projects
    // would silently go to the first instead of being refused through item_spec.
    std::set<std::string, std::less<>> visited;
    std::vector<const v2_tasks::Task*> leaves;
    ProjectPlan pp;
    for (const auto& id : s.items) {
      if (!items.by_id.contains(id))
        return refuse(K::NotFound,
                      "no item '" + id + "' in plan '" + pid + "': read the plan again (GET /api/plans/" + pid + ")");
      planner_expand(items, id, visited, leaves, pp.skipped);
    }
    for (const auto* t : leaves) {
      // Comparing leaves also finds overlaps the named ids hide. If project 1 names an epic
      // holding T1 and T2, and project 2 names T2, the emplace for T2 finds the number 1 already
      // there and the request is refused.
      auto [it, fresh] = item_spec.emplace(t->id, n);
      if (!fresh && it->second != n)
        return refuse(K::BadRequest, "item '" + t->title + "' (" + t->id + ") is in project " +
                                         std::to_string(it->second) + " and project " + num +
                                         ": give each item to one project");
    }
    // Every named item normally ends in a task or a skipped entry, so the text can quote what was
    // skipped. The word "nothing" is left for items whose parents form a loop, where the walk
    // meets neither.
    if (leaves.empty()) {
      std::vector<std::string> quoted;
      for (const auto& sk : pp.skipped) quoted.push_back("'" + sk.title + "'");
      return refuse(K::BadRequest, "project " + num + " would get no tasks: the items chosen hold only " +
                                       (quoted.empty() ? std::string("nothing") : planner_joined(quoted, ", ")) +
                                       "; pick epics, stories or tasks");
    }
    std::vector<std::string> chosen_docs;
    if (!s.docs) {
      chosen_docs = *doc_paths;
    } else {
      for (const auto& d : *s.docs) {
        if (std::find(doc_paths->begin(), doc_paths->end(), d) == doc_paths->end())
          return refuse(K::NotFound, "plan '" + pid + "' has no document '" + d + "'" +
                                         (doc_paths->empty() ? std::string(": it has no documents yet")
                                                             : ": its documents are " + planner_joined(*doc_paths, ", ")));
        chosen_docs.push_back(d);
      }
    }
    // Plan items that already have a task in this project. It stays empty for a new project, so
    // none of its tasks is marked as already there.
    std::set<std::string, std::less<>> spawned_items;
    if (!s.existing) {
      // The title is the one given, else that of the item when just one is named, else the plan's.
      // The id is chosen with it before the title is moved into the plan.
      std::string title = planner_trimmed(s.title)
                              ? *planner_trimmed(s.title)
                              : s.items.size() == 1 ? items.by_id.at(s.items[0])->title : plan_title;
      auto id = pick_project_id(root, s.id, title, taken);
      if (!id) return std::unexpected(id.error());
      pp.id = *id;
      pp.title = std::move(title);
    } else {
      auto p = load_existing_project(root, *s.existing, "existing");
      if (!p) return std::unexpected(p.error());
      // Compares the id of the project that was loaded, so two specs leading to the same project
      // are refused.
      if (!existing_named.insert(p->meta.id).second)
        return refuse(K::BadRequest, "project '" + p->meta.id + "' is named twice");
      if (p->meta.plan) {
        const project::PlanRef& ref = *p->meta.plan;
        // A link has two sides: the project's reference to a plan and this plan's own list of
        // links. link_id joins them, and pp.link is set only when both sides agree.
        const bool linked_here = plans::link_by_id(*links, ref.link_id) != nullptr;
        if (ref.plan_id != pid) {
          // A reference to another plan blocks the convert while its link is listed here or that
          // plan still exists. If neither holds, the reference is a leftover: the project is
          // accepted and pp.link stays empty, as for one never linked.
          bool other_lives = linked_here;
          if (!other_lives) {
            auto there = project::exists(root, ref.plan_id);
            if (!there) return refuse(K::Store, there.error().message);
            other_lives = *there;
          }
          if (other_lives)
            return refuse(K::GateNotReady, "project '" + p->meta.id + "' was made from another plan ('" +
                                               ref.plan_id +
                                               "'): a project follows one plan; pick another project or make a new one");
        } else if (linked_here) {
          pp.link = ref.link_id;
        }
      }
      // Reads the project's own tasks rather than spawned_index, which is built later and covers
      // only projects linked from this plan.
      auto own = collections::load_tasks_cached(root, p->meta.id);
      if (!own) return refuse(K::Store, own.error());
      for (const auto& t : **own)
        for (const auto& l : t->task.links)
          if (l.rel == "spawnedFrom" && l.project_id && *l.project_id == pid) spawned_items.insert(l.id);
      pp.id = p->meta.id;
      pp.title = p->meta.title;
      pp.existing = true;
      taken.insert(pp.id);
    }
    pp.items = s.items;
    // Items that already have a task stay in the list with `already` set, rather than being
    // dropped, so dependencies on them are still resolved to this project.
    for (const auto* t : leaves)
      pp.tasks.push_back({t->id, t->title, planner_path(items, *t), spawned_items.contains(t->id)});
    for (const auto& d : chosen_docs) {
      auto text = project::read_artifact(root, plan_id, d);
      if (!text)
        return refuse(K::BadRequest, "plan document '" + d + "' could not be read: " + text.error().message);
      // The copy goes under plan/, so design.md becomes plan/design.md. The revision is computed
      // from the plan's current text.
      DocCopy c{d, "plan/" + d, plan_copies::text_rev(*text), false};
      if (pp.existing) {
        if (auto copy = project::read_artifact(root, pp.id, c.to)) {
          auto parsed = plan_copies::parse_origin(*copy);
          // An existing file may be replaced only if its origin names this very plan and this very
          // document. A file without a readable origin belongs to the project.
          if (!parsed || parsed->origin.plan != pid || parsed->origin.path != d)
            return refuse(K::GateNotReady, "project '" + pp.id + "' has its own '" + c.to +
                                               "' (not a copy of the plan's '" + d +
                                               "'): move it, or leave that document out");
          // The copy's text is measured against the revision noted when it was made, not against
          // the plan's current one. A copy that is merely out of date thus still matches and is
          // replaced, while one changed in the project does not match and is refused.
          if (plan_copies::text_rev(parsed->text) != parsed->origin.rev)
            return refuse(K::GateNotReady, "project '" + pp.id + "' edited its copy '" + c.to +
                                               "': making it again would lose those edits. Leave '" + d +
                                               "' out of the documents, or update the copy first (it asks)");
          c.replaces = true;
        }
      }
      pp.docs.push_back(std::move(c));
    }
    out.projects.push_back(std::move(pp));
  }
  // 11. Dependencies.
  std::vector<std::string> linked_projects;
  // Only links whose project still exists are searched for tasks made earlier.
  for (const auto& l : *links)
    if (l.exists) linked_projects.push_back(l.project);
  auto index = spawned_index(root, plan_id, linked_projects);
  if (!index) return std::unexpected(index.error());
  auto deps = dependencies_of(root, plan_id);
  if (!deps) return std::unexpected(deps.error());
  // Which project of this request turns an item into a task.
  auto project_of = [&](std::string_view item) -> const ProjectPlan* {
    // The pointer leads into out.projects, which no longer grows at this stage, so it stays valid.
    // Item number 2 gives projects[1]. An epic or story with children gives null, since item_spec
    // knows only leaves.
    auto it = item_spec.find(item);
    return it == item_spec.end() ? nullptr : &out.projects[it->second - 1];
  };
  auto title_of = [&](const PlanDependency& d) {
    // The items of another plan are not loaded here, so the id stands in for the title, as it does
    // for an id this plan does not have.
    if (d.on_plan) return d.on;
    auto it = items.by_id.find(d.on);
    return it == items.by_id.end() ? d.on : it->second->title;
  };
  // Each item's dependencies in stored order, so a task finds its own
  // without going through every dependency of the plan.
  std::unordered_map<std::string_view, std::vector<const PlanDependency*>> deps_of;
  // Keys and pointers borrow from *deps, which must not change while this map is in use.
  for (const auto& d : *deps) deps_of[d.item].push_back(&d);
  for (auto& pp : out.projects)
    for (const auto& t : pp.tasks) {
      auto own = deps_of.find(t.item);
      if (own == deps_of.end()) continue;
      for (const PlanDependency* dp : own->second) {
        const PlanDependency& d = *dp;
        std::string lands;
        // The cases run from the strongest claim down: another plan, then a task made by this
        // request, then one made earlier, else the item stays in the plan. If T2 in project web
        // waits on T1, which this request puts in project api, T2's dependency lands in "api";
        // with both in web it lands "here".
        if (d.on_plan) {
          lands = *d.on_plan;
        } else if (const ProjectPlan* q = project_of(d.on)) {
          lands = q->id == pp.id ? "here" : q->id;
        } else if (const auto* hs = holders_of(*index, d.on); hs && !hs->empty()) {
          // Several projects may hold a task of the same item. The waiting task's own project is
          // preferred; otherwise the first in link order is named.
          const bool here = std::any_of(hs->begin(), hs->end(), [&](const Holder& h) { return h.project == pp.id; });
          lands = here ? "here" : hs->front().project;
        } else {
          lands = "plan";
        }
        pp.dependencies.push_back({d.item, d.on, title_of(d), std::move(lands)});
      }
    }
  // 12. Dependencies elsewhere: holders outside this request of an item
  // whose prerequisite becomes a task now.
  std::set<std::string, std::less<>> request_ids;
  // The items already a task of their project (an item goes to one project).
  std::unordered_set<std::string_view> already_tasks;
  // Both sets must be complete before the next loop, which asks about any project of the request.
  // already_tasks borrows its texts from the task plans, so those must stay in place.
  for (const auto& pp : out.projects) {
    request_ids.insert(pp.id);
    for (const auto& t : pp.tasks)
      if (t.already) already_tasks.insert(t.item);
  }
  for (const auto& d : *deps) {
    if (d.on_plan) continue;
    const ProjectPlan* q = project_of(d.on);
    if (!q) continue;
    // A prerequisite that was a task before brings nothing new to the projects waiting on it.
    // Otherwise, if project old holds item A, A waits on B, and B now becomes a task in project
    // fresh, the entry says that old's A waits on B, which lands in fresh.
    if (already_tasks.contains(d.on)) continue;
    if (const auto* hs = holders_of(*index, d.item))
      for (const auto& h : *hs)
        if (!request_ids.contains(h.project)) out.elsewhere.push_back({h.project, d.item, d.on, title_of(d), q->id});
  }
  // 13. Every project.
  auto metas = projects::list_meta(root);
  if (!metas) return refuse(K::Store, metas.error().message);
  // 14. Parent and adopt.
  if (layout == "parentWithChildren") {
    ProjectRef parent;
    // Leaving parent out is allowed with this layout: the empty spec leads to a new parent titled
    // after the plan.
    const ParentSpec ps = body.parent.value_or(ParentSpec{});
    if (ps.existing) {
      auto p = load_existing_project(root, *ps.existing, "parent");
      if (!p) return std::unexpected(p.error());
      if (request_ids.contains(p->meta.id))
        return refuse(K::BadRequest, "'" + p->meta.id +
                                         "' cannot be the parent of itself: the parent is one project, its children "
                                         "others");
      parent = {p->meta.id, p->meta.title, true};
    } else {
      std::string title = planner_trimmed(ps.title).value_or(plan_title);
      auto id = pick_project_id(root, ps.id, title, taken);
      if (!id) return std::unexpected(id.error());
      parent = {*id, std::move(title), false};
    }
    // The tree check needs both projects to exist already, because one still to be made has no
    // entry in metas. Each child gets parent_id either way.
    for (auto& pp : out.projects) {
      pp.parent_id = parent.id;
      if (parent.existing && pp.existing)
        if (auto ok = project_tree::check_new_parent(*metas, pp.id, parent.id); !ok)
          return refuse(K::BadRequest, ok.error().message);
    }
    // Handled after the parent is settled, because an adopted project may be neither the parent
    // nor one of the request's projects and, under an existing parent, must also pass the tree
    // check.
    for (const auto& a : body.adopt) {
      auto p = load_existing_project(root, a, "adopt");
      if (!p) return std::unexpected(p.error());
      if (request_ids.contains(p->meta.id) || p->meta.id == parent.id)
        return refuse(K::BadRequest, "'" + p->meta.id + "' is in adopt and is already part of this convert");
      if (parent.existing)
        if (auto ok = project_tree::check_new_parent(*metas, p->meta.id, parent.id); !ok)
          return refuse(K::BadRequest, ok.error().message);
      out.adopt.push_back({p->meta.id, p->meta.title, true});
    }
    // Moved only now, since the loops above still read parent.id and parent.existing.
    out.parent = std::move(parent);
  } else if (body.parent || !body.adopt.empty()) {
    return refuse(K::BadRequest, "parent and adopt go with layout parentWithChildren (or target workspace)");
  }
  // 15. Workspace.
  if (wants_workspace) {
    // With a parent only the parent becomes a member, and the children are not listed; without
    // one, each project of the request is.
    std::vector<std::string> members;
    if (out.parent)
      members.push_back(out.parent->id);
    else
      for (const auto& pp : out.projects) members.push_back(pp.id);
    const WorkspaceSpec ws = body.workspace.value_or(WorkspaceSpec{});
    WorkspacePlan wp;
    if (ws.existing) {
      auto sp = std::find_if(spaces.begin(), spaces.end(), [&](const SpaceInfo& s) { return s.id == *ws.existing; });
      if (sp == spaces.end())
        return refuse(K::NotFound, "no workspace '" + *ws.existing + "': GET /api/spaces lists them");
      wp.id = sp->id;
      wp.name = sp->name;
      // For an existing workspace, members lists just the ones to add: with {a, b} wanted and a
      // already in, only b remains. The list can be empty. For a new workspace it is the full
      // membership.
      for (const auto& m : members)
        if (std::find(sp->members.begin(), sp->members.end(), m) == sp->members.end()) wp.members.push_back(m);
    } else {
      // The name falls back from the one given to the parent's title, then to the plan's. The
      // clash test runs on the resulting name, so a default can be refused too.
      wp.name = planner_trimmed(ws.name).value_or(out.parent ? out.parent->title : plan_title);
      for (const auto& s : spaces)
        if (planner_same_name(s.name, wp.name))
          return refuse(K::GateNotReady, "a workspace is already called '" + wp.name +
                                             "': give the new one another name, or add to that one");
      wp.members = std::move(members);
    }
    out.workspace = std::move(wp);
  }
  // 16. The plan's revision.
  auto rev = changelog::count(root, plan_id);
  if (!rev) return refuse(K::Store, rev.error().message);
  // A count from the plan's changelog, unlike DocCopy::rev, which is derived from a document's
  // text.
  out.rev = *rev;
  return out;
}

}  // namespace rez::plan_convert

REZ_JSON_RECORD(rez::plan_convert::ParentSpec);
REZ_JSON_RECORD(rez::plan_convert::WorkspaceSpec);
REZ_JSON_RECORD(rez::plan_convert::ConvertPlan);

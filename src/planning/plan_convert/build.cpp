/*
 * Carries out a worked-out conversion of a plan into projects: it makes the projects, nests them,
 * links them to the plan, copies docs, makes tasks, joins those tasks by dependency edges and
 * fills a workspace. The stages run in that order because later ones use ids and records the
 * earlier ones wrote. The caller's step string names the stage in progress, and the journal gains
 * an undo entry after a change succeeds, so an early return leaves both telling how far the work
 * got. Nothing is rolled back here by the builder itself; undo_entry reverses one journal entry
 * when called.
 */
#include "planning/plan_convert/build.hpp"

#include <cmath>
#include <set>
#include <system_error>
#include <unordered_map>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "planning/plan_convert/project_ids.hpp"
#include "planning/plan_convert/spaces.hpp"
#include "planning/plan_copies/copies.hpp"
#include "planning/plan_drift/engine.hpp"
#include "planning/plans/read.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/collections/writes.hpp"
#include "project/config/store.hpp"
#include "project/collections/presets.hpp"
#include "project/project/create.hpp"
#include "project/project/delete.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"
#include "project/project_tree/tree.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/code_folder/code_folder.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/runner.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::plan_convert {

namespace {

using K = api::RecordError::Kind;

std::unexpected<api::RecordError> build_store(std::string text) { return refuse(K::Store, std::move(text)); }

// The plan's plan_links declaration, which the record writes take.
Built<project::CollectionSpec> build_links_collection(const fs::path& root, std::string_view plan_id) {
  // A store failure is passed on as it is, while other failures, and a name that resolves to
  // something other than a collection spec, become the "has no plan_links" error below.
  auto resolved = collections::resolve(root, plan_id, "plan_links");
  if (resolved)
    if (auto* spec = std::get_if<project::CollectionSpec>(&*resolved)) return *spec;
  if (!resolved && resolved.error().kind == K::Store) return std::unexpected(resolved.error());
  return build_store("plan '" + std::string(plan_id) + "' has no plan_links collection");
}

// Takes the id from an answer that either wraps the record under "record" or is the record itself.
// It returns an empty string when there is no string id, so callers that need an id must have a
// fallback.
std::string build_id_of(const json::Value& answer) {
  const json::Value* rec = answer.find("record");
  if (!rec) rec = &answer;
  const json::Value* id = rec->find("id");
  return id && id->is_string() ? id->as_string() : std::string();
}

json::Value build_texts(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// The old acknowledged state with the new one's names it lacks.
json::Value build_merged_state(const json::Value& old_state, const json::Object& fresh) {
  // Without an old object there is nothing acknowledged to keep, so the new state is taken whole.
  if (!old_state.is_object()) return fresh;
  json::Object merged = old_state.as_object();
  // Names already in the old state keep their old value, so a change not yet acknowledged is not
  // silently accepted by converting more of the plan. With old items {a: 1} and fresh items {a: 2,
  // b: 5} the result is {a: 1, b: 5}.
  for (const char* key : {"items", "docs"}) {
    const json::Value* have = merged.find(key);
    json::Object part = have && have->is_object() ? have->as_object() : json::Object{};
    if (const json::Value* add = fresh.find(key); add && add->is_object())
      for (const auto& [k, v] : add->as_object())
        if (!part.find(k)) part.push_back(k, v);
    merged.set(key, json::Value(std::move(part)));
  }
  // The "fields" part is not merged name by name: an old object stays whole, and otherwise the
  // fresh one replaces it, or null when the fresh state has none.
  if (const json::Value* f = merged.find("fields"); !f || !f->is_object()) {
    const json::Value* nf = fresh.find("fields");
    merged.set("fields", nf ? *nf : json::Value());
  }
  return merged;
}

std::string build_description(const v2_tasks::Task& item, const TaskPlan& t, const std::string& plan_title,
                              const std::string& plan_id) {
  // The item's title closes its path, so a path of "Build", "API" and the title "Auth" reads
  // "Build › API › Auth". The item's own body, if it has one, comes first, parted from this origin
  // line by a blank line.
  std::vector<std::string> trail = t.path;
  trail.push_back(item.title);
  std::string joined;
  for (const auto& s : trail) joined += (joined.empty() ? "" : " \u203a ") + s;
  std::string out = item.body ? *item.body + "\n\n" : std::string();
  return out + "From the plan \u201c" + plan_title + "\u201d (" + plan_id + "): " + joined + " (" + item.id + ").";
}

Status build_git_init(const fs::path& folder) { return git::init(folder); }

}  // namespace

// Creates one project and, by preset, its layout and repository. An empty preset skips both
// extras, since comparing an empty optional with "coding" is false.
Built<void> create_project(const fs::path& root, const ConvertPlan& plan, const std::optional<std::string>& preset,
                           Journal& journal, const std::string& step, const std::string& id, const std::string& title) {
  auto made = project::create(root, id, title, plan.project_type);
  if (!made) return build_store(made.error().message);
  // Journalled straight after the create, before the preset and repository steps that can still
  // fail, so a half-prepared project can be taken away again.
  journal.push(step, undo::Project{id});
  if (preset) {
    project::Project p = *made;
    if (layout::apply_preset(p, *preset))
      if (auto saved = project::save(root, p); !saved) return build_store(saved.error().message);
  }
  if (preset == "coding" && plan.repo) {
    auto ws = config::load_workspace(config::store_for(root));
    if (!ws) return build_store(ws.error().message);
    auto dir = code_folder::repo_dir(root, id, ws->files.code_folder);
    if (!dir) return build_store(dir.error().message);
    // A folder that already has a git directory is not initialised again; its path is still
    // recorded on the project below.
    if (!resolve::has_git_dir(*dir))
      if (auto init = build_git_init(*dir); !init) return build_store(init.error().message);
    // The path goes into the project's metadata as text, so bytes that are not valid UTF-8 are
    // converted lossily rather than refused.
    const std::string repo = text::lossy_utf8(dir->string());
    auto saved = project::edit(root, id, "repo_init", [&](project::Project& p) -> Result<json::Value> {
      p.meta.repo = repo;
      return json::Value(json::Object{{"onCreate", true}});
    });
    if (!saved) return build_store(saved.error().message);
  }
  return {};
}

// Turns the plan's item dependencies into depends_on edges between the tasks made from those
// items, and returns the number of edges written per project. It must run after the tasks exist,
// because it looks up through the index which project and task hold an item. An item may have
// several holders, so one dependency can give several edges.
Built<std::map<std::string, std::uint64_t>> link_dependencies(const fs::path& root, const ConvertPlan& plan,
                                                              const std::vector<std::string>& made_items,
                                                              Journal& journal) {
  const std::string& pid = plan.plan;
  std::set<std::string, std::less<>> ours;
  for (const auto& pp : plan.projects) ours.insert(pp.id);
  const std::set<std::string, std::less<>> made(made_items.begin(), made_items.end());
  auto links = plans::load_links(root, pid);
  if (!links) return std::unexpected(links.error());
  // The index covers projects linked by earlier conversions as well as this plan's own, so a task
  // made now can also become the target of edges in older projects.
  std::vector<std::string> indexed;
  for (const auto& l : *links)
    if (l.exists) indexed.push_back(l.project);
  for (const auto& pp : plan.projects) indexed.push_back(pp.id);
  auto index = spawned_index(root, pid, indexed);
  if (!index) return std::unexpected(index.error());
  auto deps = dependencies_of(root, pid);
  if (!deps) return std::unexpected(deps.error());
  std::map<std::string, std::uint64_t> counts;
  for (const auto& d : *deps) {
    const auto* dependents = holders_of(*index, d.item);
    if (!dependents) continue;
    // A dependency without on_plan points at an item of this plan; otherwise its target lies in
    // another plan and is linked to directly, without looking for a task.
    const bool here_plan = !d.on_plan;
    const bool made_now = here_plan && made.contains(d.on);
    const auto* prereqs = here_plan ? holders_of(*index, d.on) : nullptr;
    for (const auto& [p, t] : *dependents) {
      // Projects outside this conversion are touched only when the prerequisite's task was made in
      // this run, since that is when their edge can gain a real task to point at.
      if (!ours.contains(p) && !made_now) continue;
      std::string to;
      std::optional<std::string> to_project;
      if (!here_plan) {
        to = d.on;
        to_project = d.on_plan;
      } else if (prereqs && !prereqs->empty()) {
        // A holder in the dependent's own project is preferred, else the first one is taken. If
        // the prerequisite has tasks in A and B, a dependent in B gets B's task and no toProject,
        // while a dependent in C gets A's task with toProject A.
        const Holder* pick = &prereqs->front();
        for (const auto& h : *prereqs)
          if (h.project == p) {
            pick = &h;
            break;
          }
        to = pick->task;
        if (pick->project != p) to_project = pick->project;
      } else {
        // No task holds the prerequisite yet, so the edge points at the plan's item itself. A
        // later run finds this edge as the placeholder and turns it to the task once there is one.
        to = d.on;
        to_project = pid;
      }
      // The edges are loaded inside the loop, so the checks can take in edges written on earlier
      // turns for the same project.
      auto edges = collections::load_edges(root, p);
      if (!edges) return build_store(edges.error());
      const auto& list = edges->doc.edges;
      // An edge with the same ends is left alone, which keeps a repeated conversion from adding
      // doubles. Dependency type and lag are not compared, so a difference there changes nothing.
      const bool there = std::any_of(list.begin(), list.end(), [&](const edges::Edge& e) {
        return e.type == "depends_on" && e.from == t && e.to == to && e.to_project == to_project;
      });
      if (there) continue;
      const edges::Edge* placeholder = nullptr;
      // When the target is still the plan's own item, a matching edge was already caught above, so
      // a placeholder is sought only if the target is now something else.
      if (!to_project || *to_project != pid)
        for (const auto& e : list)
          if (e.type == "depends_on" && e.from == t && e.to == d.on && e.to_project == pid) {
            placeholder = &e;
            break;
          }
      if (placeholder) {
        // The placeholder carries the plan's id in toProject, so the patch names that field even
        // when the task is in the same project, sending null. Type and lag are not sent.
        json::Object fields{{"to", to}, {"toProject", to_project ? json::Value(*to_project) : json::Value()}};
        auto patched = collections::patch(root, p, "outline_edges", placeholder->id,
                                          json::Object{{"fields", json::Value(std::move(fields))}});
        if (!patched) return std::unexpected(patched.error());
        std::string id = build_id_of(*patched);
        // The entry holds the old target, not just the id, because undoing a retarget means
        // pointing the edge back, not deleting it. If the answer gives no id, the placeholder's
        // own id serves.
        journal.push("dependencies",
                     undo::EdgeBack{p, id.empty() ? placeholder->id : id, placeholder->to, placeholder->to_project});
      } else {
        json::Object fields{{"from", t}, {"to", to}, {"type", "depends_on"}};
        if (to_project) fields.push_back("toProject", *to_project);
        // Finish-to-start and a lag of zero are left unwritten; other values are stored on the
        // edge.
        if (d.dep_type != "FS") fields.push_back("depType", d.dep_type);
        if (d.lag != 0) fields.push_back("lag", d.lag);
        auto created =
            collections::create(root, p, "outline_edges", json::Object{{"fields", json::Value(std::move(fields))}});
        if (!created) return std::unexpected(created.error());
        journal.push("dependencies", undo::Edge{p, build_id_of(*created)});
      }
      // New and retargeted edges both count; ones that were already there do not.
      ++counts[p];
    }
  }
  return counts;
}

// Runs the stages in order and returns the summary answer. On failure it returns at once, leaving
// the finished changes in place, with step and journal as the caller's record of them.
Built<json::Object> build_projects(const fs::path& root, const ConvertPlan& plan, Journal& journal, std::string& step) {
  const std::string& pid = plan.plan;
  auto ws = config::load_workspace(config::store_for(root));
  if (!ws) return build_store(ws.error().message);
  // Stays empty when the project type is not among the workspace's types, and the new projects
  // then get neither preset layout nor repository.
  std::optional<std::string> preset;
  for (const auto& t : ws->project_types)
    if (t.id == plan.project_type) {
      preset = t.family;  // the layout preset a type seeds its projects from
      break;
    }

  step = "parent";
  // The parent is made before its children, as the tree stage below needs it to exist.
  if (plan.parent && !plan.parent->existing)
    if (auto ok = create_project(root, plan, preset, journal, step, plan.parent->id, plan.parent->title); !ok)
      return std::unexpected(ok.error());

  step = "projects";
  for (const auto& pp : plan.projects)
    if (!pp.existing)
      if (auto ok = create_project(root, plan, preset, journal, step, pp.id, pp.title); !ok)
        return std::unexpected(ok.error());

  step = "tree";
  if (plan.parent) {
    std::vector<std::string> ids;
    for (const auto& pp : plan.projects) ids.push_back(pp.id);
    // Adopted projects are moved under the parent together with the plan's own, but get no link,
    // docs or tasks from this function.
    for (const auto& a : plan.adopt) ids.push_back(a.id);
    for (const auto& id : ids) {
      auto p = project::get(root, id);
      if (!p) return build_store(p.error().message);
      // A project already in place is skipped and not journalled, so undoing leaves its parent
      // alone. For the others, p was read before the move and so still holds the former parent for
      // the entry below.
      if (p->meta.parent_id == plan.parent->id) continue;
      if (auto set = project_tree::set_parent(root, id, plan.parent->id); !set)
        return refuse(K::BadRequest, set.error().message);
      journal.push(step, undo::Parent{id, p->meta.parent_id});
    }
  }

  step = "links";
  std::unordered_map<std::string, std::string> link_of;
  {
    auto spec = build_links_collection(root, pid);
    if (!spec) return std::unexpected(spec.error());
    for (const auto& pp : plan.projects) {
      std::vector<std::string> docs;
      for (const auto& d : pp.docs) docs.push_back(d.from);
      std::string link_id;
      if (!pp.link) {
        // A new link starts out with the current state and the plan's revision as acknowledged, so
        // the project begins in step with the plan.
        auto state = plan_drift::followed_state(root, pid, pp.items, docs);
        if (!state) return std::unexpected(state.error());
        json::Object fields{{"project", pp.id},
                            {"items", build_texts(pp.items)},
                            {"docs", build_texts(docs)},
                            {"ackedRev", std::to_string(plan.rev)},
                            {"ackedState", json::Value(std::move(*state))}};
        auto made = records::create_record(root, pid, *spec, pp.title, std::nullopt, fields);
        if (!made) return std::unexpected(made.error());
        link_id = build_id_of(*made);
        journal.push(step, undo::Link{link_id});
      } else {
        link_id = *pp.link;
        auto rec = collections::get(root, pid, "plan_links", link_id);
        if (!rec) return std::unexpected(rec.error());
        const json::Value* r = rec->find("record");
        if (!r) r = &*rec;
        const json::Value* f = r->find("fields");
        auto field = [&](const char* k) { return f && f->find(k) ? *f->find(k) : json::Value(); };
        // The old values are read before the patch, both to be joined with the new items and docs
        // and to be restored whole on undo. Missing fields come through as null.
        const std::vector<std::string> old_items = string_list(field("items"));
        const std::vector<std::string> old_docs = string_list(field("docs"));
        const json::Value old_state = field("ackedState");
        const auto new_items = union_texts(old_items, pp.items);
        const auto new_docs = union_texts(old_docs, docs);
        auto state = plan_drift::followed_state(root, pid, new_items, new_docs);
        if (!state) return std::unexpected(state.error());
        // An existing link's ackedRev is not patched, and its acknowledged state only gains the
        // names it lacked, so differences pending from before stay visible.
        json::Object patch{{"fields", json::Object{{"items", build_texts(new_items)},
                                                   {"docs", build_texts(new_docs)},
                                                   {"ackedState", build_merged_state(old_state, *state)}}}};
        auto patched = records::patch_record(root, pid, *spec, link_id, json::Value(std::move(patch)));
        if (!patched) return std::unexpected(patched.error());
        journal.push(step, undo::LinkFields{link_id, old_items, old_docs, old_state});
      }
      auto p = project::get(root, pp.id);
      if (!p) return build_store(p.error().message);
      const project::PlanRef ref{pid, link_id};
      // The project also points back at its link. An equal reference is neither rewritten nor
      // journalled; otherwise the old one, which may be empty, is kept for undo.
      if (p->meta.plan != ref) {
        if (auto set = set_project_plan(root, pp.id, ref); !set) return build_store(set.error().message);
        journal.push(step, undo::MetaPlan{pp.id, p->meta.plan});
      }
      link_of[pp.id] = link_id;
    }
  }

  step = "docs";
  for (const auto& pp : plan.projects)
    for (const auto& d : pp.docs) {
      auto text = project::read_artifact(root, pid, d.from);
      if (!text) return refuse(K::BadRequest, text.error().message);
      // Holds the text about to be overwritten in an existing project. When it stays empty, undo
      // removes the file instead of writing it back.
      std::optional<std::string> prev;
      if (pp.existing)
        if (auto old = project::read_artifact(root, pp.id, d.to)) prev = std::move(*old);
      // The revision is computed from the plan's text before stamping, so it can be compared with
      // the plan's document later; the stamped copy is a different text.
      const std::string copy = plan_copies::stamp_origin(*text, {pid, d.from, plan_copies::text_rev(*text)});
      if (auto wrote = project::write_artifact(root, pp.id, d.to, copy); !wrote)
        return build_store(wrote.error().message);
      journal.push(step, undo::Doc{pp.id, d.to, std::move(prev)});
    }

  step = "tasks";
  std::vector<std::string> made_items;
  std::unordered_map<std::string, std::uint64_t> tasks_made;
  {
    auto items = collections::load_tasks_cached(root, pid);
    if (!items) return build_store(items.error());
    // The map holds pointers into the loaded list, so items must stay in scope while by_id is
    // used.
    std::unordered_map<std::string, const v2_tasks::Task*> by_id;
    for (const auto& t : **items) by_id.emplace(t->task.id, &t->task);
    auto plan_project = project::get(root, pid);
    if (!plan_project) return build_store(plan_project.error().message);
    for (const auto& pp : plan.projects) {
      // A project's tasks are made in one write of its list.
      std::vector<json::Object> requests;
      // Runs parallel to requests: entry k names the plan item behind request k. Tasks skipped
      // below are added to neither, and a change that adds to one list must add to the other.
      std::vector<std::string> items_of;
      for (const auto& t : pp.tasks) {
        // Items that already have a task are passed over, so converting again does not make a
        // second one; items no longer in the plan are passed over too.
        if (t.already) continue;
        auto it = by_id.find(t.item);
        if (it == by_id.end()) continue;
        const v2_tasks::Task& item = *it->second;
        json::Array labels;
        for (const auto& l : item.labels) labels.emplace_back(l);
        json::Object fields{{"kind", "task"},
                            {"status", "todo"},
                            {"labels", std::move(labels)},
                            {"links", json::Array{json::Object{{"rel", "spawnedFrom"}, {"id", item.id}, {"projectId", pid}}}}};
        if (item.priority) fields.push_back("priority", *item.priority);
        // JSON has no infinity or NaN, so an estimate that is not finite is written as null.
        if (item.estimate)
          fields.push_back("estimate", std::isfinite(*item.estimate) ? json::Value(*item.estimate) : json::Value());
        requests.push_back(json::Object{{"title", item.title},
                                        {"body", build_description(item, t, plan_project->meta.title, pid)},
                                        {"fields", json::Value(std::move(fields))}});
        items_of.push_back(t.item);
      }
      auto created = collections::create_many(root, pp.id, "tasks", requests);
      std::uint64_t n = 0;
      // Every task made is journalled before a refusal is answered, so the
      // roll-back takes all of them away.
      std::optional<api::RecordError> refused;
      for (std::size_t k = 0; k < created.size(); ++k) {
        // Results are matched to requests by position. One refused task does not stop the walk,
        // and the first refusal is the one reported.
        if (!created[k]) {
          if (!refused) refused = std::move(created[k].error());
          continue;
        }
        journal.push(step, undo::Task{pp.id, build_id_of(*created[k])});
        // Only tasks that were really made are noted; link_dependencies uses the list to decide
        // whether other projects' edges need a new look.
        made_items.push_back(items_of[k]);
        ++n;
      }
      if (refused) return std::unexpected(std::move(*refused));
      tasks_made[pp.id] = n;
    }
  }

  step = "dependencies";
  auto counts = link_dependencies(root, plan, made_items, journal);
  if (!counts) return std::unexpected(counts.error());

  step = "workspace";
  json::Value workspace;
  if (plan.workspace) {
    const WorkspacePlan& w = *plan.workspace;
    if (!w.id) {
      auto made = spaces::create(root, w.name, w.members);
      // A 409 keeps its meaning as a state that is not ready, while other failures count as a bad
      // request.
      if (!made) return refuse(made.error().status == 409 ? K::GateNotReady : K::BadRequest, made.error().message);
      journal.push(step, undo::Space{made->id});
      workspace = json::Object{{"id", made->id}, {"name", made->name}, {"existing", false}};
    } else {
      auto before = spaces::get(root, *w.id);
      if (!before) return refuse(K::BadRequest, before.error().message);
      if (!*before) return refuse(K::NotFound, "no workspace '" + *w.id + "': GET /api/spaces lists them");
      // Only members not yet there are added and journalled, so undo cannot take out a project
      // that belonged before. With members p1 and p2 in the workspace and p2 and p3 wanted, just
      // p3 is added.
      std::vector<std::string> add;
      for (const auto& m : w.members)
        if (std::find((*before)->members.begin(), (*before)->members.end(), m) == (*before)->members.end())
          add.push_back(m);
      SpaceInfo now;
      if (!add.empty()) {
        auto added = spaces::add_projects(root, *w.id, add);
        if (!added) return refuse(K::BadRequest, added.error().message);
        now = std::move(*added);
      } else {
        // With nothing to add, the workspace is read again merely to fill the answer, and no entry
        // is journalled.
        auto got = spaces::get(root, *w.id);
        if (!got) return refuse(K::BadRequest, got.error().message);
        if (!*got) return refuse(K::NotFound, "no workspace '" + *w.id + "'");
        now = std::move(**got);
      }
      for (const auto& m : add) journal.push(step, undo::SpaceMember{*w.id, m});
      workspace = json::Object{{"id", now.id}, {"name", now.name}, {"existing", true}};
    }
  }

  json::Array projects;
  for (const auto& pp : plan.projects) {
    // A project without new edges has no entry in counts and is reported with zero.
    auto c = counts->find(pp.id);
    projects.push_back(json::Object{{"id", pp.id},
                                    {"title", pp.title},
                                    {"existing", pp.existing},
                                    {"linkId", link_of[pp.id]},
                                    {"tasks", tasks_made[pp.id]},
                                    {"docs", static_cast<std::uint64_t>(pp.docs.size())},
                                    {"skipped", static_cast<std::uint64_t>(pp.skipped.size())},
                                    {"dependencies", c == counts->end() ? std::uint64_t{0} : c->second}});
  }
  json::Array adopted;
  for (const auto& a : plan.adopt) adopted.emplace_back(a.id);
  // Edges written in projects outside this plan conversion are listed apart, by project id. They
  // come from older projects whose prerequisite got its task in this run.
  json::Object elsewhere;
  for (const auto& [id, n] : *counts)
    if (std::none_of(plan.projects.begin(), plan.projects.end(), [&](const ProjectPlan& pp) { return pp.id == id; }))
      elsewhere.push_back(id, n);
  return json::Object{{"parent", plan.parent ? json::to_value(*plan.parent) : json::Value()},
                      {"projects", std::move(projects)},
                      {"adopted", std::move(adopted)},
                      {"dependenciesElsewhere", std::move(elsewhere)},
                      {"workspace", std::move(workspace)}};
}

namespace {

Status build_record_undo(const Result<void, api::RecordError>& r) {
  if (!r) return fail(r.error().diagnostic());
  return {};
}

// Reverses one journal entry, with an overload per kind of change. std::visit needs a match for
// each alternative, so a new kind of entry does not compile until it is handled here. Root is held
// by reference, so the visitor must not outlive the caller's path.
struct BuildUndo {
  const fs::path& root;
  std::string_view plan_id;
  Status operator()(const undo::Project& e) const {
    if (auto gone = project::delete_project(root, e.id); !gone) return fail(gone.error().message);
    return {};
  }
  Status operator()(const undo::Parent& e) const {
    if (auto set = project_tree::set_parent(root, e.id, e.prev); !set) return fail(set.error().message);
    return {};
  }
  Status operator()(const undo::Link& e) const {
    // The entry holds just the link's id, so the collection spec is resolved anew; if the plan's
    // declaration cannot be found, this undo fails.
    auto spec = build_links_collection(root, plan_id);
    if (!spec) return fail(spec.error().diagnostic());
    return build_record_undo(records::delete_record(root, plan_id, *spec, e.id));
  }
  Status operator()(const undo::LinkFields& e) const {
    auto spec = build_links_collection(root, plan_id);
    if (!spec) return fail(spec.error().diagnostic());
    // Puts back the three values the conversion patched, replacing the joined lists rather than
    // taking single names out.
    json::Object patch{
        {"fields", json::Object{{"items", build_texts(e.items)}, {"docs", build_texts(e.docs)}, {"ackedState", e.state}}}};
    auto r = records::patch_record(root, plan_id, *spec, e.rid, json::Value(std::move(patch)));
    if (!r) return fail(r.error().diagnostic());
    return {};
  }
  Status operator()(const undo::MetaPlan& e) const { return set_project_plan(root, e.id, e.prev); }
  Status operator()(const undo::Doc& e) const {
    // No earlier text means the conversion brought the file, so it is removed; otherwise the old
    // text is written over the copy.
    if (!e.prev) return project::remove_artifact(root, e.project, e.path);
    if (auto w = project::write_artifact(root, e.project, e.path, *e.prev); !w) return fail(w.error().message);
    return {};
  }
  Status operator()(const undo::Task& e) const {
    return build_record_undo(collections::remove(root, e.project, "tasks", e.id));
  }
  Status operator()(const undo::Edge& e) const {
    return build_record_undo(collections::remove(root, e.project, "outline_edges", e.id));
  }
  Status operator()(const undo::EdgeBack& e) const {
    // A null toProject is sent when the old target had none, so the field is named in the patch
    // either way.
    json::Object fields{{"to", e.to}, {"toProject", e.to_project ? json::Value(*e.to_project) : json::Value()}};
    auto r = collections::patch(root, e.project, "outline_edges", e.id,
                                json::Object{{"fields", json::Value(std::move(fields))}});
    if (!r) return fail(r.error().diagnostic());
    return {};
  }
  Status operator()(const undo::Space& e) const { return spaces::undo_space(root, e.id); }
  Status operator()(const undo::SpaceMember& e) const { return spaces::undo_space_member(root, e.space, e.project); }
};

}  // namespace

// Undoes one entry and reports failure as a status, without touching the journal. Entries should
// be taken newest first: tasks, docs and edges sit in projects whose own entries come earlier, and
// deleting a project first would leave the later entries without their target.
Status undo_entry(const fs::path& root, std::string_view plan_id, const UndoEntry& entry) {
  return std::visit(BuildUndo{root, plan_id}, entry);
}

}  // namespace rez::plan_convert

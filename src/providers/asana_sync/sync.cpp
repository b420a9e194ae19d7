#include <algorithm>
#include <map>
#include <set>

#include "base/json/record.hpp"
#include "base/time/time.hpp"
#include "project/project_store/project.hpp"
#include "project/tasks/task_list.hpp"
#include "project/collections/task_fields.hpp"
#include "project/collections/task_list_change.hpp"
#include "providers/asana_sync/asana_sync.hpp"
#include "secrets/secrets_json/secrets_json.hpp"

namespace rez::asana_sync {

const json::Record<PullFailure>& PullFailure::json_record() {
  static const auto r = json::record<PullFailure>("PullFailure", json::field("asanaGid", &PullFailure::asana_gid),
                                                  json::field("reason", &PullFailure::reason));
  return r;
}
const json::Record<PullReport>& PullReport::json_record() {
  static const auto r =
      json::record<PullReport>("PullReport", json::field("created", &PullReport::created),
                               json::field("updated", &PullReport::updated), json::field("failed", &PullReport::failed));
  return r;
}
const json::Record<PushFailure>& PushFailure::json_record() {
  static const auto r = json::record<PushFailure>("PushFailure", json::field("taskId", &PushFailure::task_id),
                                                  json::field("title", &PushFailure::title),
                                                  json::field("reason", &PushFailure::reason));
  return r;
}
const json::Record<PushReport>& PushReport::json_record() {
  static const auto r = json::record<PushReport>("PushReport", json::field("pushed", &PushReport::pushed),
                                                 json::field("failed", &PushReport::failed));
  return r;
}
const json::Record<ImportPreviewRow>& ImportPreviewRow::json_record() {
  static const auto r = json::record<ImportPreviewRow>(
      "ImportPreviewRow", json::field("gid", &ImportPreviewRow::gid), json::field("name", &ImportPreviewRow::name),
      json::field("completed", &ImportPreviewRow::completed),
      json::field("alreadyImported", &ImportPreviewRow::already_imported));
  return r;
}
const json::Record<ImportSkip>& ImportSkip::json_record() {
  static const auto r = json::record<ImportSkip>("ImportSkip", json::field("title", &ImportSkip::title),
                                                 json::field("reason", &ImportSkip::reason));
  return r;
}
const json::Record<ImportReport>& ImportReport::json_record() {
  static const auto r = json::record<ImportReport>("ImportReport", json::field("imported", &ImportReport::imported),
                                                   json::field("skipped", &ImportReport::skipped));
  return r;
}
const json::Record<ImportBody>& ImportBody::json_record() {
  static const auto r = json::record<ImportBody>("ImportBody", json::field("taskGids", &ImportBody::task_gids));
  return r;
}
const json::Record<ConnectAnswer>& ConnectAnswer::json_record() {
  static const auto r = json::record<ConnectAnswer>("ConnectAnswer", json::field("ok", &ConnectAnswer::ok),
                                                    json::field("projectGid", &ConnectAnswer::project_gid),
                                                    json::field("created", &ConnectAnswer::created));
  return r;
}

namespace {

constexpr std::string_view kProvider = "asana";

// One task of the linked project as Asana lists it.
struct SyncRemote {
  std::string gid;
  std::string name;
  std::string notes;
  bool completed = false;
  std::optional<std::string> parent;  // the gid of its parent task
};

std::string sync_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// A gid is digits only; anything else never reaches a request path.
bool sync_is_gid(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::vector<SyncRemote>> sync_list(const Client& c, std::string_view path) {
  auto data = c.get_all(path);
  if (!data) return std::unexpected(data.error());
  std::vector<SyncRemote> out;
  for (const auto& t : *data) {
    SyncRemote r;
    r.gid = sync_text(t, "gid");
    if (!sync_is_gid(r.gid)) continue;
    r.name = sync_text(t, "name");
    r.notes = sync_text(t, "notes");
    if (const json::Value* d = t.find("completed"); d && d->is_bool()) r.completed = d->as_bool();
    if (const json::Value* p = t.find("parent"); p && p->is_object())
      if (std::string g = sync_text(*p, "gid"); !g.empty()) r.parent = std::move(g);
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<SyncRemote>> sync_project_tasks(const Client& c, std::string_view gid,
                                                                std::string_view fields) {
  return sync_list(c, "/projects/" + std::string(gid) + "/tasks?opt_fields=" + std::string(fields));
}

Result<std::vector<SyncRemote>> sync_subtasks(const Client& c, std::string_view gid) {
  return sync_list(c, "/tasks/" + std::string(gid) + "/subtasks?opt_fields=name,completed");
}

const std::string* sync_linked_gid(const v2_tasks::Task& t) {
  return t.external_ref && t.external_ref->provider == kProvider ? &t.external_ref->id : nullptr;
}

// The Asana gids the project's tasks are linked to.
Result<std::set<std::string>> sync_linked(const fs::path& root, std::string_view project_id) {
  auto list = tasks::load(root, project_id);
  if (!list) return std::unexpected(list.error());
  std::set<std::string> out;
  for (const auto& t : list->tasks)
    if (const std::string* g = sync_linked_gid(t)) out.insert(*g);
  return out;
}

// The Asana subtask gid a checklist line is the twin of ("asana:<gid>").
std::optional<std::string> sync_line_gid(const v2_tasks::ChecklistItem& item);

// A parent's subtasks folded onto its checklist, those a task of the project
// mirrors left out: line n (from 0) is "chk_<parent gid>_<n>", except that a
// line an earlier run keyed by the subtask's own gid ("asana:<gid>") keeps
// that key, the subtask's twin.
std::vector<v2_tasks::ChecklistItem> sync_checklist(std::string_view parent, const std::vector<SyncRemote>& subs,
                                                    const std::set<std::string>& skip = {},
                                                    const std::vector<v2_tasks::ChecklistItem>& before = {}) {
  std::vector<v2_tasks::ChecklistItem> out;
  std::size_t n = 0;
  for (const auto& s : subs) {
    if (skip.contains(s.gid)) continue;
    std::string id = "chk_" + std::string(parent) + "_" + std::to_string(n++);
    for (const auto& old : before)
      if (sync_line_gid(old) == s.gid) id = old.id;
    out.push_back({std::move(id), s.name, s.completed});
  }
  return out;
}

v2_tasks::Task sync_new_task(std::string id, const SyncRemote& r, std::vector<v2_tasks::ChecklistItem> checklist) {
  v2_tasks::Task t;
  t.id = std::move(id);
  t.title = r.name.empty() ? "Asana task " + r.gid : r.name;
  if (!r.notes.empty()) t.body = r.notes;
  t.status = r.completed ? "done" : "todo";
  t.origin = "imported";
  t.created_at = time::now_rfc3339();
  t.external_ref = v2_tasks::ExternalRef{std::string(kProvider), r.gid};
  t.checklist = std::move(checklist);
  return t;
}

// How deep a gid sits under the listing's parents: 0 for a top-level one,
// at most 8, a cycle of parent links ending the walk.
std::size_t sync_nesting_depth(const std::string& gid, const std::map<std::string, std::vector<SyncRemote>>& children) {
  std::map<std::string, std::string> parent_of;
  for (const auto& [p, kids] : children)
    for (const auto& k : kids) parent_of.emplace(k.gid, p);
  std::set<std::string> seen;
  std::size_t depth = 0;
  for (std::string at = gid;;) {
    auto up = parent_of.find(at);
    if (up == parent_of.end() || depth > 7 || seen.contains(up->second)) break;
    seen.insert(up->second);
    ++depth;
    at = up->second;
  }
  return depth;
}

// Asana's name, notes and completion on a task of the project; whether
// anything changed.
bool sync_apply(v2_tasks::Task& t, const SyncRemote& r) {
  bool changed = false;
  if (!r.name.empty() && t.title != r.name) t.title = r.name, changed = true;
  const std::optional<std::string> notes = r.notes.empty() ? std::nullopt : std::optional(r.notes);
  if (t.body != notes) t.body = notes, changed = true;
  if (r.completed && t.status != "done") t.status = "done", changed = true;
  if (!r.completed && t.status == "done") t.status = "todo", changed = true;
  return changed;
}

constexpr std::string_view kNestingRule =
    "an epic is a root (no parent); a story's parent must be an epic; a task's parent must be an epic or a story, or "
    "absent";

// The Asana subtask gid a checklist line is the twin of ("asana:<gid>").
std::optional<std::string> sync_line_gid(const v2_tasks::ChecklistItem& item) {
  constexpr std::string_view kPrefix = "asana:";
  if (!item.id.starts_with(kPrefix)) return std::nullopt;
  std::string g = item.id.substr(kPrefix.size());
  return sync_is_gid(g) ? std::optional(std::move(g)) : std::nullopt;
}

// One task sent to the linked project: a linked task updated, another made
// there; then its checklist as the task's Asana subtasks, a line with a twin
// updated and another made. The gid Asana gave a new task, the gids it gave
// new checklist lines (line id → gid), and the first failure.
struct SyncSent {
  std::optional<std::string> made;
  std::map<std::string, std::string> lines;
  std::optional<std::string> failure;
};
SyncSent sync_send_task(const Client& c, std::string_view project_gid, const v2_tasks::Task& t,
                        const std::optional<std::string>& parent_gid = std::nullopt) {
  json::Object data{{"name", t.title}, {"notes", t.body.value_or("")}, {"completed", t.status == "done"}};
  SyncSent out;
  std::string gid;
  if (const std::string* linked = sync_linked_gid(t)) {
    if (!sync_is_gid(*linked)) return {std::nullopt, {}, "its Asana reference '" + *linked + "' is not an Asana gid"};
    if (auto up = c.put("/tasks/" + *linked, json::Value(std::move(data))); !up)
      return {std::nullopt, {}, up.error().message};
    gid = *linked;
  } else {
    // Under its parent's Asana task when it has one, else in the project.
    if (!parent_gid || !sync_is_gid(*parent_gid))
      data.push_back("projects", json::Array{json::Value(std::string(project_gid))});
    auto made = parent_gid && sync_is_gid(*parent_gid) ? c.post("/tasks/" + *parent_gid + "/subtasks", json::Value(std::move(data)))
                                                       : c.post("/tasks", json::Value(std::move(data)));
    if (!made) return {std::nullopt, {}, made.error().message};
    gid = made->is_object() ? sync_text(*made, "gid") : std::string();
    if (!sync_is_gid(gid)) return {std::nullopt, {}, "asana create task: response carried no gid"};
    out.made = gid;
  }
  for (const auto& item : t.checklist) {
    json::Value line(json::Object{{"name", item.text}, {"completed", item.done}});
    if (auto twin = sync_line_gid(item)) {
      if (auto up = c.put("/tasks/" + *twin, line); !up) {
        out.failure = "checklist line '" + item.text + "': " + up.error().message;
        break;
      }
      continue;
    }
    // A line without its twin is matched by its text among the subtasks
    // Asana has, so a line a pull brought is never made twice.
    if (auto subs = sync_subtasks(c, gid); subs) {
      auto same = std::find_if(subs->begin(), subs->end(), [&](const SyncRemote& s) { return s.name == item.text; });
      if (same != subs->end()) {
        if (auto up = c.put("/tasks/" + same->gid, line); !up) {
          out.failure = "checklist line '" + item.text + "': " + up.error().message;
          break;
        }
        out.lines.emplace(item.id, same->gid);
        continue;
      }
    }
    auto sub = c.post("/tasks/" + gid + "/subtasks", line);
    if (!sub) {
      out.failure = "checklist line '" + item.text + "': " + sub.error().message;
      break;
    }
    if (std::string g = sub->is_object() ? sync_text(*sub, "gid") : std::string(); sync_is_gid(g))
      out.lines.emplace(item.id, std::move(g));
  }
  return out;
}

// What a push learnt of one task: the gid Asana gave it, the gids it gave
// its new checklist lines.
struct SyncAssigned {
  std::optional<std::string> gid;
  std::map<std::string, std::string> lines;
};

// Keeps the gids Asana gave: a task still without a twin takes its own, a
// checklist line still keyed as it was sent is keyed by its subtask's gid.
Result<bool, std::string> sync_keep_gids(const fs::path& root, std::string_view project_id,
                                         const std::map<std::string, SyncAssigned>& assigned) {
  return tasks::change<bool>(root, project_id, [&](tasks::TaskList& l) -> Result<bool, std::string> {
    for (auto& t : l.tasks) {
      auto it = assigned.find(t.id);
      if (it == assigned.end()) continue;
      if (it->second.gid && !sync_linked_gid(t))
        t.external_ref = v2_tasks::ExternalRef{std::string(kProvider), *it->second.gid};
      for (auto& item : t.checklist)
        if (auto g = it->second.lines.find(item.id); g != it->second.lines.end()) item.id = "asana:" + g->second;
    }
    return true;
  });
}

// The gids of one sent task worth keeping, none when there are none.
std::optional<SyncAssigned> sync_assigned(SyncSent& sent) {
  if (!sent.made && sent.lines.empty()) return std::nullopt;
  return SyncAssigned{std::move(sent.made), std::move(sent.lines)};
}

// The client and linked gid of a project whose tasks Asana mirrors and that
// is ready for it; none otherwise.
struct SyncMirror {
  Client client;
  std::string gid;
};
std::optional<SyncMirror> sync_mirror_of(const fs::path& root, std::string_view project_id) {
  auto meta = project::get_meta(root, project_id);
  if (!meta || meta->task_backend != project::TaskBackend::Asana || !tasks::backend_for(*meta)) return std::nullopt;
  auto gid = linked_project_gid(*meta);
  auto pc = client_for_project(*meta);
  if (!gid || !pc) return std::nullopt;
  return SyncMirror{std::move(pc->client), std::move(*gid)};
}

std::optional<v2_tasks::Task> sync_task_of(const fs::path& root, std::string_view project_id,
                                           std::string_view task_id) {
  auto list = tasks::load(root, project_id);
  if (!list) return std::nullopt;
  for (auto& t : list->tasks)
    if (t.id == task_id) return std::move(t);
  return std::nullopt;
}

}  // namespace

Result<std::string> linked_project_gid(const project::Meta& meta) {
  if (!meta.asana || !meta.asana->project_gid || meta.asana->project_gid->empty())
    return std::unexpected("project '" + meta.id + "' has no linked Asana project — run connect first");
  return *meta.asana->project_gid;
}

Result<ProjectClient> client_for_project(const project::Meta& meta) {
  if (!meta.asana) return std::unexpected("project '" + meta.id + "' has no Asana workspace configured yet");
  auto token = secrets_json::lookup("ASANA_TOKEN");
  if (!token) return std::unexpected(std::string("no ASANA_TOKEN secret is set — add it in Settings → Integrations"));
  auto c = Client::make(std::move(*token));
  if (!c) return std::unexpected(c.error());
  return ProjectClient{std::move(*c), *meta.asana};
}

Result<Ensured> ensure_project(const Client& c, const project::AsanaConfig& config,
                                            std::string_view title) {
  if (config.project_gid && !config.project_gid->empty()) return Ensured{*config.project_gid, false};
  auto made =
      c.post("/projects", json::Value(json::Object{{"name", title}, {"workspace", config.workspace_gid}}));
  if (!made) return std::unexpected(made.error());
  std::string gid = made->is_object() ? sync_text(*made, "gid") : std::string();
  if (!sync_is_gid(gid)) return std::unexpected(std::string("asana create project: response carried no gid"));
  return Ensured{std::move(gid), true};
}

Result<std::vector<ImportPreviewRow>> import_preview(const Client& c, const fs::path& root,
                                                                  std::string_view project_id,
                                                                  std::string_view project_gid) {
  auto remote = sync_project_tasks(c, project_gid, "name,completed,parent");
  if (!remote) return std::unexpected(remote.error());
  auto linked = sync_linked(root, project_id);
  if (!linked) return std::unexpected(linked.error());
  std::vector<ImportPreviewRow> rows;
  for (const auto& r : *remote)
    if (!r.parent) rows.push_back({r.gid, r.name, r.completed, linked->contains(r.gid)});
  return rows;
}

Result<ImportReport> import_tasks(const Client& c, const fs::path& root, std::string_view project_id,
                                               std::string_view project_gid, const std::vector<std::string>& gids) {
  auto remote = sync_project_tasks(c, project_gid, "name,notes,completed,parent");
  if (!remote) return std::unexpected(remote.error());
  std::map<std::string, const SyncRemote*, std::less<>> by_gid;
  for (const auto& r : *remote) by_gid.emplace(r.gid, &r);
  // Everything Asana is asked comes before the one change of the task list.
  std::map<std::string, std::vector<v2_tasks::ChecklistItem>> folded;
  for (const auto& g : gids)
    if (auto it = by_gid.find(g); it != by_gid.end() && !folded.contains(g)) {
      auto subs = sync_subtasks(c, g);
      if (!subs) return std::unexpected(subs.error());
      folded.emplace(g, sync_checklist(g, *subs));
    }
  ImportReport report;
  auto done = tasks::change<bool>(root, project_id, [&](tasks::TaskList& list) -> Result<bool, std::string> {
    std::set<std::string> linked;
    for (const auto& t : list.tasks)
      if (const std::string* g = sync_linked_gid(t)) linked.insert(*g);
    for (const auto& g : gids) {
      auto it = by_gid.find(g);
      if (it == by_gid.end()) {
        report.skipped.push_back({g, "not a task in the linked Asana project"});
        continue;
      }
      if (linked.contains(g)) {
        report.skipped.push_back({it->second->name, "already imported"});
        continue;
      }
      auto id = tasks::next_task_id(list, root, project_id);
      if (!id) return std::unexpected(id.error());
      list.tasks.push_back(sync_new_task(std::move(*id), *it->second, folded[g]));
      linked.insert(g);
      ++report.imported;
    }
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return report;
}

Result<PullReport> pull(const Client& c, const fs::path& root, std::string_view project_id,
                        std::string_view project_gid) {
  auto remote = sync_project_tasks(c, project_gid, "name,notes,completed,parent");
  if (!remote) return std::unexpected(remote.error());
  // The listing split by parent: the top-level tasks and each parent's
  // children, both in Asana's order.
  std::vector<const SyncRemote*> top;
  std::map<std::string, std::vector<SyncRemote>> children;
  for (const auto& r : *remote) {
    if (r.parent)
      children[*r.parent].push_back(r);
    else
      top.push_back(&r);
  }
  PullReport report;
  auto done = tasks::change<bool>(root, project_id, [&](tasks::TaskList& list) -> Result<bool, std::string> {
    std::map<std::string, std::size_t> at;  // gid → index in the list (the later of two)
    for (std::size_t i = 0; i < list.tasks.size(); ++i)
      if (const std::string* g = sync_linked_gid(list.tasks[i])) at[*g] = i;
    // Subtasks a task of the project mirrors are no checklist lines.
    std::set<std::string> mirrored;
    for (const auto& [g, _] : at) mirrored.insert(g);
    std::map<std::string, std::string> id_of;  // gid → the id of the task mirroring it now

    // Phase 1: the top-level tasks, their children folded onto checklists.
    for (const SyncRemote* r : top) {
      const auto& kids = children[r->gid];
      if (auto here = at.find(r->gid); here != at.end()) {
        v2_tasks::Task& t = list.tasks[here->second];
        bool changed = sync_apply(t, *r);
        auto checklist = sync_checklist(r->gid, kids, mirrored, t.checklist);
        if (checklist != t.checklist) t.checklist = std::move(checklist), changed = true;
        if (changed) t.updated_at = time::now_rfc3339();
        id_of[r->gid] = t.id;
        ++report.updated;  // every linked top-level task, changed or not
        continue;
      }
      auto id = tasks::next_task_id(list, root, project_id);
      if (!id) return std::unexpected(id.error());
      list.tasks.push_back(sync_new_task(std::move(*id), *r, sync_checklist(r->gid, kids, mirrored)));
      at.emplace(r->gid, list.tasks.size() - 1);
      id_of[r->gid] = list.tasks.back().id;
      ++report.created;
    }

    // Phase 2: children a task of the project mirrors go under their
    // parent's task, shallow parents first; a parent whose kind cannot hold
    // the child is re-kinded where the plan's hierarchy allows it.
    std::vector<std::string> parents;
    for (const auto& [p, _] : children) parents.push_back(p);
    std::vector<std::pair<std::size_t, std::string>> by_depth;
    for (auto& p : parents) by_depth.emplace_back(sync_nesting_depth(p, children), std::move(p));
    std::stable_sort(by_depth.begin(), by_depth.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto index_of = [&](const std::string& id) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < list.tasks.size(); ++i)
        if (list.tasks[i].id == id) return i;
      return std::nullopt;
    };
    for (const auto& [_, p] : by_depth) {
      auto pid = id_of.find(p);
      if (pid == id_of.end()) continue;
      for (const SyncRemote& child : children[p]) {
        auto mirror = at.find(child.gid);
        if (mirror == at.end()) continue;  // a checklist line of its parent
        const std::size_t ci = mirror->second;
        if (list.tasks[ci].id == pid->second) continue;
        const auto pi = index_of(pid->second);
        if (!pi) continue;
        const std::string ck = list.tasks[ci].kind;
        v2_tasks::Task& pt = list.tasks[*pi];
        if (!collections::parent_kind_allowed(ck, pt.kind)) {
          const std::string k = ck == "story" ? "epic" : "story";
          std::optional<std::string> gk;
          if (pt.parent)
            if (auto gi = index_of(*pt.parent)) gk = list.tasks[*gi].kind;
          if (collections::parent_kind_allowed(ck, k) && collections::parent_kind_allowed(k, gk) && (k != "epic" || !pt.parent)) {
            pt.kind = k;
            pt.updated_at = time::now_rfc3339();
          } else {
            report.failed.push_back({child.gid, "asana nests this " + ck + " under '" + pt.title + "' (a " + pt.kind +
                                                    "), which REZ cannot hold — " + std::string(kNestingRule)});
            continue;
          }
        }
        v2_tasks::Task& ct = list.tasks[ci];
        sync_apply(ct, child);
        ct.parent = pid->second;
        ct.updated_at = time::now_rfc3339();
        id_of[child.gid] = ct.id;  // its own children come after it
        ++report.updated;
      }
    }
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return report;
}

// The number of a task's ancestors through `parent` ids, at most 32 steps,
// stopping at a missing parent or one already seen.
std::size_t sync_ancestors(const v2_tasks::Task& t, const std::map<std::string, const v2_tasks::Task*>& by_id) {
  std::set<std::string> seen{t.id};
  std::size_t n = 0;
  for (const v2_tasks::Task* at = &t; at->parent && n < 32;) {
    auto up = by_id.find(*at->parent);
    if (up == by_id.end() || seen.contains(up->first)) break;
    seen.insert(up->first);
    ++n;
    at = up->second;
  }
  return n;
}

// The Asana gid of a task's parent: the parent's own twin, or the one this
// push gave it.
std::optional<std::string> sync_parent_gid(const v2_tasks::Task& t,
                                           const std::map<std::string, const v2_tasks::Task*>& by_id,
                                           const std::map<std::string, SyncAssigned>& assigned) {
  if (!t.parent) return std::nullopt;
  auto p = by_id.find(*t.parent);
  if (p == by_id.end()) return std::nullopt;
  if (const std::string* g = sync_linked_gid(*p->second)) return *g;
  if (auto a = assigned.find(p->first); a != assigned.end() && a->second.gid) return a->second.gid;
  return std::nullopt;
}

Result<PushReport> push(const Client& c, const fs::path& root, std::string_view project_id,
                        std::string_view project_gid) {
  auto list = tasks::load(root, project_id);
  if (!list) return std::unexpected(list.error());
  std::map<std::string, const v2_tasks::Task*> by_id;
  for (const auto& t : list->tasks) by_id.emplace(t.id, &t);
  // Parents before their children.
  std::vector<std::pair<std::size_t, const v2_tasks::Task*>> order;
  for (const auto& t : list->tasks) order.emplace_back(sync_ancestors(t, by_id), &t);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  PushReport report;
  std::map<std::string, SyncAssigned> assigned;  // task id → the gids Asana gave
  for (const auto& [_, t] : order) {
    auto sent = sync_send_task(c, project_gid, *t, sync_parent_gid(*t, by_id, assigned));
    if (auto a = sync_assigned(sent)) assigned.emplace(t->id, std::move(*a));
    if (sent.failure) {
      report.failed.push_back({t->id, t->title, std::move(*sent.failure)});
      continue;
    }
    ++report.pushed;
  }
  if (!assigned.empty())
    if (auto kept = sync_keep_gids(root, project_id, assigned); !kept) return std::unexpected(kept.error());
  return report;
}

bool mirror_written(const fs::path& root, std::string_view project_id, std::string_view task_id) {
  auto mirror = sync_mirror_of(root, project_id);
  if (!mirror) return false;
  auto task = sync_task_of(root, project_id, task_id);
  if (!task) return false;
  std::optional<std::string> parent_gid;
  if (task->parent)
    if (auto p = sync_task_of(root, project_id, *task->parent))
      if (const std::string* g = sync_linked_gid(*p)) parent_gid = *g;
  auto sent = sync_send_task(mirror->client, mirror->gid, *task, parent_gid);
  auto a = sync_assigned(sent);
  return a && sync_keep_gids(root, project_id, {{task->id, std::move(*a)}}).has_value();
}

std::function<void()> mirror_deleting(const fs::path& root, std::string_view project_id, std::string_view task_id) {
  auto mirror = sync_mirror_of(root, project_id);
  if (!mirror) return {};
  auto task = sync_task_of(root, project_id, task_id);
  const std::string* gid = task ? sync_linked_gid(*task) : nullptr;
  if (!gid || !sync_is_gid(*gid)) return {};
  return [client = std::move(mirror->client), path = "/tasks/" + *gid] { (void)client.remove(path); };
}

}  // namespace rez::asana_sync

/*
 * Changes the stored workspace document, one operation per function. Most functions hand a lambda
 * to edit_workspace or edit_when, which take the "workspace" lock, load the document, run the
 * lambda on that copy and save it; replace_workspace goes through the same steps by itself,
 * because it saves a document other than the loaded one. A lambda may therefore change the copy
 * freely and still return an error: the copy is dropped and the stored document stays as it was.
 * Checks that depend only on the arguments run before the lock, those that depend on stored data
 * run inside the lambda. The spaces revision at the end is separate state held in memory; none of
 * the edits here raises it.
 */
#include "project/config/edits.hpp"

#include <algorithm>
#include <atomic>

#include "base/clock/clock.hpp"
#include "base/ids/ids.hpp"
#include "project/config/lookups.hpp"
#include "project/config/types.hpp"
#include "project/locks/locks.hpp"
#include "service/bus/bus.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "files/agent_launch/agent_launch.hpp"

namespace rez::config {

namespace {
// The same for an edit that may leave the document as it was: it sets
// `write` when there is something to store.
template <class F>
auto edit_when(WorkspaceStore& store, F&& apply) -> decltype(apply(std::declval<Workspace&>(), std::declval<bool&>())) {
  // The lock comes before the load. Loading first would let another writer save in between, and
  // the save below would then undo that change.
  auto lock = locks::write_lock_waiting(store.root, "", "workspace");
  if (lock.refused()) return fail(lock.refusal());
  auto w = load_workspace(store);
  if (!w) return std::unexpected(w.error());
  bool write = false;
  auto r = apply(*w, write);
  // An error and an edit with nothing to store leave the same way, without a save. Whatever the
  // lambda changed while `write` stayed false is lost with the local copy, so a lambda must set it
  // on each path whose changes matter.
  if (!r || !write) return r;
  if (auto st = links::save_workspace(store, *w); !st) return std::unexpected(st.error());
  return r;
}

// The pointer goes into w.project_types, so it must not be used after a type is added to or
// removed from that vector. Null when no type has the id.
ProjectType* find_type_edits(Workspace& w, std::string_view id) {
  for (ProjectType& t : w.project_types)
    if (t.id == id) return &t;
  return nullptr;
}

Result<ProjectType*> type_or_fail(Workspace& w, std::string_view id) {
  if (ProjectType* t = find_type_edits(w, id)) return t;
  return fail("no such project type: " + std::string(id));
}
}  // namespace

Result<bool> remove_project_group(WorkspaceStore& store, std::string_view id) {
  return edit_workspace(store, [&](Workspace& w) -> Result<bool> {
    // An unknown id gives false and not an error, so edit_workspace still saves the document in
    // that case.
    return std::erase_if(w.project_groups, [&](const ProjectGroup& g) { return g.id == id; }) > 0;
  });
}

Result<std::vector<ProjectGroup>> save_project_group(WorkspaceStore& store, std::optional<std::string> id,
                                                     std::string label, std::optional<std::int64_t> order) {
  return edit_workspace(store, [&](Workspace& w) -> Result<std::vector<ProjectGroup>> {
    if (!id) {
      // The 0 stands only for an empty list. Otherwise the maximum starts from the first group's
      // order and not from 0, so that negative orders count too: orders 3, 7 and 5 give 8, while
      // -5 and -2 give -1.
      std::int64_t next = 0;
      if (!w.project_groups.empty()) {
        next = w.project_groups.front().order;
        for (const auto& g : w.project_groups) next = std::max(next, g.order);
        ++next;
      }
      ProjectGroup g;
      g.id = ids::group_id();
      g.label = std::move(label);
      // A given order is taken as it is, even when another group already has it.
      g.order = order.value_or(next);
      w.project_groups.push_back(std::move(g));
      return w.project_groups;
    }
    // Only the first group with the id is changed, and its place in the vector stays the same; a
    // missing `order` keeps the stored one.
    for (ProjectGroup& g : w.project_groups)
      if (g.id == *id) {
        g.label = std::move(label);
        if (order) g.order = *order;
        return w.project_groups;
      }
    return fail("no such group '" + *id + "'");
  });
}

Status set_component_library(WorkspaceStore& store, bool on) {
  return edit_workspace(store, [&](Workspace& w) -> Status {
    w.design.component_library = on;
    return {};
  });
}

Status set_graphql_mutations(WorkspaceStore& store, bool on) {
  return edit_workspace(store, [&](Workspace& w) -> Status {
    w.graphql.allow_mutations = on;
    return {};
  });
}

Status clear_layout_sweep(const std::filesystem::path& root) {
  return edit_workspace(store_for(root), [](Workspace& w) -> Status {
    // The flag is set without a look at its old value, so a call made when it is already false
    // still saves the document.
    w.layout_sweep_pending = false;
    return {};
  });
}

Status clear_brainstorm_sweep(const std::filesystem::path& root) {
  return edit_workspace(store_for(root), [](Workspace& w) -> Status {
    w.brainstorm_sweep_pending = false;
    return {};
  });
}

Status set_kg_settings(WorkspaceStore& store, json::Value kg) {
  return edit_workspace(store, [&](Workspace& w) -> Status {
    w.kg = kg;
    return {};
  });
}

Status set_handoff_settings(WorkspaceStore& store, std::optional<json::Value> handoff) {
  return edit_workspace(store, [&](Workspace& w) -> Status {
    w.ai.handoff = std::move(handoff);
    return {};
  });
}

Status add_widget(WorkspaceStore& store, std::string_view type_id, std::string_view target, Widget widget,
                  std::optional<std::string> after) {
  return edit_workspace(store, [&](Workspace& w) -> Status {
    // For a rail target this lookup can itself change the document, giving the type its own copy
    // of the workspace's rail. A refusal further down drops that copy too, since nothing is saved
    // then.
    auto list = widget_target(w, type_id, target);
    if (!list) return std::unexpected(list.error());
    auto& ws = **list;
    // Ids need to be unique only within the target list; the same id in another view or rail is
    // not looked for.
    if (std::any_of(ws.begin(), ws.end(), [&](const Widget& x) { return x.id == widget.id; }))
      return fail("widget id '" + widget.id + "' is already used in " + std::string(target));
    // `at` is the place to insert before. With widgets a, b, c and `after` = a, the search stops
    // at a and the step forward gives b, so the result is a, new, b, c. Without `after` the widget
    // goes to the end. The iterator holds only while the list is not resized, so nothing may be
    // added between here and the insert.
    auto at = ws.end();
    if (after) {
      at = std::find_if(ws.begin(), ws.end(), [&](const Widget& x) { return x.id == *after; });
      if (at == ws.end()) return fail("no such widget: " + *after);
      ++at;
    }
    ws.insert(at, std::move(widget));
    return {};
  });
}

Status remove_widget(WorkspaceStore& store, std::string_view type_id, std::string_view target,
                     std::string_view widget_id) {
  return edit_workspace(store, [&](Workspace& w) -> Status {
    auto list = widget_target(w, type_id, target);
    if (!list) return std::unexpected(list.error());
    // Removing nothing is an error, which also keeps a rail copy just made by widget_target from
    // being saved. Removing a widget from a rail the type took over from the workspace saves the
    // type's own shorter copy and leaves the workspace's rail alone.
    if (std::erase_if(**list, [&](const Widget& x) { return x.id == widget_id; }) == 0)
      return fail("no such widget: " + std::string(widget_id));
    return {};
  });
}

Status add_view(WorkspaceStore& store, std::string_view type_id, View view, std::optional<std::string> after) {
  return edit_workspace(store, [&](Workspace& w) -> Status {
    auto t = type_or_fail(w, type_id);
    if (!t) return std::unexpected(t.error());
    // The reference goes into the loaded document through the pointer from type_or_fail, so the
    // insert below changes what edit_workspace saves.
    auto& vs = (*t)->views;
    // The id is compared with the views of this type only; another type may have a view of the
    // same id.
    if (std::any_of(vs.begin(), vs.end(), [&](const View& v) { return v.id == view.id; }))
      return fail("view '" + view.id + "' already exists in '" + std::string(type_id) + "'");
    auto at = vs.end();
    if (after) {
      at = std::find_if(vs.begin(), vs.end(), [&](const View& v) { return v.id == *after; });
      if (at == vs.end()) return fail("no such view: " + *after);
      ++at;
    }
    vs.insert(at, std::move(view));
    return {};
  });
}

Status delete_type_view(WorkspaceStore& store, std::string_view type_id, std::string_view view_id) {
  return edit_workspace(store, [&](Workspace& w) -> Status {
    auto t = type_or_fail(w, type_id);
    if (!t) return std::unexpected(t.error());
    // Unlike remove_project_group, a missing id is refused here, so the document is not saved
    // again for nothing.
    if (std::erase_if((*t)->views, [&](const View& v) { return v.id == view_id; }) == 0)
      return fail("no such view: " + std::string(view_id));
    return {};
  });
}

Status set_view_hidden(WorkspaceStore& store, std::string_view type_id, std::string_view view_id, bool hidden) {
  return edit_workspace(store, [&](Workspace& w) -> Status {
    auto t = type_or_fail(w, type_id);
    if (!t) return std::unexpected(t.error());
    for (View& v : (*t)->views)
      if (v.id == view_id) {
        v.hidden = hidden;
        return {};
      }
    return fail("no such view: " + std::string(view_id));
  });
}

Status add_project_type(WorkspaceStore& store, ProjectType type) {
  // This needs only the id, so it is settled before waiting for the lock. Whether the id is taken
  // depends on the stored types and is asked under the lock, where no other writer can add the
  // same id in between.
  if (is_hardware_project_type(type.id))
    return fail("'" + type.id + "' is a project type REZ 0.5.2 removed (projects of it open as coding); pick another id");
  return edit_workspace(store, [&](Workspace& w) -> Status {
    if (find_type_edits(w, type.id)) return fail("project type '" + type.id + "' already exists");
    w.project_types.push_back(std::move(type));
    return {};
  });
}

Status delete_project_type(WorkspaceStore& store, std::string_view type_id) {
  return edit_workspace(store, [&](Workspace& w) -> Status {
    // The count is tested before the id, so with one type left the answer is this refusal even for
    // an id that names no type. With no types at all the test passes and the next one refuses.
    if (w.project_types.size() == 1) return fail("cannot remove the last project type");
    if (std::erase_if(w.project_types, [&](const ProjectType& t) { return t.id == type_id; }) == 0)
      return fail("no such project type: " + std::string(type_id));
    return {};
  });
}

namespace {
// Entries that are not strings are passed over and match nothing.
bool has_text(const json::Array& list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [&](const json::Value& v) { return v.is_string() && v.as_string() == s; });
}
// The member as a list, made (empty) when it is missing or not a list.
json::Array& list_member(json::Object& o, std::string_view key) {
  // The member is looked up again after the set, because the first pointer is null or refers to
  // the value being replaced. The reference returned goes into `o` and should not be used once
  // another member is set there.
  json::Value* v = o.find(key);
  if (!v || !v->is_array()) {
    o.set(std::string(key), json::Array{});
    v = o.find(key);
  }
  return v->as_array();
}
// A member of another kind, null included, is replaced by an empty object and its old value is
// lost. Calls can be nested to make a whole path, as restore_type_settings does for services and
// config.
json::Object& object_member(json::Object& o, std::string_view key) {
  json::Value* v = o.find(key);
  if (!v || !v->is_object()) {
    o.set(std::string(key), json::Object{});
    v = o.find(key);
  }
  return v->as_object();
}
std::optional<std::string> text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}
bool space_exists(const Workspace& w, std::string_view id) {
  // text_of gives no value for an entry without a text id, and that compares unequal to every
  // string, so such an entry never counts as the space asked for.
  return std::any_of(w.spaces.begin(), w.spaces.end(), [&](const json::Value& s) { return text_of(s, "id") == id; });
}
// Tests the form of the key only. Whether a space with that id is in the document is a question
// for space_exists, which needs the loaded document.
Status space_key_check(std::string_view key) {
  if (key == "all" || is_space_id(key)) return {};
  return fail("'" + std::string(key) + "' is not a workspace id.");
}
}  // namespace

Result<std::vector<std::string>> restore_type_settings(WorkspaceStore& store, std::string_view type_id,
                                                       const std::vector<std::string>& keys,
                                                       const json::Object& template_overrides) {
  return edit_when(store, [&](Workspace& w, bool& write) -> Result<std::vector<std::string>> {
    std::vector<std::string> restored;
    auto type = std::find_if(w.space_types.begin(), w.space_types.end(),
                             [&](const json::Value& t) { return t.is_object() && text_of(t, "id") == type_id; });
    if (type == w.space_types.end()) return restored;
    // This may add an empty "overrides" to the loaded type. If nothing is restored, `write` stays
    // false and the addition is never stored.
    json::Object& overrides = object_member(type->as_object(), "overrides");
    auto wanted = [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
    for (const char* key : {"newProject", "process"}) {
      const json::Value* from = template_overrides.find(key);
      const json::Value* have = overrides.find(key);
      // Null counts as absent on both sides: a template's null restores nothing, and a type's null
      // is overwritten by the template's value.
      if (!wanted(key) || !from || from->is_null() || (have && !have->is_null())) continue;
      overrides.set(key, *from);
      restored.push_back("setting:" + std::string(key));
    }
    const json::Value* from_services = template_overrides.find("services");
    const json::Value* from_config = from_services && from_services->is_object() ? from_services->find("config") : nullptr;
    if (wanted("services.config") && from_config && from_config->is_object()) {
      // The path is made only once the template is known to have a config object, so a template
      // without one adds no empty members.
      json::Object& config = object_member(object_member(overrides, "services"), "config");
      bool any = false;
      // Works service by service: if the template configures a and b and the type already has b,
      // only a is copied and the type's b stays. However many are copied, the result gets a single
      // "setting:services.config".
      for (const auto& [id, value] : from_config->as_object())
        if (!config.find(id)) {
          config.push_back(id, value);
          any = true;
        }
      if (any) restored.push_back("setting:services.config");
    }
    write = !restored.empty();
    return restored;
  });
}

Result<std::vector<std::string>> add_stack_skills_and_mcp(WorkspaceStore& store, const std::vector<std::string>& skills,
                                                          const std::vector<std::string>& mcp,
                                                          std::string_view space_type_id,
                                                          std::string_view template_id) {
  return edit_workspace(store, [&](Workspace& w) -> Result<std::vector<std::string>> {
    std::vector<std::string> added;
    auto type = std::find_if(w.space_types.begin(), w.space_types.end(), [&](const json::Value& t) {
      return t.is_object() && text_of(t, "id") == space_type_id && text_of(t, "fromTemplate") == template_id;
    });
    if (type == w.space_types.end()) return added;
    // edit_workspace saves whatever happens, and object_member and list_member below create what
    // is missing. Working on a copy keeps those empty members out of a type that gains no name;
    // the copy is put back only when something was added.
    json::Value copy = *type;
    json::Object& ai = object_member(object_member(copy.as_object(), "overrides"), "ai");
    json::Array& skill_list = list_member(ai, "skills");
    // Each name is looked up in the list as it grows, so a name given twice is appended and
    // reported once.
    for (const std::string& s : skills)
      if (!has_text(skill_list, s)) {
        skill_list.push_back(json::Value(s));
        added.push_back("skill:" + s);
      }
    // This may add a member to `ai`, and references taken into it earlier may then no longer hold.
    // The skills are finished before this point for that reason; skill_list must not be used below
    // it.
    json::Array& mcp_list = list_member(ai, "mcp");
    for (const std::string& m : mcp)
      if (!has_text(mcp_list, m)) {
        mcp_list.push_back(json::Value(m));
        added.push_back("mcp:" + m);
      }
    if (!added.empty()) *type = std::move(copy);
    return added;
  });
}

Result<bool> unpin_project(WorkspaceStore& store, std::string_view project_id) {
  return edit_when(store, [&](Workspace& w, bool& write) -> Result<bool> {
    if (!w.ui) return false;
    // The pins are edited in a copy, which replaces the stored ones only when the project was
    // found in at least one list.
    auto pins = w.ui->space_pins;
    bool removed = false;
    for (auto& [space, list] : pins)
      if (std::erase(list, std::string(project_id)) > 0) removed = true;
    if (!removed) return false;
    // Runs over all lists, so one that was already empty goes as well. With pins all: [p], s1:
    // [p], s2: [q], taking off p leaves all: [] and s2: [q].
    std::erase_if(pins, [](const auto& e) { return e.second.empty() && e.first != "all"; });
    w.ui->space_pins = std::move(pins);
    write = true;
    return true;
  });
}

Result<std::optional<std::string>> remember_space_project(WorkspaceStore& store, std::string_view space_key,
                                                          std::optional<SpaceProject> pair) {
  if (auto st = space_key_check(space_key); !st) return std::unexpected(st.error());
  if (pair) {
    if (auto st = space_key_check(pair->space); !st) return std::unexpected(st.error());
    if (auto st = check_pinned_project_id_as(pair->project, "projectId"); !st) return std::unexpected(st.error());
  }
  return edit_when(store, [&](Workspace& w, bool& write) -> Result<std::optional<std::string>> {
    // Read for `space_key`, which may differ from the space in the pair, and copied before
    // anything changes, so the pruning below cannot affect the answer.
    std::optional<std::string> before;
    if (w.ui)
      if (auto it = w.ui->space_last.find(std::string(space_key)); it != w.ui->space_last.end())
        before = it->second.project_id;
    // Without a pair the call is a plain read under the lock, and `write` stays false.
    if (!pair) return before;
    if (w.ui)
      if (auto it = w.ui->space_last.find(pair->space);
          it != w.ui->space_last.end() && it->second.project_id == pair->project)
        return before;
    if (pair->space != "all" && !space_exists(w, pair->space)) return before;
    if (!w.ui) w.ui = default_ui_settings();
    // "all" is spared by name because it is not an entry of w.spaces and would otherwise look like
    // a space that has gone. The pair's own space passed the check above, so the entry set next is
    // one this pruning would keep.
    std::erase_if(w.ui->space_last, [&](const auto& e) { return e.first != "all" && !space_exists(w, e.first); });
    w.ui->space_last[pair->space] = SpaceLast{pair->project};
    write = true;
    return before;
  });
}

ProjectType coding_type_preset() { return coding_type(); }
ProjectType general_type_preset() { return general_type(); }

namespace {
bool is_agent_profile(std::string_view p) { return agent_cli::preset_by_profile(p).has_value(); }
}  // namespace

void keep_spaces_on_replace(Workspace& w, const Workspace& host) {
  w.spaces = host.spaces;
  w.space_types = host.space_types;
  w.space_templates = host.space_templates;
  // A ui section is made only when the stored one has something to carry over; otherwise a new
  // document without one stays without. A stored space_last alone does not count, since it is not
  // carried over.
  const bool host_ui_parts =
      host.ui && (host.ui->selected_space_id || !host.ui->space_pins.empty() || host.ui->pinned_project_id);
  if (!w.ui && host_ui_parts) w.ui = default_ui_settings();
  if (w.ui) {
    // The stored values win even when they are empty: a selection, pins or pinned project sent by
    // the client is cleared when the stored document has none.
    w.ui->selected_space_id = host.ui ? host.ui->selected_space_id : std::nullopt;
    w.ui->space_pins = host.ui ? host.ui->space_pins : decltype(w.ui->space_pins){};
    w.ui->pinned_project_id = host.ui ? host.ui->pinned_project_id : std::nullopt;
  }
}

Result<Workspace> replace_workspace(WorkspaceStore& store, Workspace incoming, std::string_view actor) {
  auto lock = locks::write_lock_waiting(store.root, "", "workspace");
  if (lock.refused()) return fail(lock.refusal());
  auto stored = load_workspace(store);
  if (!stored) return std::unexpected(stored.error());
  Workspace& host = *stored;
  Workspace w = std::move(incoming);
  // Must come after the load, under the same lock, so that the values kept are the current ones
  // and not those the client read some time ago.
  keep_spaces_on_replace(w, host);
  w.ai.tiers = host.ai.tiers;
  w.ai.role_tiers = host.ai.role_tiers;
  w.ai.loadouts = host.ai.loadouts;
  if (actor != "ui") {
    const TerminalConfig& ht = host.terminal;
    TerminalConfig& t = w.terminal;
    t.agents.default_agent = ht.agents.default_agent;
    t.agents.permission = ht.agents.permission;
    t.agents.per_agent = ht.agents.per_agent;
    // An agent's profile also stands for a permission mode (patch_terminal_agents picks it by
    // mode), so a change to or from such a profile is undone for these actors. A change between
    // two profiles that are not an agent's goes through.
    if (t.default_profile != ht.default_profile &&
        (is_agent_profile(t.default_profile) || is_agent_profile(ht.default_profile)))
      t.default_profile = ht.default_profile;
    // An unset profile is turned into a text for the comparison only. What is put back is the
    // stored optional itself, so unset stays unset.
    const std::string in_float = t.floating.default_profile.value_or("");
    const std::string host_float = ht.floating.default_profile.value_or("");
    if (in_float != host_float && (is_agent_profile(in_float) || is_agent_profile(host_float)))
      t.floating.default_profile = ht.floating.default_profile;
    for (TerminalTab& tab : t.tabs) {
      // A tab counts as known only when title and profile both match a stored tab. A renamed tab
      // is thus treated as new, and its profile is worked out again from the stored permission
      // settings, not from those the client sent.
      const bool known = std::any_of(ht.tabs.begin(), ht.tabs.end(), [&](const TerminalTab& h) {
        return h.title == tab.title && h.profile == tab.profile;
      });
      if (known) continue;
      tab.profile = agent_launch::configured_level(
          tab.profile, {.permission = ht.agents.permission, .per_agent = &ht.agents.per_agent});
    }
  }
  if (auto st = links::save_workspace(store, w); !st) return std::unexpected(st.error());
  return w;
}

namespace {

// models or perAgent: agent id to a text, null removing the id.
Status patch_agent_map_edits(std::map<std::string, std::string>& into, std::string_view key, const json::Value& v) {
  if (!v.is_object()) return fail(std::string(key) + " must be an object of agent id to a value, null to remove");
  // Ids not named in the patch keep their values. Entries are applied in turn, so a bad one leaves
  // `into` partly changed; the caller must then give up the document, as patch_terminal_agents
  // does by returning the error.
  for (const auto& [id, value] : v.as_object()) {
    if (value.is_null()) into.erase(id);
    else if (value.is_string()) into[id] = value.as_string();
    else return fail(std::string(key) + "." + id + " must be a string or null");
  }
  return {};
}

}  // namespace

// Gives the first problem met as a sentence, or nothing when the section is valid. The order is
// permission, perAgent, default, models, and the two maps are walked in order of agent id, so the
// same settings give the same sentence.
std::optional<std::string> validate_agents(const AgentsConfig& a) {
  const auto mode_ok = [](std::string_view m) { return m == "ask" || m == "auto" || m == "skip"; };
  const auto known = [] {
    std::string ids;
    for (const auto& d : agent_cli::descriptors()) ids += (ids.empty() ? "" : ", ") + std::string(d.id);
    return ids;
  };
  if (!mode_ok(a.permission)) return "terminal.agents.permission is '" + a.permission + "'; it must be ask, auto or skip";
  for (const auto& [id, mode] : a.per_agent) {
    if (!agent_cli::descriptor_by_id(id))
      return "terminal.agents.perAgent names '" + id + "', which is not an agent here. Known: " + known();
    if (!mode_ok(mode)) return "terminal.agents.perAgent." + id + " is '" + mode + "'; it must be ask, auto or skip";
  }
  if (a.default_agent && !agent_cli::descriptor_by_id(*a.default_agent))
    return "terminal.agents.default is '" + *a.default_agent + "', which is not an agent here. Known: " + known();
  for (const auto& [id, model] : a.models) {
    if (!agent_cli::descriptor_by_id(id))
      return "terminal.agents.models names '" + id + "', which is not an agent here. Known: " + known();
    if (auto why = agent_cli::check_model(model)) return "terminal.agents.models." + id + ": " + *why;
  }
  return std::nullopt;
}

Result<AgentsConfig> patch_terminal_agents(WorkspaceStore& store, const json::Object& patch) {
  return edit_workspace(store, [&](Workspace& w) -> Result<AgentsConfig> {
    AgentsConfig& a = w.terminal.agents;
    // A missing key leaves the default alone, null clears it and a text sets it. The id is not
    // looked up here; validate_agents does that once all keys are applied.
    if (const json::Value* v = patch.find("default")) {
      if (v->is_null()) a.default_agent.reset();
      else if (v->is_string()) a.default_agent = v->as_string();
      else return fail("default must be an agent id or null");
    }
    if (const json::Value* v = patch.find("models"))
      if (auto st = patch_agent_map_edits(a.models, "models", *v); !st) return std::unexpected(st.error());
    if (const json::Value* v = patch.find("perAgent"))
      if (auto st = patch_agent_map_edits(a.per_agent, "perAgent", *v); !st) return std::unexpected(st.error());
    if (const json::Value* v = patch.find("permission")) {
      if (!v->is_string()) return fail("permission must be ask, auto or skip");
      a.permission = v->as_string();
    }
    // Checks the merged section and not just the patch, so an invalid value already stored also
    // refuses the edit. It must come before the lines below: it proves that default_agent names a
    // known agent, so `row` is not null.
    if (auto why = validate_agents(a)) return fail(*why);
    // A patch of models alone leaves the default profile as it is. A patch of only permission does
    // move it, to the profile of the default agent stored earlier; clearing the default leaves the
    // old profile in place.
    const bool person_keys = patch.find("default") || patch.find("permission") || patch.find("perAgent");
    if (person_keys && a.default_agent) {
      const auto* row = agent_cli::descriptor_by_id(*a.default_agent);
      const auto mode = agent_launch::configured_permission(
          row->id, {.permission = a.permission, .per_agent = &a.per_agent, .models = &a.models});
      w.terminal.default_profile = std::string(agent_launch::find_variant(*row, mode).profile);
    }
    return a;
  });
}

namespace {
// 0 means not seeded yet, so the counter must never be given 0 as a real value.
std::atomic<std::uint64_t> g_spaces_revision{0};
}  // namespace

std::uint64_t spaces_revision() {
  std::uint64_t v = g_spaces_revision.load();
  if (v != 0) return v;
  // The lower bound of 1 keeps a clock reading of 0 from being stored as the mark for "not
  // seeded".
  const auto seeded = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(clock::now_unix_ms()));
  // `v` is 0 here, so only one thread's seed gets in. A thread that comes second fails the
  // exchange, and the load below gives it the first one's value, raised or not, instead of its
  // own.
  g_spaces_revision.compare_exchange_strong(v, seeded);
  return g_spaces_revision.load();
}

void bump_spaces_revision() {
  // Seeds first. Adding to an unseeded counter would make it 1, which counts as seeded, and the
  // clock would never be used. The count goes up before the notice, so whoever reads it on hearing
  // "spaces" finds the new number.
  spaces_revision();
  g_spaces_revision.fetch_add(1);
  bus::notify("spaces");
}

}  // namespace rez::config

/*
 * Builds the default workspace with its project types, turns project type names into ids, and
 * checks project types and widgets for the save. The checks return the first failure as a
 * sentence: validate_project_type goes through ids, sections and views, and hands each list of
 * widgets to one shared check, which compares the props of strict components with their schema.
 * The defaults are stored through the same save, so what the builders produce has to satisfy these
 * checks. project_type_for goes the other way and loads a root's workspace to find the family of a
 * project.
 */
#include "project/config/types.hpp"
#include "project/config/builders.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "base/fault/fault.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "project/config/lookups.hpp"
#include "project/config/store.hpp"
#include "project/config/views.hpp"

namespace rez::config {

namespace {

// make_view is given no badge here, so the badge is set afterwards. The view starts with exactly
// one widget.
View view(std::string id, std::string label, std::optional<std::string> icon, std::optional<std::string> badge,
          std::string section, Widget w) {
  View v = make_view(std::move(id), std::move(label), std::move(icon), std::move(section), {std::move(w)});
  v.badge = std::move(badge);
  return v;
}
}  // namespace

// Views and sections come from the built-in preset, and the other fields from here, so a change to
// the coding layout belongs in the preset.
ProjectType coding_type() {
  auto preset = layout::builtin_preset("coding");
  // The preset is expected to ship with the program and this function has no way to return an
  // error, so its absence is asserted.
  REZ_ASSERT(preset, "layout-presets.json ships coding");
  ProjectType t;
  t.id = "coding";
  t.label = "Coding";
  t.icon = "\xF0\x9F\x92\xBB";
  t.description = "Software \xE2\x80\x94 a repo, agents, the planning pipeline and the delivery stages.";
  t.views = std::move(preset->views);
  t.sections = std::move(preset->sections);
  t.layout = "terminal";
  t.family = "coding";
  return t;
}

// Unlike in coding_type, the views are written out here. Each view's section must be one of the
// ids in t.sections: a view filed under "misc" would make validate_project_type refuse the default
// workspace.
ProjectType general_type() {
  ProjectType t;
  t.id = "general";
  t.label = "General";
  t.icon = "\xF0\x9F\x93\x9D";
  t.description =
      "Notes, research, anything that is not code \xE2\x80\x94 tasks, notes, decisions and the AI section.";
  t.sections = {{"overview", "Overview", "gauge"}, {"plan", "Plan", "compass"}, {"notes", "Notes", "file-text"},
                {"ai", "AI", "sparkles"}};
  t.views.push_back(view("overview", "Overview", "gauge", std::nullopt, "overview", make_widget("v_overview_main", "overview")));
  t.views.push_back(view("tasks", "Tasks", std::nullopt, "openTasks", "plan", make_widget("g_tasks", "tasks-list")));
  t.views.push_back(view("decisions", "Decisions", std::nullopt, std::nullopt, "plan", make_widget("g_decisions", "decisions")));
  t.views.push_back(view("notes", "Notes", "file-text", std::nullopt, "notes",
                         make_widget("g_notes", "doc", json::Object{{"path", "notes.md"}, {"title", "Notes"}})));
  t.views.push_back(view("knowledge", "Knowledge", std::nullopt, std::nullopt, "notes", make_widget("g_kb", "knowledge")));
  t.views.push_back(view("agents", "Agents", std::nullopt, std::nullopt, "ai", make_widget("g_agents", "agents")));
  t.views.push_back(view("memory", "Memory", std::nullopt, std::nullopt, "ai", make_widget("g_memory", "memory")));
  t.views.push_back(view("reference", "Reference", std::nullopt, std::nullopt, "ai", make_widget("g_reference", "reference")));
  // The views still without an icon take the built-in icon of their id.
  Workspace icons;
  // apply_builtin_icons works on a Workspace, so the views are copied into a throwaway one and t
  // itself is not touched by it.
  ProjectType probe;
  probe.views = t.views;
  icons.project_types.push_back(std::move(probe));
  apply_builtin_icons(icons);
  // The lookup relies on the copy keeping the order of t.views, so that index i means the same
  // view in both. An icon given above wins: notes keeps "file-text", while tasks, which has none,
  // takes what its copy got.
  for (std::size_t i = 0; i < t.views.size(); ++i)
    if (!t.views[i].icon) t.views[i].icon = icons.project_types[0].views[i].icon;
  // The left rail is left unset and the right one is set to an empty list. These are different
  // values: validate_project_type looks into a rail only when it is set, and an empty list passes.
  t.rails = Rails{std::nullopt, std::vector<Widget>{}};
  t.layout = "terminal";
  t.family = "rez";
  return t;
}

// Takes the part before the first slash, trimmed and lowered: " Coding/Web" gives "coding".
// Without a slash, find returns npos and substr takes the whole name. An empty head, as from "" or
// "/web", becomes "coding".
std::string project_type_head(std::string_view name) {
  const auto slash = name.find('/');
  std::string head = text::to_lower(text::trim(name.substr(0, slash)));
  if (head.empty()) return "coding";
  return head;
}

// The head is normalised before the hardware test, so "Electronics/pcb" gives "coding" and
// "General" gives "general". Unknown names pass through, so the result need not be a type the
// workspace defines.
std::string canonical_project_type(std::string_view name) {
  std::string head = project_type_head(name);
  if (is_hardware_project_type(head)) return "coding";
  return head;
}

// Compares exactly, so free text has to be lowered first, as canonical_project_type does through
// project_type_head.
bool is_hardware_project_type(std::string_view id) { return id == "electronics" || id == "woodworking"; }

// Does not normalise: "woodworking" gives "coding", while "Woodworking" comes back unchanged.
std::string hardware_type_as_coding(std::string_view id) {
  return is_hardware_project_type(id) ? "coding" : std::string(id);
}

namespace {

// The words have to be those a JSON schema uses for its types, since fits compares them with the
// schema's own text. Signed and unsigned whole numbers share one word.
std::string_view type_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "boolean";
    case json::Kind::Int:
    case json::Kind::Uint: return "integer";
    case json::Kind::Float: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  return "value";
}

// A whole number also passes as a number: 3 fits "integer" and "number", while a value of kind
// Float fits "number" but not "integer".
bool fits(const json::Value& v, std::string_view type) {
  const std::string_view got = type_name(v);
  return got == type || (type == "number" && got == "integer");
}

// The props of an atomic component against its schema: known props, their
// types and their words.
Status check_props(const Widget& w, const json::Value& schema) {
  const json::Object* props = w.props.get_object();
  const json::Value* known = schema.find("properties");
  // With nothing to compare the widget passes: this covers props that are not an object and a
  // schema without a properties object.
  if (!props || !known || !known->is_object()) return {};
  std::vector<std::string> names;
  for (const auto& m : known->as_object()) names.push_back(m.first);
  // Walks the props the widget has, so one that is left out is not reported.
  for (const auto& [k, v] : *props) {
    const json::Value* p = known->find(k);
    if (!p) return fail("'" + w.component + "' has no prop '" + k + "' — accepted: " + join_comma(names));
    const json::Value* type = p->find("type");
    // The type is tested only when the schema gives it as one word. An entry without a type, or
    // with a list of them, skips this test but still meets the enum test below.
    if (type && type->is_string() && !fits(v, type->as_string()))
      return fail("'" + w.component + "'." + k + " must be a " + type->as_string() + " — got " + json::write(v));
    const json::Value* words = p->find("enum");
    // Whole JSON values are compared, so an enum may hold numbers as well as strings. In the
    // message strings are listed bare and other values as JSON.
    if (words && words->is_array() &&
        std::find(words->as_array().begin(), words->as_array().end(), v) == words->as_array().end()) {
      std::vector<std::string> ws;
      for (const auto& x : words->as_array()) ws.push_back(x.is_string() ? x.as_string() : json::write(x));
      return fail("'" + w.component + "'." + k + " must be one of " + join_comma(ws) + " — got " + json::write(v));
    }
  }
  return {};
}
}  // namespace

namespace {

// The widgets' checks with the words that name where they are, made only
// when one fails: a valid layout is checked without building a sentence.
template <class Where>
Status types_check_widgets(const std::vector<Widget>& widgets, Where where) {
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    const Widget& w = widgets[i];
    if (text::trim(w.id).empty()) return fail("a widget in " + where() + " has an empty id");
    // Each widget is compared with those before it, so the second of a pair raises the message.
    // Ids are compared untrimmed: "tasks" and " tasks" are two ids.
    for (std::size_t j = 0; j < i; ++j)
      if (widgets[j].id == w.id) return fail("duplicate widget id '" + w.id + "' in " + where());
    if (!is_known_component(w.component))
      return fail("unknown widget component '" + w.component + "' in " + where() + ". Known: " +
                  join_comma(component_names()));
    if (w.column && *w.column != "main" && *w.column != "side")
      return fail("widget '" + w.id + "' in " + where() + " asks for column '" + *w.column +
                  "'; only 'main' and 'side' exist");
    // Props are compared only for strict components that have a schema; other components keep
    // whatever props they carry.
    if (is_strict_component(w.component))
      if (const json::Value* schema = component_props_schema_ref(w.component))
        if (auto st = check_props(w, *schema); !st)
          return fail("widget '" + w.id + "' in " + where() + ": " + st.error().message);
  }
  return {};
}

// The first id met a second time, in the order met.
template <class Items>
const std::string* types_first_duplicate_id(const Items& items) {
  // The set holds views of the ids inside items, so no text is copied, but items must not change
  // during the loop. The returned pointer also points into items and lives no longer than they do.
  // Ids plan, notes, notes, plan give notes.
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  for (const auto& i : items)
    if (!seen.insert(i.id).second) return &i.id;
  return nullptr;
}

}  // namespace

// context is only viewed during this call and becomes a string only when a check fails.
Status validate_widgets(const std::vector<Widget>& widgets, std::string_view context) {
  return types_check_widgets(widgets, [context] { return std::string(context); });
}

Status validate_project_type(const ProjectType& t) {
  if (text::trim(t.id).empty()) return fail("a project type has an empty id");
  // Duplicates are looked for before empty ids, so two views with an empty id are reported as a
  // duplicate of ''.
  if (const std::string* d = types_first_duplicate_id(t.views))
    return fail("duplicate view id '" + *d + "' in project type '" + t.id + "'");
  if (const std::string* d = types_first_duplicate_id(t.sections))
    return fail("duplicate section id '" + *d + "' in project type '" + t.id + "'");
  for (const SectionSpec& s : t.sections)
    if (text::trim(s.id).empty())
      return fail("a section in '" + t.id + "' ('" + s.label + "') has an empty id, so nothing can be filed under it");
  const auto section_known = [&t](std::string_view id) {
    return std::any_of(t.sections.begin(), t.sections.end(), [id](const SectionSpec& s) { return s.id == id; });
  };
  for (const View& v : t.views) {
    if (text::trim(v.id).empty()) return fail("a view in '" + t.id + "' has an empty id");
    const auto where = [&t, &v] { return t.id + "/" + v.id; };
    if (v.section) {
      if (text::trim(*v.section).empty())
        return fail("view '" + where() + "' has an empty section; leave it out to render top-level");
      // A type without sections accepts whatever section a view names. Once it defines some, the
      // view's section must be among them, compared untrimmed.
      if (!t.sections.empty() && !section_known(*v.section)) {
        std::vector<std::string_view> known;
        for (const SectionSpec& s : t.sections) known.push_back(s.id);
        return fail("view '" + where() + "' files under section '" + *v.section + "', which '" + t.id +
                    "' does not define. Known: " + join_comma(known) + ".");
      }
    }
    if (v.layout && *v.layout != "stack" && *v.layout != "split")
      return fail("view '" + where() + "' asks for layout '" + *v.layout + "'; only 'stack' and 'split' exist");
    // An unset layout counts as not split, so a widget in the side column needs its view to say
    // "split" outright. This runs before the general widget check to give the more useful
    // sentence.
    if (!(v.layout && *v.layout == "split"))
      for (const Widget& w : v.widgets)
        if (w.column && *w.column == "side")
          return fail("widget '" + w.id + "' in view '" + where() +
                      "' asks for the side column, but that view is not split — set the view's layout to 'split'");
    if (auto st = types_check_widgets(v.widgets, [&where] { return "view '" + where() + "'"; }); !st) return st;
  }
  if (t.rails) {
    if (t.rails->left)
      if (auto st = validate_widgets(*t.rails->left, "rails of '" + t.id + "'"); !st) return st;
    if (t.rails->right)
      if (auto st = validate_widgets(*t.rails->right, "rails of '" + t.id + "'"); !st) return st;
  }
  return {};
}

// Ids are compared as written, so a caller with free text has to normalise it first.
std::optional<std::string> project_type_family(const Workspace& w, std::string_view id) {
  for (const ProjectType& t : w.project_types)
    if (t.id == id) return t.family;
  return std::nullopt;
}

std::optional<std::string> project_type_for(const std::filesystem::path& root, const json::Value& project) {
  std::string name;
  // A projectType string wins and is used as written; otherwise domain goes through
  // canonical_project_type. A domain of "Electronics/pcb" looks up "coding", and so does a project
  // with neither key.
  if (const json::Value* t = project.find("projectType"); t && t->is_string()) {
    name = t->as_string();
  } else {
    const json::Value* d = project.find("domain");
    name = canonical_project_type(d && d->is_string() ? d->as_string() : std::string());
  }
  WorkspaceStore fresh(root);
  auto w = load_workspace(fresh);
  // A workspace that cannot be loaded gives the same empty answer as an unknown type; the error's
  // text is dropped.
  if (!w) return std::nullopt;
  return project_type_family(*w, name);
}

// ---- defaults ----------------------------------------------------------------

DefaultTabs default_terminal_tabs() {
  // The profile named here must be in the terminal catalogue, or validate_workspace refuses the
  // defaults when they are first saved.
  return {"claude-interactive", {TerminalTab{"claude", "claude-interactive", std::nullopt}}};
}

UiSettings default_ui_settings() { return UiSettings{}; }

TerminalConfig default_terminal_settings() {
  TerminalConfig t;
  auto tabs = default_terminal_tabs();
  t.default_profile = tabs.profile;
  t.tabs = std::move(tabs.tabs);
  return t;
}

Brand absent_brand() { return Brand{"REZ Zevireru", "Workbench"}; }
Brand default_brand() { return Brand{"Rez Zevireru", "Workbench"}; }

// write_default stores this for a root without a document, so it must pass validate_workspace: at
// least one project type, distinct type ids and widgets with known components.
Workspace default_workspace() {
  Workspace w;
  w.version = kWorkspaceVersion;
  w.brand = default_brand();
  w.terminal = default_terminal_settings();
  // The ids must differ within the rail, because validate_workspace checks each rail as one list.
  w.rails.left = std::vector<Widget>{make_widget("rail_projects", "project-tree"), make_widget("rail_progress", "progress-rail"),
                                     make_widget("rail_steps", "step-list")};
  // Set to an empty list instead of left unset, so the value says outright that this rail has no
  // widgets.
  w.rails.right = std::vector<Widget>{};
  w.project_types.push_back(coding_type());
  w.project_types.push_back(general_type());
  return w;
}

}  // namespace rez::config

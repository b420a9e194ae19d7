/*
 * Brings a workspace document up to kWorkspaceVersion in place, one version number at a time, each
 * number having a step that edits project types, terminal settings or interface settings.
 * migrate_workspace runs the installed repair first, then turns terminal startup commands into
 * profiles, then applies the steps in rising order through apply_rung. The steps build on one
 * another: later ones look for the section ids, view ids, labels and widgets that earlier ones
 * leave behind, so neither their order nor their literals can change freely. Most edits are
 * guarded by a test that the stored value still has its expected earlier form, which keeps a
 * user's own changes. Work that reaches beyond this document is only marked by pending flags.
 */
#include "project/config/migrate.hpp"
#include "project/config/builders.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include "base/text/text.hpp"
#include "project/config/types.hpp"
#include "project/config/views.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::config {

namespace {
using Views = std::vector<View>;





// The pointer leads into t.views, so an insert or erase on that vector can leave it dangling.
// Callers finish with it before they change the list, or look the view up again.
View* find_view(ProjectType& t, std::string_view id) {
  for (View& v : t.views)
    if (v.id == id) return &v;
  return nullptr;
}
bool has_view(const ProjectType& t, std::string_view id) {
  return std::any_of(t.views.begin(), t.views.end(), [&](const View& v) { return v.id == id; });
}
// Gives the first match as a pointer into t.sections, or null; like find_view's result it does not
// outlive a change to the vector.
SectionSpec* find_section(ProjectType& t, std::string_view id) {
  for (SectionSpec& s : t.sections)
    if (s.id == id) return &s;
  return nullptr;
}
bool has_section(const ProjectType& t, std::string_view id) {
  return std::any_of(t.sections.begin(), t.sections.end(), [&](const SectionSpec& s) { return s.id == id; });
}
// A view without a section is in no section, so this is false for it whatever id is asked for.
bool in_section(const View& v, std::string_view s) { return v.section && *v.section == s; }
// Looks through the widgets of hidden views too, so a component the user has tucked away still
// counts as present and is not added again.
bool has_component(const ProjectType& t, std::string_view c) {
  for (const View& v : t.views)
    for (const Widget& w : v.widgets)
      if (w.component == c) return true;
  return false;
}
// An unset family is not coding. Step 11 fills the family in, which is why the steps that ask this
// question all come after it.
bool coding_family(const ProjectType& t) { return t.family && *t.family == "coding"; }

// A position past the end is clamped to the end, so callers may pass one computed for a longer
// list.
void insert_at(ProjectType& t, std::size_t pos, View v) {
  t.views.insert(t.views.begin() + static_cast<std::ptrdiff_t>(std::min(pos, t.views.size())), std::move(v));
}
// Right after the first view with that id, or at the end.
void insert_after(ProjectType& t, std::string_view after, View v) {
  for (std::size_t i = 0; i < t.views.size(); ++i)
    if (t.views[i].id == after) return insert_at(t, i + 1, std::move(v));
  t.views.push_back(std::move(v));
}
// Falls back to the end of the list when no view has the id.
void insert_before(ProjectType& t, std::string_view before, View v) {
  for (std::size_t i = 0; i < t.views.size(); ++i)
    if (t.views[i].id == before) return insert_at(t, i, std::move(v));
  t.views.push_back(std::move(v));
}
// Hidden views count as occupants, so a section whose views are all hidden stays.
void remove_empty_section(ProjectType& t, std::string_view id) {
  if (std::any_of(t.views.begin(), t.views.end(), [&](const View& v) { return in_section(v, id); })) return;
  std::erase_if(t.sections, [&](const SectionSpec& s) { return s.id == id; });
}
// Compares the ids without regard to their order: both lists are sorted first, `ids` being a copy
// for that purpose. One extra, missing or repeated section makes it false, so a customised set is
// not mistaken for the stock one.
bool sections_exactly(const ProjectType& t, std::vector<std::string_view> ids) {
  if (t.sections.size() != ids.size()) return false;
  std::vector<std::string_view> have;
  for (const auto& s : t.sections) have.push_back(s.id);
  std::sort(have.begin(), have.end());
  std::sort(ids.begin(), ids.end());
  return have == ids;
}
// An id missing from `order` compares as the end position, so such sections go last; the stable
// sort keeps their order among themselves.
void sort_sections(ProjectType& t, const std::vector<std::string_view>& order) {
  std::stable_sort(t.sections.begin(), t.sections.end(), [&](const SectionSpec& a, const SectionSpec& b) {
    return std::find(order.begin(), order.end(), a.id) < std::find(order.begin(), order.end(), b.id);
  });
}
bool iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// Order of the planning views as handed to planning_view_position by steps 8 and 12 and by
// move_view_to_planning.
const std::vector<std::string_view> kEarlyPlanning{"scope",  "technology",    "brainstorm", "prd",
                                                   "tasks",  "review",        "outline-graph", "project"};
// Order used by step 13: unlike the earlier list it has design and decisions, and leaves out
// project, which that step moves to the tech section.
const std::vector<std::string_view> kDesignEraPlanning{"scope", "brainstorm", "prd",           "technology", "design",
                                                       "tasks", "review",     "outline-graph", "decisions"};

// The order of `views` matters as well as its contents: it decides which section a view goes to
// and where it sorts inside that section.
struct SixSection {
  std::string_view id, label, icon;
  std::vector<std::string_view> views;
};
// Built once, on the first call, and kept for the life of the program, so the pointers
// six_section_listing hands out stay valid.
const std::vector<SixSection>& six_sections() {
  static const std::vector<SixSection> s{
      {"overview", "Overview", "gauge", {"overview"}},
      {"plan", "Plan", "compass",
       {"tasks", "prd", "decisions", "technology", "scope", "brainstorm", "review", "outline-graph", "project"}},
      {"design", "Design", "palette", {"theme", "styling"}},
      {"code", "Code", "code", {"git", "repos", "github", "files", "preview", "code-search", "knowledge-graph"}},
      {"ship", "Ship", "rocket",
       {"deployments", "pipeline", "bindings", "health", "checks", "code-review", "verify", "release"}},
      {"ai", "AI", "sparkles", {"agents", "memory", "skills", "mcp", "instructions", "knowledge", "talk", "reference"}},
  };
  return s;
}

// The six-section list that names a view, if any.
const SixSection* six_section_listing(std::string_view view_id) {
  for (const auto& s : six_sections())
    if (std::find(s.views.begin(), s.views.end(), view_id) != s.views.end()) return &s;
  return nullptr;
}

// Sort key of a section: 0 for none, 1 to 6 for the six in order, 7 for an unknown id. "code" is
// at index 3 and so ranks 4.
int section_rank(const std::optional<std::string>& s) {
  if (!s) return 0;
  static const std::vector<std::string_view> order{"overview", "plan", "design", "code", "ship", "ai"};
  auto it = std::find(order.begin(), order.end(), *s);
  return it == order.end() ? 7 : static_cast<int>(it - order.begin()) + 1;
}
// Place of a view in its own section's list, such as 1 for "prd" in "plan". A view that list does
// not name gets SIZE_MAX and therefore sorts behind the listed ones.
std::size_t canonical_index(const View& v) {
  if (!v.section) return SIZE_MAX;
  for (const auto& s : six_sections())
    if (s.id == *v.section) {
      auto it = std::find(s.views.begin(), s.views.end(), v.id);
      return it == s.views.end() ? SIZE_MAX : static_cast<std::size_t>(it - s.views.begin());
    }
  return SIZE_MAX;
}

// Tells a widget list nobody has adjusted: a single widget of the component with no props, title
// or column. The widget's id is not compared.
bool is_bare_default(const View& v, std::string_view component) {
  return v.widgets.size() == 1 && v.widgets[0].component == component && !v.widgets[0].has_props() &&
         !v.widgets[0].title && !v.widgets[0].column;
}

// May come back empty, so each caller tests the result before using it.
std::optional<View> frozen(std::string_view id) { return legacy_coding_view(id); }

// ---- rungs --------------------------------------------------------------------

void rung3(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (t.id != "coding" && t.id != "electronics" && t.id != "woodworking") continue;
    // One section, or one view already assigned to a section, is enough to leave the type alone,
    // so an existing arrangement is not overwritten.
    if (!t.sections.empty() ||
        std::any_of(t.views.begin(), t.views.end(), [](const View& v) { return v.section.has_value(); }))
      continue;
    std::map<std::string_view, std::string_view> where;
    if (t.id == "coding") {
      t.sections = {{"planning", "Planning", {}}, {"spec", "Spec", {}}, {"tech", "Tech", {}},
                    {"ai", "AI", {}},             {"uiux", "UI/UX", {}}, {"files", "Files", {}}};
      where = {{"scope", "planning"},   {"tasks", "planning"}, {"decisions", "planning"}, {"instructions", "spec"},
               {"project", "spec"},     {"technology", "tech"}, {"git", "tech"},          {"preview", "tech"},
               {"agents", "ai"},        {"talk", "ai"},         {"memory", "ai"},         {"knowledge", "ai"},
               {"styling", "uiux"},     {"files", "files"}};
    } else {
      t.sections = {{"guide", "Guide", {}}, {"build", "Build", {}}, {"ai", "AI", {}}};
      if (t.id == "electronics")
        where = {{"steps", "guide"},  {"visuals", "guide"}, {"audio", "guide"}, {"code", "build"},
                 {"parts", "build"},  {"knowledge", "ai"},  {"talk", "ai"},     {"memory", "ai"}};
      else
        where = {{"steps", "guide"},  {"visuals", "guide"}, {"podcast", "guide"}, {"parts", "build"},
                 {"tasks", "build"},  {"knowledge", "ai"},  {"talk", "ai"},       {"memory", "ai"}};
    }
    // Views that the map does not name stay without a section.
    for (View& v : t.views)
      if (auto it = where.find(v.id); it != where.end()) v.section = std::string(it->second);
  }
}

// The preview goes after git, or to the end of the list when the type has no git view.
void rung5(Workspace& w) {
  for (ProjectType& t : w.project_types)
    if (t.id == "coding" && has_section(t, "tech") && !has_view(t, "preview"))
      insert_after(t, "git", make_view("preview", "Preview", "play", "tech", {make_widget("cv_preview_main", "app-preview")}));
}

// Gathers the early planning views of the coding type under "planning" and adds those it lacks.
// Types without that section are skipped.
void rung8(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (t.id != "coding" || !has_section(t, "planning")) continue;
    move_view_to_planning(t, "technology", "tech", std::nullopt);
    // The label is changed only while it is still the one step 3 gave; a label the user chose
    // stays, and so does its icon. Step 9 in turn looks for "Build".
    if (SectionSpec* s = find_section(t, "tech"); s && s->label == "Tech") {
      s->label = "Build";
      s->icon = "hammer";
    }
    move_view_to_planning(t, "project", "spec", "Outline");
    // Has to follow the move of "project": the section goes only if nothing is left in it, and an
    // "instructions" view placed there by step 3 keeps it alive.
    remove_empty_section(t, "spec");
    struct Add {
      const char *id, *label, *icon, *wid, *component;
    };
    for (const Add& a : {Add{"brainstorm", "Brainstorm", "message-circle", "v_brainstorm_main", "brainstorm"},
                         Add{"prd", "PRD", "file-text", "v_prd_main", "prd-outline"},
                         Add{"review", "Review", "check-circle", "v_review_main", "review"}}) {
      if (has_view(t, a.id)) continue;
      // Computed anew for each view, since the ones inserted before it have shifted the list.
      const std::size_t pos = planning_view_position(t, a.id, kEarlyPlanning);
      insert_at(t, pos, make_view(a.id, a.label, a.icon, "planning", {make_widget(a.wid, a.component)}));
    }
    if (View* d = find_view(t, "decisions")) d->hidden = true;
    // Both widget ids must match in this order; a scope view that was edited keeps its widgets and
    // its layout.
    if (View* s = find_view(t, "scope");
        s && s->widgets.size() == 2 && s->widgets[0].id == "cv_scope_doc" && s->widgets[1].id == "cv_scope_shots") {
      s->layout.reset();
      s->widgets = {make_widget("v_scope_main", "scope-cards")};
    }
  }
}

// Renames the tech section again, folds the files section into it and places git, files and
// preview side by side.
void rung9(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (t.id != "coding") continue;
    if (SectionSpec* s = find_section(t, "tech"); s && s->label == "Build") {
      s->label = "Project";
      s->icon = "package";
    }
    // Only a files view still in its own section is moved; the section then disappears unless
    // other views use it.
    if (View* f = find_view(t, "files"); f && in_section(*f, "files")) {
      f->section = "tech";
      remove_empty_section(t, "files");
    }
    if (has_view(t, "files")) {
      auto in_block = [](const View& v) { return v.id == "git" || v.id == "files" || v.id == "preview"; };
      // Counts only views outside the block, because the block is erased before it is put back.
      // With tasks, git, agents, files, preview the count is 2, and the result is tasks, agents,
      // git, files, preview.
      std::size_t files_at = 0;
      for (const View& v : t.views) {
        if (v.id == "files") break;
        if (!in_block(v)) ++files_at;
      }
      // Holds copies, since the erase below destroys the originals.
      std::vector<View> block;
      for (const char* id : {"git", "files", "preview"})
        if (View* v = find_view(t, id)) block.push_back(*v);
      std::erase_if(t.views, in_block);
      t.views.insert(t.views.begin() + static_cast<std::ptrdiff_t>(std::min(files_at, t.views.size())),
                     block.begin(), block.end());
    }
    // The order is imposed only on exactly these four sections; a type with other sections keeps
    // its own order.
    if (sections_exactly(t, {"ai", "planning", "uiux", "tech"})) sort_sections(t, {"ai", "planning", "uiux", "tech"});
  }
}

// Each relabelling tests for the label an earlier step or default left, so names chosen by the
// user survive.
void rung13(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (t.id != "coding") continue;
    if (View* v = find_view(t, "review"); v && v->label == "Review") v->label = "Spec review";
    if (SectionSpec* s = find_section(t, "tech"); s && s->label == "Project") s->label = "Deliver";
    if (View* v = find_view(t, "instructions"); v && v->label == "Instructions") v->label = "Charter";
    // Takes "project" back out of planning, where step 8 had put it. The view is erased before its
    // new position is computed, and the loop ends there because the indices no longer hold.
    for (std::size_t i = 0; i < t.views.size(); ++i)
      if (t.views[i].id == "project" && in_section(t.views[i], "planning")) {
        View moved = std::move(t.views[i]);
        t.views.erase(t.views.begin() + static_cast<std::ptrdiff_t>(i));
        moved.section = "tech";
        insert_at(t, tech_view_position(t, "project"), std::move(moved));
        break;
      }
    // Guards against two visible views with the same name in one section, ignoring ASCII case.
    // Hidden views do not block an addition.
    auto visible_label = [&](std::string_view section, std::string_view label) {
      return std::any_of(t.views.begin(), t.views.end(), [&](const View& v) {
        return in_section(v, section) && !v.hidden && iequals(v.label, label);
      });
    };
    if (has_section(t, "planning") && !has_view(t, "design") && !visible_label("planning", "Design"))
      insert_at(t, planning_view_position(t, "design", kDesignEraPlanning),
                make_view("design", "Design", "shapes", "planning", design_view_widgets()));
    // Views are added one by one, so each position and each label test already takes account of
    // those added before.
    for (const char* id : {"checks", "code-review", "verify", "release", "health"}) {
      if (has_view(t, id)) continue;
      auto v = frozen(id);
      if (!v || visible_label("tech", v->label)) continue;
      insert_at(t, tech_view_position(t, id), std::move(*v));
    }
    // Planning views all of the design era: sorted into that order in the
    // places they occupy.
    std::vector<std::size_t> slots;
    // A single planning view outside the known order turns the sorting off, leaving a list with
    // custom views as the user arranged it.
    bool all_known = true;
    for (std::size_t i = 0; i < t.views.size(); ++i)
      if (in_section(t.views[i], "planning")) {
        slots.push_back(i);
        if (std::find(kDesignEraPlanning.begin(), kDesignEraPlanning.end(), t.views[i].id) == kDesignEraPlanning.end())
          all_known = false;
      }
    if (all_known && !slots.empty()) {
      std::vector<View> planning;
      for (std::size_t i : slots) planning.push_back(t.views[i]);
      std::stable_sort(planning.begin(), planning.end(), [](const View& a, const View& b) {
        return std::find(kDesignEraPlanning.begin(), kDesignEraPlanning.end(), a.id) <
               std::find(kDesignEraPlanning.begin(), kDesignEraPlanning.end(), b.id);
      });
      // Only the recorded places are written. If places 0, 2 and 3 hold tasks, scope and prd, they
      // end up holding scope, prd and tasks, and the view at place 1 is untouched.
      for (std::size_t k = 0; k < slots.size(); ++k) t.views[slots[k]] = std::move(planning[k]);
    }
    static const std::vector<std::pair<std::string_view, std::string_view>> bare{
        {"scope", "scope-cards"},  {"brainstorm", "brainstorm"},       {"prd", "prd-outline"},
        {"technology", "technology"}, {"tasks", "tasks-list"},         {"review", "review"},
        {"outline-graph", "outline-graph"}, {"styling", "styling"},    {"instructions", "briefing"}};
    // Replaces the widgets and layout of views still in their bare form; label, icon, section and
    // hidden state stay as they are.
    for (const auto& [id, component] : bare)
      if (View* v = find_view(t, id); v && is_bare_default(*v, component))
        if (auto f = frozen(id)) {
          v->widgets = f->widgets;
          v->layout = f->layout;
        }
  }
}

json::Object agent_props(const char* role) { return json::Object{{"role", role}, {"height", 200}}; }

// Applies to every type with a "uiux" section, not just the coding one. Step 16 recognises the
// services view by these same two widgets.
void rung14(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (has_section(t, "uiux") && !has_view(t, "services")) {
      View s = make_view("services", "Services", "boxes", "uiux",
                        {make_widget("v_services_main", "services"),
                         make_widget("v_services_agent", "agent-panel", agent_props("design-services"))});
      View* styling = find_view(t, "styling");
      if (styling && in_section(*styling, "uiux")) {
        insert_after(t, "styling", std::move(s));
      } else {
        // Without a styling view in the section, the place is just behind the last "uiux" view, or
        // the end if there is none. The loop tests before it decrements, so the unsigned index
        // does not wrap below 0.
        std::size_t pos = t.views.size();
        for (std::size_t i = t.views.size(); i-- > 0;)
          if (in_section(t.views[i], "uiux")) {
            pos = i + 1;
            break;
          }
        insert_at(t, pos, std::move(s));
      }
    }
    // Starts from the same four sections step 9 ordered and moves "uiux" ahead of "planning".
    if (sections_exactly(t, {"ai", "planning", "uiux", "tech"})) sort_sections(t, {"ai", "uiux", "planning", "tech"});
  }
}

// A coding type with "project" in tech gets the graph behind that view; otherwise it goes behind
// the outline graph in planning, with its section set to match. The `continue` keeps the second
// rule from applying to a type the first one has handled.
void rung15(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (has_view(t, "knowledge-graph")) continue;
    View* project = find_view(t, "project");
    if (coding_family(t) && project && in_section(*project, "tech")) {
      if (auto kg = frozen("knowledge-graph")) insert_after(t, "project", std::move(*kg));
      continue;
    }
    View* og = find_view(t, "outline-graph");
    if (og && in_section(*og, "planning"))
      if (auto kg = frozen("knowledge-graph")) {
        kg->section = "planning";
        insert_after(t, "outline-graph", std::move(*kg));
      }
  }
}

// Folds the design view into technology, drops the services view and adds a screens list to
// styling, each only where the widgets still equal the stock lists built here. Changing one of
// these lists would stop documents that hold the old widgets from being recognised.
void rung16(Workspace& w) {
  const auto design = design_view_widgets();
  const std::vector<Widget> tech_pair{
      make_widget("v_technology_main", "technology", json::Object{{"agentPanel", false}}),
      make_widget("v_technology_agent", "agent-panel", agent_props("planning-technology"))};
  const std::vector<Widget> services_pair{
      make_widget("v_services_main", "services"),
      make_widget("v_services_agent", "agent-panel", agent_props("design-services"))};
  const std::vector<Widget> styling_pair{make_widget("v_styling_main", "styling", json::Object{{"agentPanel", false}}),
                                         make_widget("v_styling_agent", "agent-panel", agent_props("ui-ux"))};
  for (ProjectType& t : w.project_types) {
    View* d = find_view(t, "design");
    View* tech = find_view(t, "technology");
    if (d && in_section(*d, "planning") && same_widgets(d->widgets, design) && tech && in_section(*tech, "planning")) {
      // Technology's own widget, the two record lists of the design view, then technology's agent
      // panel; the design view's agent panel is left out. A technology view already in this form
      // needs only the design view removed.
      std::vector<Widget> four{tech_pair[0], design[0], design[1], tech_pair[1]};
      if (same_widgets(tech->widgets, four)) {
        std::erase_if(t.views, [](const View& v) { return v.id == "design"; });
      } else if (same_widgets(tech->widgets, tech_pair)) {
        // Must come before the erase, which shifts the views and leaves `tech` and `d` unusable.
        tech->widgets = {tech->widgets[0], design[0], design[1], tech->widgets[1]};
        std::erase_if(t.views, [](const View& v) { return v.id == "design"; });
      }
    }
    if (View* s = find_view(t, "services"); s && in_section(*s, "uiux") && same_widgets(s->widgets, services_pair))
      std::erase_if(t.views, [](const View& v) { return v.id == "services"; });
    // The screens list goes to index 1, between the styling widget and its agent panel.
    if (View* s = find_view(t, "styling"); s && in_section(*s, "uiux") && same_widgets(s->widgets, styling_pair))
      s->widgets.insert(s->widgets.begin() + 1,
                        make_widget("v_styling_screens", "records",
                               json::Object{{"collection", "screens"}, {"presentation", "cards"}, {"title", "Screens"}}));
  }
}

// Relies on the family set by step 11 and on the preview still being in the tech section.
void rung17(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (has_view(t, "bindings") || !coding_family(t)) continue;
    View* p = find_view(t, "preview");
    if (p && in_section(*p, "tech"))
      if (auto b = frozen("bindings")) insert_after(t, "preview", std::move(*b));
  }
}

void rung18(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (has_view(t, "code-search")) continue;
    View* kg = find_view(t, "knowledge-graph");
    if (!kg) continue;
    // The new view takes the section of its neighbour rather than its own default, as step 15 may
    // have put the graph in planning instead.
    auto section = kg->section;
    if (auto cs = frozen("code-search")) {
      cs->section = section;
      insert_after(t, "knowledge-graph", std::move(*cs));
    }
  }
}

void rung19(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (!coding_family(t) || has_component(t, "ai-project")) continue;
    View* a = find_view(t, "agents");
    if (!a || !in_section(*a, "ai")) continue;
    // The widget goes right behind "v_agents_main". When that one is absent the end iterator is
    // used as it is, since it must not be advanced.
    auto it = std::find_if(a->widgets.begin(), a->widgets.end(), [](const Widget& x) { return x.id == "v_agents_main"; });
    a->widgets.insert(it == a->widgets.end() ? it : it + 1, make_widget("v_ai_project", "ai-project"));
  }
}

// Settings that already exist keep their other values, but are switched off like new ones.
void rung20(Workspace& w) {
  if (!w.dodezidov) w.dodezidov = DodezidovSettings{};  // no budget, cap 50, score 0.03, capture on
  w.dodezidov->enabled = false;
  w.dodezidov->projects_sweep_pending = true;
}

// Only a coding type made up entirely of early section ids is converted. A type with a section of
// its own, or with none at all, just gets the overview view.
void rung22(Workspace& w) {
  w.layout_sweep_pending = true;
  for (ProjectType& t : w.project_types) {
    std::vector<std::string> ids;
    for (const auto& s : t.sections) ids.push_back(s.id);
    if (coding_family(t) && only_early_sections(ids)) convert_to_six_sections(t.sections, t.views, true);
    else ensure_overview_view(t.views);
  }
}

void rung23(Workspace& w) {
  auto& tabs = w.terminal.tabs;
  // Taken before the loop, because the loop itself produces interactive tabs. Two "claude" tabs
  // both become interactive, whereas "claude" next to an interactive tab stays as it is.
  const bool had_interactive = std::any_of(tabs.begin(), tabs.end(), [](const TerminalTab& t) {
    return t.profile == "claude-interactive" || t.profile == "claude-interactive-preview";
  });
  for (TerminalTab& t : tabs) {
    if (t.profile == "claude-interactive-preview") t.profile = "claude-interactive";
    else if (t.profile == "claude" && !had_interactive) t.profile = "claude-interactive";
  }
  if (w.terminal.default_profile == "claude" || w.terminal.default_profile == "claude-interactive-preview")
    w.terminal.default_profile = "claude-interactive";
  // A floating default of plain "claude" is kept, unlike the main default above.
  if (w.terminal.floating.default_profile == "claude-interactive-preview")
    w.terminal.floating.default_profile = "claude-interactive";
}

// Needs the "code" section that step 22 creates. An existing repositories widget in any view
// prevents the addition.
void rung24(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (has_view(t, "repos") || has_component(t, "repositories")) continue;
    View* g = find_view(t, "github");
    if (g && in_section(*g, "code"))
      insert_before(t, "github",
                    make_view("repos", "Repositories", "library", "code", {make_widget("v_repos_main", "repositories")}));
  }
}

// Removes the retired tab only from an exact pair: that tab first, with title and profile
// unchanged, and a claude tab second. Other arrangements are left to step 26, which keeps the tab
// and turns it into a shell.
void rung25(Workspace& w) {
  auto& tabs = w.terminal.tabs;
  if (tabs.size() != 2 || tabs[0].title != kRetiredTerminal || tabs[0].profile != kRetiredTerminal) return;
  if (tabs[1].profile != "claude-interactive" && tabs[1].profile != "claude") return;
  tabs.erase(tabs.begin());
  // After the erase, index 0 is the tab that was second, so the default moves to the one that
  // remains.
  if (w.terminal.default_profile == kRetiredTerminal) w.terminal.default_profile = tabs[0].profile;
}

// The replacement default is the profile of the first claude tab, or "claude-interactive" if there
// is none. Tabs with the retired profile become shells, and a title the user gave them is kept.
void rung26(Workspace& w) {
  std::string replacement = "claude-interactive";
  for (const TerminalTab& t : w.terminal.tabs)
    if (t.profile == "claude-interactive" || t.profile == "claude") {
      replacement = t.profile;
      break;
    }
  for (TerminalTab& t : w.terminal.tabs)
    if (t.profile == kRetiredTerminal) {
      t.profile = "shell";
      if (t.title == kRetiredTerminal) t.title = "shell";
    }
  if (w.terminal.default_profile == kRetiredTerminal) w.terminal.default_profile = replacement;
  // The floating default is cleared rather than replaced.
  if (w.terminal.floating.default_profile == kRetiredTerminal) w.terminal.floating.default_profile.reset();
}

void rung27(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (has_view(t, "design-page") || has_component(t, "mdx-page")) continue;
    View* s = find_view(t, "styling");
    if (s && in_section(*s, "design"))
      insert_after(t, "styling",
                   make_view("design-page", "Design page", "layout-template", "design",
                            {make_widget("v_design_page_main", "mdx-page", json::Object{{"path", "docs/design/design.mdx"}})}));
  }
}

// Looks for the design page that step 27 adds, so it has to run after it.
void rung28(Workspace& w) {
  for (ProjectType& t : w.project_types) {
    if (has_view(t, "design-components") || has_component(t, "design-components")) continue;
    View* p = find_view(t, "design-page");
    if (p && in_section(*p, "design"))
      insert_after(t, "design-page",
                   make_view("design-components", "Components", "boxes", "design",
                            {make_widget("v_design_components_main", "design-components")}));
  }
}

void rung29(Workspace& w) {
  if (!w.ui) return;
  auto& pins = w.ui->space_pins;
  // A reference into the map: the assignment below stores the pins, and the "all" entry exists
  // from here on even if it stays empty.
  auto& all = pins["all"];
  if (all.empty() && w.ui->pinned_project_id) all = {*w.ui->pinned_project_id};
  if (!w.ui->selected_space_id) w.ui->selected_space_id = "all";
}

// Derives the default agent from the default profile, taking the first agent with a preset for it.
// It must follow steps 23, 25 and 26, which rewrite that profile. Without a match the agent stays
// unset.
void rung30(Workspace& w) {
  if (w.terminal.agents.default_agent) return;
  for (const auto& d : agent_cli::descriptors())
    for (const auto& p : d.presets)
      if (p.profile == w.terminal.default_profile) {
        w.terminal.agents.default_agent = std::string(d.id);
        return;
      }
}

// After the removals, a missing coding type is put first and a missing general type last. The
// added coding type still passes through steps 32 and 33.
void rung31(Workspace& w) {
  std::erase_if(w.project_types, [](const ProjectType& t) { return is_hardware_project_type(t.id); });
  if (std::none_of(w.project_types.begin(), w.project_types.end(), [](const ProjectType& t) { return t.id == "coding"; }))
    w.project_types.insert(w.project_types.begin(), coding_type());
  if (std::none_of(w.project_types.begin(), w.project_types.end(), [](const ProjectType& t) { return t.id == "general"; }))
    w.project_types.push_back(general_type());
}

void rung32(Workspace& w) {
  for (ProjectType& t : w.project_types)
    if (t.id == "coding")
      if (SectionSpec* s = find_section(t, "plan"); s && s->label == "Plan") s->label = "Plan & Scope";
}

// Shows the brainstorm view again, which the conversion in step 22 hides.
void rung33(Workspace& w) {
  for (ProjectType& t : w.project_types)
    if (t.id == "coding")
      if (View* v = find_view(t, "brainstorm")) v->hidden = false;
}

// `n` is the version being reached. Most helpers test for what they are about to add, but the
// version check in migrate_workspace is what keeps a step from running twice.
void apply_rung(Workspace& w, std::uint32_t n) {
  switch (n) {
    case 3: return rung3(w);
    case 4: return apply_builtin_icons(w);
    case 5: return rung5(w);
    case 6: return ensure_skills_and_mcp_views(w);
    case 7: return ensure_reference_view(w);
    case 8: return rung8(w);
    case 9: return rung9(w);
    // Covers the coding type only; step 11 then fills the layout of the others, and both leave a
    // layout that is already set.
    case 10:
      for (ProjectType& t : w.project_types)
        if (t.id == "coding" && !t.layout) t.layout = "terminal";
      return;
    case 11:
      for (ProjectType& t : w.project_types) {
        // Any type other than "coding" becomes "rez" here, which shuts it out of the later steps
        // for the coding family unless it already had a family.
        if (!t.family) t.family = t.id == "coding" ? "coding" : "rez";
        if (!t.layout) t.layout = "terminal";
      }
      return;
    case 12:
      for (ProjectType& t : w.project_types)
        if (has_section(t, "planning") && !has_view(t, "outline-graph"))
          insert_at(t, planning_view_position(t, "outline-graph", kEarlyPlanning),
                    make_view("outline-graph", "Graph", "milestone", "planning",
                             {make_widget("v_outline_graph_main", "outline-graph")}));
      return;
    case 13: return rung13(w);
    case 14: return rung14(w);
    case 15: return rung15(w);
    case 16: return rung16(w);
    case 17: return rung17(w);
    case 18: return rung18(w);
    case 19: return rung19(w);
    case 20: return rung20(w);
    case 21: w.brainstorm_sweep_pending = true; return;
    case 22: return rung22(w);
    case 23: return rung23(w);
    case 24: return rung24(w);
    case 25: return rung25(w);
    case 26: return rung26(w);
    case 27: return rung27(w);
    case 28: return rung28(w);
    case 29: return rung29(w);
    case 30: return rung30(w);
    case 31: return rung31(w);
    case 32: return rung32(w);
    case 33: return rung33(w);
    default: return;  // 2: the version alone
  }
}
}  // namespace

// Step 13 creates the design view from this list and step 16 compares stored views with it,
// picking the widgets by index. Changing an id, a prop or the order would affect both.
std::vector<Widget> design_view_widgets() {
  return {make_widget("v_design_main", "records",
                 json::Object{{"collection", "design"}, {"presentation", "cards"}, {"groupBy", "area"}}),
          make_widget("v_design_adr", "records",
                 json::Object{{"collection", "adr"}, {"presentation", "list"}, {"title", "Decisions"}}),
          make_widget("v_design_agent", "agent-panel", agent_props("planning-design"))};
}

// A subset is enough, so "uiux" alone passes; an empty list does not.
bool only_early_sections(const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  for (const auto& id : ids)
    if (id != "ai" && id != "uiux" && id != "planning" && id != "tech") return false;
  return true;
}

// Ids other than the four early ones give nothing, and the caller then leaves the section as it
// is.
std::optional<std::string> six_section_of(std::string_view s) {
  if (s == "planning") return "plan";
  if (s == "uiux") return "design";
  if (s == "tech") return "code";
  if (s == "ai") return "ai";
  return std::nullopt;
}

// Moves the first view that has both the id and the source section, and does nothing if there is
// none. The view is taken out before its position is computed, so that the position fits the
// shortened list. Without a new label the old one stays.
void move_view_to_planning(ProjectType& t, std::string_view view_id, std::string_view from_section,
                           std::optional<std::string> new_label) {
  for (std::size_t i = 0; i < t.views.size(); ++i) {
    if (t.views[i].id != view_id || !in_section(t.views[i], from_section)) continue;
    View v = std::move(t.views[i]);
    t.views.erase(t.views.begin() + static_cast<std::ptrdiff_t>(i));
    v.section = "planning";
    if (new_label) v.label = std::move(*new_label);
    insert_at(t, planning_view_position(t, view_id, kEarlyPlanning), std::move(v));
    return;
  }
}

// Rewrites both lists in place: assigns sections, adjusts known widgets, adds missing views,
// sorts, then replaces the section list. The sort uses the assigned sections, so it has to come
// after them.
void convert_to_six_sections(std::vector<SectionSpec>& sections, std::vector<View>& views, bool add_agents) {
  static const std::vector<std::string_view> hidden{"scope",   "brainstorm",  "review", "outline-graph",
                                                    "project", "knowledge-graph", "bindings", "health",
                                                    "checks",  "code-review", "verify", "release",
                                                    "instructions", "knowledge", "talk",  "reference"};
  for (View& v : views) {
    // The view's id takes precedence over its old section: "project" goes to "plan" even if it was
    // in "tech". Only views not listed by id are carried over by section.
    if (const SixSection* s = six_section_listing(v.id)) {
      v.section = std::string(s->id);
      if (std::find(hidden.begin(), hidden.end(), v.id) != hidden.end()) v.hidden = true;
      if (v.id == "scope" && v.label == "Scoping") v.label = "Ideas";
      if (v.id == "prd" && v.label == "PRD") v.label = "Spec";
      if (v.id == "styling" && v.label == "Styling") v.label = "Screens & styling";
    } else if (v.section) {
      if (auto six = six_section_of(*v.section)) v.section = *six;
    }
    // The review widget goes between the gate and the agent panel, and only into the stock
    // three-widget list.
    if (v.id == "prd" && v.widgets.size() == 3 && v.widgets[0].id == "v_prd_main" && v.widgets[1].id == "v_prd_gate" &&
        v.widgets[2].id == "v_prd_agent")
      v.widgets.insert(v.widgets.begin() + 2, make_widget("v_prd_review", "review", json::Object{{"showLint", false}}));
    // Takes out the decision records that step 16 had merged in, whether recognised by widget id
    // or by their "adr" collection.
    if (v.id == "technology")
      std::erase_if(v.widgets, [](const Widget& x) {
        const json::Value* c = x.props.find("collection");
        return x.id == "v_design_adr" || (x.component == "records" && c && c->is_string() && c->as_string() == "adr");
      });
    // Also undoes the hiding from step 8, but only where the view still has its single doc widget.
    if (v.id == "decisions" && v.widgets.size() == 1 && v.widgets[0].component == "doc") {
      v.widgets = {make_widget("v_decisions_main", "decisions")};
      v.hidden = false;
    }
  }
  auto has = [&](std::string_view id) {
    return std::any_of(views.begin(), views.end(), [&](const View& v) { return v.id == id; });
  };
  // Views already present win over the stock ones, which are appended only for ids not yet in the
  // list.
  for (View& v : six_section_views())
    if (!has(v.id)) views.push_back(std::move(v));
  if (add_agents && !has("agents"))
    if (auto a = legacy_coding_view("agents")) {
      a->section = "ai";
      views.push_back(std::move(*a));
    }
  // Overview comes first whatever its section, then sections by rank, then views by their listed
  // place. "git" in code, a custom view in plan and "tasks" in plan sort as tasks, custom, git.
  // Being stable, the sort keeps custom views of one section in their old order.
  std::stable_sort(views.begin(), views.end(), [](const View& a, const View& b) {
    const bool oa = a.id == "overview", ob = b.id == "overview";
    if (oa != ob) return oa;
    const int ra = section_rank(a.section), rb = section_rank(b.section);
    if (ra != rb) return ra < rb;
    return canonical_index(a) < canonical_index(b);
  });
  // The list is replaced whole, so earlier section labels and icons are not carried over.
  sections.clear();
  for (const auto& s : six_sections()) sections.push_back({std::string(s.id), std::string(s.label), std::string(s.icon)});
}

namespace {
// Null until a repair is installed, which migrate_workspace treats as nothing to do. Being atomic,
// the pointer can be set while another thread reads it.
std::atomic<bool (*)(Workspace&)> g_repair{nullptr};
}  // namespace

void set_workspace_repair(bool (*repair)(Workspace& w)) { g_repair.store(repair); }

// Gives true if anything was altered, including by the repair, which runs on every call whatever
// the version.
bool migrate_workspace(Workspace& w) {
  auto* repair = g_repair.load();
  bool changed = repair && repair(w);
  // Runs before the version steps so that a "claude" profile set here can still be changed by step
  // 23. Other profiles lose the startup text but keep their profile.
  for (TerminalTab& t : w.terminal.tabs) {
    if (!t.startup) continue;
    // Copied into a string of its own because the next line clears the text it comes from.
    const std::string cmd(text::trim(*t.startup));
    t.startup.reset();
    // For a shell tab, " claude " is trimmed and gives the "claude" profile, while a command such
    // as "make" leaves a plain shell and is dropped.
    if (t.profile == "shell")
      t.profile = cmd == "claude --dangerously-skip-permissions" ? "claude-yolo" : cmd == "claude" ? "claude" : "shell";
    changed = true;
  }
  for (std::uint32_t n = 2; n <= kWorkspaceVersion; ++n) {
    // A document at version 21 starts with step 22; one already at or above kWorkspaceVersion runs
    // no step and keeps its number.
    if (w.version >= n) continue;
    w.version = n;
    apply_rung(w, n);
    changed = true;
  }
  // Catches documents past step 29 that have a pinned project but an empty pin map. One that has
  // just been through that step already has its "all" entry and is not touched here.
  if (w.version > 28 && w.ui && w.ui->pinned_project_id && w.ui->space_pins.empty()) {
    w.ui->space_pins["all"] = {*w.ui->pinned_project_id};
    changed = true;
  }
  return changed;
}

}  // namespace rez::config
